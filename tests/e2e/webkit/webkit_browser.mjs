// The browser tests' page in WebKitGTK: the part of playwright's Browser, BrowserContext and Page
// that the tests use, over vx_webkit_page_host (page_host.cpp), one host window per context on an
// Xvfb display of the browser's own. Every request of the page goes through a proxy here, which
// is where routes answer, and requests and responses are seen; keys and clicks arrive as GDK
// events at the web view; actions wait, as playwright's do, for their element to be there,
// visible and enabled, and a click lands only where the element is the one hit.
import {spawn} from 'node:child_process';
import {EventEmitter} from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageSide = fs.readFileSync(path.join(here, 'page_side.js'), 'utf8');
const fakeClock = fs.readFileSync(path.join(here, 'fake_clock.js'), 'utf8');

const DEFAULT_TIMEOUT_MS = 30000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Playwright's key names that GDK spells otherwise.
const GDK_KEYS = {
  Enter: 'Return',
  Backspace: 'BackSpace',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  PageUp: 'Page_Up',
  PageDown: 'Page_Down',
  PrintScreen: 'Print',
  Space: 'space',
};

function splitKeys(combo) {
  const parts = combo === '+' ? ['+'] : combo.split(/\+(?!$)/);
  let key = parts.pop();
  // A letter without Shift is the lower-case one, as a keyboard gives it.
  if (/^[A-Z]$/.test(key) && !parts.includes('Shift')) key = key.toLowerCase();
  return {key: GDK_KEYS[key] || key, modifiers: parts};
}

// A glob of playwright's route patterns: ** any text, * any text without a slash.
function globToRegExp(glob) {
  let source = '^';
  for (let i = 0; i < glob.length; ++i) {
    const c = glob[i];
    if (c === '*' && glob[i + 1] === '*') {
      source += '.*';
      ++i;
    } else if (c === '*') {
      source += '[^/]*';
    } else {
      source += c.replace(/[.+?^${}()|[\]\\]/g, '\\$&');
    }
  }
  return new RegExp(source + '$');
}

function urlMatches(matcher, url) {
  if (typeof matcher === 'function') return matcher(new URL(url));
  if (matcher instanceof RegExp) return matcher.test(url);
  return globToRegExp(matcher).test(url);
}

class Request {
  constructor(url, method, headers, body) {
    this._url = url;
    this._method = method;
    this._headers = headers;
    this._body = body;
  }
  url() { return this._url; }
  method() { return this._method; }
  headers() { return this._headers; }
  postData() { return this._body.length ? this._body.toString('utf8') : null; }
}

class Response {
  constructor(request, status, headers, body) {
    this._request = request;
    this._status = status;
    this._headers = headers;
    this._body = body;
  }
  request() { return this._request; }
  url() { return this._request.url(); }
  status() { return this._status; }
  ok() { return this._status >= 200 && this._status < 300; }
  headers() { return this._headers; }
  async body() { return this._body; }
  async text() { return this._body.toString('utf8'); }
  async json() { return JSON.parse(this._body.toString('utf8')); }
}

// Forwards a request as the browser would have sent it; answers status, headers and body.
function forward(request) {
  return new Promise((resolve, reject) => {
    const target = new URL(request.url());
    const headers = {...request.headers()};
    delete headers['proxy-connection'];
    const outgoing = http.request(target, {method: request.method(), headers}, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks)}));
      res.on('error', reject);
    });
    outgoing.on('error', reject);
    outgoing.end(request._body);
  });
}

class Route {
  constructor(request, finish) {
    this._request = request;
    this._finish = finish;
  }
  request() { return this._request; }
  async fulfill({status = 200, headers = {}, body = '', contentType} = {}) {
    const h = {...headers};
    if (contentType) h['content-type'] = contentType;
    this._finish({status, headers: h, body: Buffer.isBuffer(body) ? body : Buffer.from(body)});
  }
  async continue() {
    this._finish(await forward(this._request));
  }
  async abort() {
    this._finish(null);
  }
}

// A JS value given to the page inside the function text.
const literal = (value) => value === undefined ? 'undefined' : JSON.stringify(value);

class Locator {
  constructor(page, steps) {
    this._page = page;
    this._steps = steps;
  }
  locator(selector, options = {}) {
    return new Locator(this._page, [...this._steps, Locator.step(selector, options)]);
  }
  static step(selector, {has, hasText} = {}) {
    return {css: selector, has: has ? has._steps : null, hasText: hasText ?? null};
  }
  click(options) { return this._page._click(this._steps, options); }
  textContent(options) { return this._page._read(this._steps, 'textContent', options); }
  innerText(options) { return this._page._read(this._steps, 'innerText', options); }
  innerHTML(options) { return this._page._read(this._steps, 'innerHTML', options); }
  inputValue(options) { return this._page._read(this._steps, 'value', options); }
  getAttribute(name, options) { return this._page._read(this._steps, ['attr', name], options); }
  isDisabled(options) { return this._page._read(this._steps, 'disabled', options); }
  isChecked(options) { return this._page._read(this._steps, 'checked', options); }
  isVisible() { return this._page._now(this._steps, 'visible'); }
  isHidden() { return this._page._now(this._steps, 'visible').then((v) => !v); }
  count() { return this._page._now(this._steps, 'count'); }
  fill(value, options) { return this._page._fill(this._steps, value, options); }
  waitFor({state = 'visible', timeout} = {}) { return this._page._waitForState(this._steps, state, timeout); }
}

class Keyboard {
  constructor(page) { this._page = page; }
  async press(combo) {
    const {key, modifiers} = splitKeys(combo);
    await this._page._input(() => this._page._host.send({op: 'key', key, modifiers}), 'key');
  }
}

// Now and then, on a loaded machine, WebKit cannot hand back the result of a script it ran
// ("Unsupported result type"). A read is asked again; what changes the page is made so that
// asking again does it once.
const unhanded = (e) => String(e.message).includes('Unsupported result type');
async function askedAgain(ask, timeout = DEFAULT_TIMEOUT_MS) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await ask();
    } catch (e) {
      if (!unhanded(e) || Date.now() > end) throw e;
      await sleep(50);
    }
  }
}

class Clock {
  constructor(page) {
    this._page = page;
    this._runs = 0;
  }
  async install() { await this._page._host.send({op: 'script', source: fakeClock}); }
  async pauseAt(time) {
    await this._page.evaluate((t) => window.__vxClock.pauseAt(t), +new Date(time));
  }
  // A run is started under its number, once however often it is asked for, and then awaited.
  async runFor(ms) {
    const id = ++this._runs;
    await askedAgain(() => this._page.evaluate((run) => {
      if (window.__vxClockStarted !== run.id) {
        window.__vxClockStarted = run.id;
        window.__vxClock.runFor(run.ms).then(() => { window.__vxClockRan = run.id; });
      }
      return true;
    }, {id, ms}));
    await askedAgain(
        () => this._page.waitForFunction((run) => window.__vxClockRan === run, id));
  }
}

// The host process of one context, and its one page.
class Host extends EventEmitter {
  static async start(program, args, env) {
    const host = new Host();
    host.child = spawn(program, args, {env, stdio: ['pipe', 'pipe', 'pipe']});
    host.pending = new Map();
    host.nextId = 1;
    host.errors = '';
    host.child.stderr.on('data', (c) => { host.errors = (host.errors + c).slice(-4000); });
    const ready = new Promise((resolve, reject) => {
      host.once('ready', resolve);
      host.child.once('exit', (code) => reject(new Error('WebKit host ended with ' + code + ':\n' + host.errors)));
    });
    host.child.on('exit', () => {
      for (const {reject} of host.pending.values()) reject(new Error('the WebKit host has ended:\n' + host.errors));
      host.pending.clear();
      host.emit('exit');
    });
    readline.createInterface({input: host.child.stdout}).on('line', (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch (e) {
        return;
      }
      if (message.event === 'ready') host.emit('ready');
      else if (message.event) host.emit('event', message);
      else if (host.pending.has(message.id)) {
        const {resolve, reject} = host.pending.get(message.id);
        host.pending.delete(message.id);
        if ('error' in message) reject(new Error(message.error));
        else resolve(message.undefined ? undefined : message.value);
      }
    });
    await ready;
    return host;
  }
  send(command) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      if (this.child.exitCode !== null) {
        reject(new Error('the WebKit host has ended'));
        return;
      }
      this.pending.set(id, {resolve, reject});
      this.child.stdin.write(JSON.stringify({...command, id}) + '\n');
    });
  }
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.send({op: 'close'}).catch(() => {});
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
}

class Page extends EventEmitter {
  constructor(context, host) {
    super();
    this._context = context;
    this._host = host;
    this._routes = [];
    this.keyboard = new Keyboard(this);
    this.clock = new Clock(this);
    host.on('event', (message) => {
      const body = message.body || {};
      if (body.kind === 'console') {
        this.emit('console', {type: () => body.type, text: () => body.text});
      } else if (body.kind === 'pageerror') {
        const error = new Error(body.message);
        this.emit('pageerror', error);
      }
    });
  }
  context() { return this._context; }

  // --- navigation and scripts
  async goto(url) { await this._host.send({op: 'goto', url}); }
  async reload() { await this._host.send({op: 'reload'}); }
  async title() { return this.evaluate(() => document.title); }
  async addInitScript(script) { await this._host.send({op: 'script', source: script}); }
  async evaluate(fn, arg) {
    const body = typeof fn === 'function' ?
        `return await (${fn.toString()})(${literal(arg)});` :
        `return await eval(${JSON.stringify(String(fn))});`;
    try {
      return await this._host.send({op: 'eval', body});
    } catch (e) {
      throw new Error('page.evaluate: ' + e.message);
    }
  }
  async screenshot({path: file} = {}) { await this._host.send({op: 'shot', path: path.resolve(file)}); }
  async waitForTimeout(ms) { await sleep(ms); }
  async waitForFunction(fn, arg, {timeout = DEFAULT_TIMEOUT_MS} = {}) {
    const end = Date.now() + (timeout || 1e9);
    for (;;) {
      const value = await this.evaluate(fn, arg);
      if (value) return {jsonValue: async () => value};
      if (Date.now() > end) throw new Error('page.waitForFunction: Timeout ' + timeout + 'ms exceeded');
      await sleep(50);
    }
  }

  // --- elements, through the page-side helper (page_side.js)
  _side(what, steps, extra) {
    return this.evaluate(new Function('a', pageSide + '\nreturn vxSide(a);'), {what, steps, extra});
  }
  async _poll(what, steps, extra, timeout, description) {
    const end = Date.now() + (timeout ?? DEFAULT_TIMEOUT_MS);
    let last;
    for (;;) {
      try {
        last = await this._side(what, steps, extra);
      } catch (e) {
        // The query only reads: one whose result WebKit could not hand back is asked again.
        if (!unhanded(e)) throw e;
        last = {done: false, why: e.message};
      }
      if (last.done) return last.value;
      if (Date.now() > end) {
        throw new Error(`${description}: Timeout ${timeout ?? DEFAULT_TIMEOUT_MS}ms exceeded waiting for ` +
                        `${JSON.stringify(steps)} (${last.why})`);
      }
      await sleep(50);
    }
  }
  _read(steps, property, {timeout} = {}) {
    return this._poll('read', steps, property, timeout, 'read ' + property);
  }
  _now(steps, property) { return this._side('now', steps, property).then((r) => r.value); }
  _waitForState(steps, state, timeout) {
    return this._poll('state', steps, state, timeout, 'waitFor ' + state);
  }
  // Runs `act` and waits until the page has seen the input's last event.
  async _input(act, kind) {
    const before = await this.evaluate(() => window.__vxInput ? {...window.__vxInput} : null);
    await act();
    if (!before) return;
    const seen = kind === 'key' ? 'keyup' : 'mouseup';
    const end = Date.now() + DEFAULT_TIMEOUT_MS;
    while (Date.now() < end) {
      const now = await this.evaluate(() => window.__vxInput && window.__vxInput);
      if (!now || now[seen] > before[seen]) return;
      await sleep(10);
    }
    throw new Error('the page did not see the ' + kind);
  }
  async _click(steps, {timeout, button = 'left'} = {}) {
    const point = await this._poll('clickable', steps, null, timeout, 'click');
    const number = {left: 1, middle: 2, right: 3}[button];
    await this._input(() => this._host.send({op: 'click', x: point.x, y: point.y, button: number}), 'mouse');
  }
  async _fill(steps, value, {timeout} = {}) {
    await this._poll('fill', steps, value, timeout, 'fill');
  }

  locator(selector, options) { return new Locator(this, [Locator.step(selector, options)]); }
  getByRole(role, {name} = {}) {
    return new Locator(this, [{role, name: name ?? null}]);
  }
  click(selector, options) { return this.locator(selector).click(options); }
  fill(selector, value, options) { return this.locator(selector).fill(value, options); }
  textContent(selector, options) { return this.locator(selector).textContent(options); }
  innerHTML(selector, options) { return this.locator(selector).innerHTML(options); }
  inputValue(selector, options) { return this.locator(selector).inputValue(options); }
  getAttribute(selector, name, options) { return this.locator(selector).getAttribute(name, options); }
  isHidden(selector) { return this.locator(selector).isHidden(); }
  isVisible(selector) { return this.locator(selector).isVisible(); }
  isChecked(selector, options) { return this.locator(selector).isChecked(options); }
  async check(selector, options) {
    if (!(await this.isChecked(selector, options))) await this.click(selector, options);
  }
  async focus(selector, {timeout} = {}) { await this._poll('focus', [Locator.step(selector)], null, timeout, 'focus'); }
  async press(selector, key, options) {
    await this.focus(selector, options);
    await this.keyboard.press(key);
  }
  async selectOption(selector, value, {timeout} = {}) {
    return this._poll('select', [Locator.step(selector)], value, timeout, 'selectOption');
  }
  async waitForSelector(selector, {state = 'visible', timeout} = {}) {
    await this._waitForState([Locator.step(selector)], state, timeout);
    return state === 'visible' || state === 'attached' ? this.locator(selector) : null;
  }
  async $(selector) {
    return (await this._now([Locator.step(selector)], 'count')) > 0 ? this.locator(selector) : null;
  }
  $eval(selector, fn, arg) {
    return this.evaluate(new Function('a', `
      const el = document.querySelector(a.selector);
      if (!el) throw new Error('no element for ' + a.selector);
      return (${fn.toString()})(el, a.arg);`), {selector, arg});
  }
  $$eval(selector, fn, arg) {
    return this.evaluate(new Function('a', `
      return (${fn.toString()})([...document.querySelectorAll(a.selector)], a.arg);`), {selector, arg});
  }

  // --- the network, as the proxy sees it
  async route(matcher, handler) { this._routes.unshift({matcher, handler}); }
  async unroute(matcher) {
    this._routes = this._routes.filter((r) => r.matcher !== matcher);
  }
  _waitForNetwork(eventName, predicate, timeout) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.off(eventName, listener);
        reject(new Error(`page.${eventName === 'request' ? 'waitForRequest' : 'waitForResponse'}: Timeout exceeded`));
      }, timeout ?? DEFAULT_TIMEOUT_MS);
      const listener = async (item) => {
        const matches = typeof predicate === 'function' ? await predicate(item) : urlMatches(predicate, item.url());
        if (!matches) return;
        clearTimeout(timer);
        this.off(eventName, listener);
        resolve(item);
      };
      this.on(eventName, listener);
    });
  }
  waitForRequest(predicate, {timeout} = {}) { return this._waitForNetwork('request', predicate, timeout); }
  waitForResponse(predicate, {timeout} = {}) { return this._waitForNetwork('response', predicate, timeout); }
  // One request through the proxy: the page's routes, then the context's, then the network.
  async _handle(request) {
    this.emit('request', request);
    const handlers = [...this._routes, ...this._context._routes].filter((r) => urlMatches(r.matcher, request.url()));
    let answer;
    if (handlers.length === 0) {
      answer = await forward(request);
    } else {
      answer = await new Promise((resolve, reject) => {
        Promise.resolve(handlers[0].handler(new Route(request, resolve))).catch(reject);
      });
    }
    if (answer) this.emit('response', new Response(request, answer.status, answer.headers, answer.body));
    return answer;
  }
}

class Context extends EventEmitter {
  constructor(browser, options) {
    super();
    this._browser = browser;
    this._options = options;
    this._routes = [];
    this._scripts = [];
    this._pages = [];
  }
  async addInitScript(script) {
    const source = script.path ? fs.readFileSync(script.path, 'utf8') : String(script.content ?? script);
    this._scripts.push(source);
    for (const page of this._pages) await page._host.send({op: 'script', source});
  }
  async route(matcher, handler) { this._routes.unshift({matcher, handler}); }
  async unroute(matcher) { this._routes = this._routes.filter((r) => r.matcher !== matcher); }
  async newPage() {
    const {viewport = {width: 1280, height: 720}, locale, userAgent, permissions = []} = this._options;
    // A proxy of the page's own: what comes through it is this page's.
    let page;
    const proxy = http.createServer((req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', async () => {
        try {
          const answer = await page._handle(new Request(req.url, req.method, req.headers, Buffer.concat(chunks)));
          if (!answer) {
            res.destroy();
            return;
          }
          const headers = {...answer.headers};
          delete headers['transfer-encoding'];
          delete headers['content-length'];
          delete headers.connection;
          res.writeHead(answer.status, headers);
          res.end(answer.body);
        } catch (e) {
          res.destroy();
        }
      });
    });
    await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
    const proxyUrl = 'http://127.0.0.1:' + proxy.address().port;
    const args = ['--proxy', proxyUrl, '--width', String(viewport.width),
                  '--height', String(viewport.height)];
    if (locale) args.push('--locale', locale);
    if (userAgent) args.push('--user-agent', userAgent);
    if (permissions.includes('clipboard-read')) args.push('--grant-clipboard');
    const env = {...process.env, DISPLAY: this._browser._display};
    if (locale) env.LANG = env.LC_ALL = locale.replace('-', '_') + '.UTF-8';
    const host = await Host.start(this._browser._program, args, env).catch((e) => {
      proxy.close();
      throw e;
    });
    page = new Page(this, host);
    page._proxy = proxy;
    host.on('exit', () => proxy.close());
    this._pages.push(page);
    await host.send({op: 'script', source: pageSide + '\nvxSide({what: "install"});'});
    for (const script of this._scripts) await host.send({op: 'script', source: script});
    return page;
  }
  pages() { return this._pages.slice(); }
  async close() {
    if (this._closed) return;
    this._closed = true;
    this._browser._contexts.delete(this);
    await Promise.all(this._pages.map(async (p) => {
      await p._host.stop();
      p._proxy.closeAllConnections();
      await new Promise((resolve) => p._proxy.close(resolve));
    }));
    this.emit('close', this);
  }
}

class Browser {
  async newContext(options = {}) {
    const context = new Context(this, options);
    this._contexts.add(context);
    return context;
  }
  async close() {
    await Promise.all([...this._contexts].map((c) => c.close()));
    await this._xvfb.stop();
  }
}

// A browser of host windows on a display of its own: `startXvfb` gives the display.
export async function launchWebKit({program, startXvfb}) {
  const browser = new Browser();
  browser._program = program;
  browser._contexts = new Set();
  browser._xvfb = await startXvfb();
  browser._display = browser._xvfb.display;
  return browser;
}
