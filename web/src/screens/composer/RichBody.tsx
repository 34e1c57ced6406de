// The reply's rich-text area: bold, italic, underline and both lists over a
// contentEditable box. Every change reports both the HTML (as the rich-text
// profile keeps it) and the plain text; pasted HTML passes the same filter,
// so the user sees what goes out.

import { Bold, Italic, List, ListOrdered, Underline } from 'lucide-react';
import { forwardRef, useImperativeHandle, useRef } from 'react';
import { inertHtml, plainText, richTextProfile } from './inert';
import type { CT } from './model';

export interface RichBodyHandle {
  /** Replaces the whole body with plain text. */
  setText(text: string): void;
  focus(): void;
}

export function textToHtml(text: string): string {
  const esc = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  return text
    .split('\n')
    .map((l) => `<div>${l ? esc(l) : '<br>'}</div>`)
    .join('');
}

export const RichBody = forwardRef<RichBodyHandle, { t: CT; initial: string; onChange(html: string, text: string): void; onKeyDown?(e: React.KeyboardEvent): void }>(
  function RichBody({ t, initial, onChange, onKeyDown }, ref) {
    const box = useRef<HTMLDivElement>(null);
    const report = () => {
      const el = box.current;
      if (el) onChange(inertHtml(el.innerHTML, richTextProfile), plainText(el));
    };
    const first = useRef(initial ? textToHtml(initial) : '');
    useImperativeHandle(ref, () => ({
      setText(text: string) {
        if (!box.current) return;
        box.current.innerHTML = textToHtml(text);
        report();
      },
      focus: () => box.current?.focus(),
    }));
    const command = (name: string) => (e: React.MouseEvent) => {
      e.preventDefault();
      box.current?.focus();
      document.execCommand(name);
      report();
    };
    const tools: [string, string, typeof Bold][] = [
      ['bold', t('bold'), Bold],
      ['italic', t('italic'), Italic],
      ['underline', t('underline'), Underline],
      ['insertUnorderedList', t('bullets'), List],
      ['insertOrderedList', t('numbers'), ListOrdered],
    ];
    return (
      <div className="composer-rich">
        <div className="composer-tools" role="toolbar">
          {tools.map(([name, label, Icon]) => (
            <button key={name} type="button" className="icon-button" title={label} aria-label={label} onMouseDown={command(name)}>
              <Icon size={14} />
            </button>
          ))}
        </div>
        <div
          ref={box}
          className="composer-body"
          contentEditable
          role="textbox"
          aria-multiline="true"
          aria-label={t('bodyLabel')}
          suppressContentEditableWarning
          dangerouslySetInnerHTML={{ __html: first.current }}
          onInput={report}
          onKeyDown={onKeyDown}
          onPaste={(e) => {
            e.preventDefault();
            const html = e.clipboardData.getData('text/html');
            if (html) document.execCommand('insertHTML', false, inertHtml(html, richTextProfile));
            else document.execCommand('insertText', false, e.clipboardData.getData('text/plain'));
            report();
          }}
        />
      </div>
    );
  },
);
