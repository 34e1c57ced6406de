// The works screens' text function, typed by the works texts' keys.
import type { T } from '../../frame/i18n';
import type { worksTexts } from '../../texts/works';

export type WT = T<keyof typeof worksTexts.zh>;
