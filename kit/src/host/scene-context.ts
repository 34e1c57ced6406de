// The application context the desktop hands to scene code: the three AI
// extraction functions run the gateway's workflows through host "extract",
// attachment texts come from host "attachments", and the general model
// query is refused (the desktop reads mail only through the workflows).
import { kitHost } from '../prelude/host';

export type ExtractKind = 'bill' | 'trip' | 'custom';

export interface ExtractOptions {
  mode?: string;
}

export interface AttachmentText {
  filename: string;
  extracted_text: string | null;
  analysis_summary: string | null;
  parsed_by: string | null;
}

export const MODEL_QUERY_REFUSED = '桌面端不直连模型：读邮件只走 Zentrel 业务流';

function extract(kind: ExtractKind) {
  return async (input: unknown, options?: ExtractOptions): Promise<unknown> =>
    kitHost('extract', { kind, input, mode: options?.mode ?? 'execute' });
}

export function desktopAppContext(language = 'zh') {
  return {
    language,
    ai: {
      extractBill: extract('bill'),
      extractTrip: extract('trip'),
      extractCustom: extract('custom'),
      async query(..._args: unknown[]): Promise<never> {
        throw new Error(MODEL_QUERY_REFUSED);
      },
    },
    async attachmentTexts(emailId: string): Promise<AttachmentText[]> {
      return kitHost('attachments', { emailId });
    },
  };
}

export type DesktopAppContext = ReturnType<typeof desktopAppContext>;
