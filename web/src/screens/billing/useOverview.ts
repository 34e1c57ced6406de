// The billing overview as the billing pages hold it: drawn from the empty
// overview until the answer arrives, read again with fresh=1 on retry and
// on "desktop:refresh", again on "tidepost:billing-changed"; a 403 (billing
// is not for this user) marks it refused, for the page to say so.

import { useCallback, useEffect, useRef, useState } from 'react';
import { onPage } from '../../frame/events';
import { billingApi } from './api';
import { EMPTY_OVERVIEW, Overview, readOverview } from './model';

export function useOverview() {
  const [overview, setOverview] = useState<Overview>(EMPTY_OVERVIEW);
  const [loaded, setLoaded] = useState(false);
  const [failed, setFailed] = useState(false);
  const [refused, setRefused] = useState(false);
  const serial = useRef(0);

  const load = useCallback(
    async (fresh: boolean) => {
      const mine = ++serial.current;
      const answer = await billingApi.overview(fresh);
      if (mine !== serial.current) return;
      if (answer.ok) {
        setOverview(readOverview(answer.data));
        setLoaded(true);
        setFailed(false);
        setRefused(false);
      } else if (answer.status === 403) {
        setRefused(true);
      } else {
        setFailed(true);
      }
    },
    [],
  );

  useEffect(() => {
    void load(false);
    const offRefresh = onPage('desktop:refresh', () => void load(true));
    const offChanged = onPage('tidepost:billing-changed', () => void load(false));
    return () => {
      serial.current++;
      offRefresh();
      offChanged();
    };
  }, [load]);

  return { overview, setOverview, loaded, failed, refused, reload: () => load(true) };
}
