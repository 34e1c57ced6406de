// Horizontal strips (".scroll-fade", ".scroll-strip"): a vertical wheel turn
// scrolls them sideways and the main mouse button drags them, so rows of
// chips and tabs can be reached without a horizontal wheel.

const STRIP = '.scroll-fade, .scroll-strip';
const DRAG_THRESHOLD = 5;

function stripAt(target: EventTarget | null): HTMLElement | null {
  let el = (target as Element | null)?.closest?.(STRIP) as HTMLElement | null;
  while (el) {
    if (el.scrollWidth > el.clientWidth) return el;
    el = el.parentElement?.closest(STRIP) as HTMLElement | null;
  }
  return null;
}

export function installStrips(): void {
  document.addEventListener(
    'wheel',
    (ev) => {
      if (ev.ctrlKey || Math.abs(ev.deltaY) <= Math.abs(ev.deltaX)) return;
      const el = stripAt(ev.target);
      if (!el) return;
      const atStart = el.scrollLeft <= 0;
      const atEnd = el.scrollLeft + el.clientWidth >= el.scrollWidth - 1;
      if ((ev.deltaY < 0 && atStart) || (ev.deltaY > 0 && atEnd)) return;
      ev.preventDefault();
      el.scrollLeft += ev.deltaY;
    },
    { passive: false },
  );

  let drag: { el: HTMLElement; x: number; left: number; moved: boolean } | null = null;
  let swallowClick = false;
  document.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0) return;
    const el = stripAt(ev.target);
    drag = el ? { el, x: ev.clientX, left: el.scrollLeft, moved: false } : null;
  });
  document.addEventListener('mousemove', (ev) => {
    if (!drag) return;
    const dx = ev.clientX - drag.x;
    if (!drag.moved && Math.abs(dx) < DRAG_THRESHOLD) return;
    drag.moved = true;
    drag.el.scrollLeft = drag.left - dx;
  });
  document.addEventListener('mouseup', () => {
    if (drag?.moved) swallowClick = true;
    drag = null;
  });
  document.addEventListener(
    'click',
    (ev) => {
      if (!swallowClick) return;
      swallowClick = false;
      ev.preventDefault();
      ev.stopPropagation();
    },
    true,
  );
  document.addEventListener('dragstart', (ev) => {
    if (stripAt(ev.target) || (ev.target as Element | null)?.closest?.(STRIP)) ev.preventDefault();
  });
}
