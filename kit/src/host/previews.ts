// The two previews the kit's feedback code asks for: the screening preview
// of one e-mail (host "previewScreening", within the caller's own team) and
// the label re-classification preview, which the desktop does not run.
import { kitHost } from '../prelude/host';

export const LABEL_PREVIEW_REFUSED = '桌面端不重新打分类：在定时工作流 worker-work-rule 里做';

export async function previewScreening(
  tenant: { teamId: string },
  emailId: string,
  guidance?: unknown,
): Promise<unknown> {
  return kitHost('previewScreening', { teamId: tenant.teamId, emailId, guidance: guidance ?? null });
}

export async function previewLabelReclassify(..._args: unknown[]): Promise<never> {
  throw new Error(LABEL_PREVIEW_REFUSED);
}
