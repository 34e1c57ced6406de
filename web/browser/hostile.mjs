// A signature row that tries to run script in every way the page must refuse
// (an image's onerror, an svg's onload, a "javascript:" link, a script
// element, an inline handler), and what a page holding it shows of them.

export const HOSTILE_SIGNATURE =
  '<p>高远 · 销售部</p>' +
  '<img src="x" onerror="window.__ran=(window.__ran||0)+1">' +
  '<svg onload="window.__ran=(window.__ran||0)+1"><circle r="4"></circle></svg>' +
  '<a href="javascript:window.__ran=(window.__ran||0)+1">官网</a>' +
  '<script>window.__ran=(window.__ran||0)+1</script>' +
  '<p onclick="window.__ran=(window.__ran||0)+1" style="color:red">电话 021-5555</p>';

/** How often a handler of the row ran, and how many of its active parts the page holds. */
export function hostileMarks(page) {
  return page.evaluate(() => ({
    ran: window.__ran ?? 0,
    handlers: document.querySelectorAll('[onerror], [onload], [onclick], script:not([src]):not([type="module"])').length,
    svg: document.querySelectorAll('.composer-body svg, .composer-signature-html svg, .signature-preview-mail svg, .signature-readonly svg').length,
    jsLinks: [...document.querySelectorAll('a[href]')].filter((a) => /^\s*javascript:/i.test(a.getAttribute('href'))).length,
  }));
}

export const HARMLESS = { ran: 0, handlers: 0, svg: 0, jsLinks: 0 };
