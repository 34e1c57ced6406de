// Route "open/work/:id": resolves a link to one work and opens the works
// screen on it; when the local API had to enter another space to reach it,
// the page is loaded afresh there, so that everything on it belongs to that
// space. An unresolved link goes to the dashboard.

import { useEffect } from 'react';
import { useNavigate, useParams } from 'react-router';
import { LoadingView } from '../../widgets/views';
import { getJson } from '../inbox/api';

export function worksTarget(workId: string): string {
  return '/works?work=' + encodeURIComponent(workId);
}

export function OpenWorkRoute() {
  const { id = '' } = useParams();
  const navigate = useNavigate();
  useEffect(() => {
    const ctl = new AbortController();
    void (async () => {
      const a = await getJson('/api/open/work/' + encodeURIComponent(id), ctl.signal);
      if (ctl.signal.aborted) return;
      const workId = a.ok && typeof a.body.workId === 'string' && a.body.workId ? a.body.workId : null;
      if (!workId) return void navigate('/dashboard', { replace: true });
      if (a.body.switched === true) window.location.replace(worksTarget(workId));
      else navigate(worksTarget(workId), { replace: true });
    })();
    return () => ctl.abort();
  }, [id]); // eslint-disable-line react-hooks/exhaustive-deps
  return <LoadingView />;
}
