// The page side of webkit_browser.mjs: run once at the start of every load ("install": input
// counters and the report of console errors and uncaught exceptions), and in each element
// query, where it finds the elements of a locator's steps and tells whether an action can go on.
// Answers {done, value} or {done: false, why}.
function vxSide(a) {
  const post = (body) => {
    try {
      window.webkit.messageHandlers.vxtest.postMessage(body);
    } catch (e) {
      // A page without the handler has nobody to tell.
    }
  };
  if (a.what === 'install') {
    // What the page has seen of the input that the host sends, counted before any of its own
    // handlers can stop the event.
    const seen = {mousedown: 0, mouseup: 0, keydown: 0, keyup: 0};
    Object.defineProperty(window, '__vxInput', {value: seen});
    for (const type of Object.keys(seen)) {
      window.addEventListener(type, () => { ++seen[type]; }, true);
    }
    const error = console.error.bind(console);
    console.error = (...args) => {
      post({kind: 'console', type: 'error', text: args.map(String).join(' ')});
      error(...args);
    };
    window.addEventListener('error', (event) => {
      if (event.error !== undefined || event.message) {
        post({kind: 'pageerror', message: event.error?.message ?? event.message});
      }
    });
    window.addEventListener('unhandledrejection', (event) => {
      const reason = event.reason;
      post({kind: 'pageerror', message: reason?.message ?? String(reason)});
    });
    return {done: true};
  }

  const squash = (text) => (text || '').replace(/\s+/g, ' ').trim().toLowerCase();
  const implicitRoles = {
    combobox: 'select:not([multiple])',
    button: 'button, input[type="button"], input[type="submit"]',
    checkbox: 'input[type="checkbox"]',
    textbox: 'input:not([type]), input[type="text"], input[type="search"], textarea',
    link: 'a[href]',
  };
  const accessibleName = (el) => {
    if (el.getAttribute('aria-label')) return el.getAttribute('aria-label');
    const by = el.getAttribute('aria-labelledby');
    if (by) {
      return by.split(/\s+/).map((id) => document.getElementById(id)?.textContent || '').join(' ');
    }
    if (el.labels && el.labels.length) return [...el.labels].map((l) => l.textContent).join(' ');
    return el.textContent;
  };
  const resolve = (steps, roots) => {
    let current = roots;
    for (const step of steps) {
      const next = new Set();
      for (const root of current) {
        const css = step.role ?
            `[role="${step.role}"]` + (implicitRoles[step.role] ? ', ' + implicitRoles[step.role] : '') :
            step.css;
        for (const el of root.querySelectorAll(css)) next.add(el);
      }
      current = [...next].filter((el) => {
        if (step.role && step.name !== null && !squash(accessibleName(el)).includes(squash(step.name))) {
          return false;
        }
        if (step.hasText !== null && step.hasText !== undefined &&
            !squash(el.textContent).includes(squash(step.hasText))) {
          return false;
        }
        if (step.has && resolve(step.has, [el]).length === 0) return false;
        return true;
      });
    }
    return current;
  };
  const visible = (el) => {
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const els = resolve(a.steps, [document]);
  const el = els[0];
  const no = (why) => ({done: false, why});

  if (a.what === 'now') {
    if (a.extra === 'count') return {done: true, value: els.length};
    return {done: true, value: !!el && visible(el)};
  }
  if (a.what === 'state') {
    const state = a.extra;
    if (state === 'attached') return el ? {done: true} : no('not attached');
    if (state === 'detached') return el ? no('still attached') : {done: true};
    if (state === 'visible') return el && visible(el) ? {done: true} : no(el ? 'not visible' : 'not attached');
    return !el || !visible(el) ? {done: true} : no('still visible');
  }
  if (!el) return no('no element');
  if (a.what === 'read') {
    const p = a.extra;
    if (Array.isArray(p)) return {done: true, value: el.getAttribute(p[1])};
    if (p === 'disabled') return {done: true, value: !!el.disabled};
    if (p === 'checked') return {done: true, value: !!el.checked};
    return {done: true, value: el[p]};
  }
  if (a.what === 'focus') {
    el.focus();
    return {done: true};
  }
  if (!visible(el)) return no('not visible');
  if (el.disabled) return no('disabled');
  if (a.what === 'select') {
    const wanted = Array.isArray(a.extra) ? a.extra : [a.extra];
    const options = [...el.options];
    const chosen = wanted.map((w) => options.find((o) =>
        typeof w === 'string' ? o.value === w || o.label === w :
                                (w.value !== undefined ? o.value === w.value : o.label === w.label)));
    if (chosen.some((o) => !o)) return no('no such option');
    for (const o of options) o.selected = chosen.includes(o);
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
    return {done: true, value: chosen.map((o) => o.value)};
  }
  if (a.what === 'fill') {
    if (el.readOnly) return no('read-only');
    el.focus();
    if (typeof el.select === 'function') el.select();
    else document.execCommand('selectAll');
    if (a.extra === '') document.execCommand('delete');
    else document.execCommand('insertText', false, a.extra);
    return {done: true};
  }
  if (a.what === 'clickable') {
    const inView = (box) => box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth;
    let box = el.getBoundingClientRect();
    if (!inView(box)) {
      el.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
      box = el.getBoundingClientRect();
    }
    // Stable: the same box two frames later (a smooth scroll may be under way).
    const key = (b) => [b.left, b.top, b.width, b.height].join();
    const before = key(box);
    return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
      box = el.getBoundingClientRect();
      resolve(key(box) === before ? hitPoint(box) : no('moving'));
    })));
  }
  return no('unknown request ' + a.what);

  function hitPoint(box) {
    const x = Math.min(innerWidth - 1, Math.max(0, box.left + box.width / 2));
    const y = Math.min(innerHeight - 1, Math.max(0, box.top + box.height / 2));
    const hit = document.elementFromPoint(x, y);
    if (hit !== el && !el.contains(hit)) {
      return no('covered by ' + (hit ? hit.tagName + '#' + hit.id + '.' + hit.className : 'nothing'));
    }
    return {done: true, value: {x, y}};
  }
}
