// What the browser tests share: the invoke server as a child process, the browser (Chromium
// through playwright-core, or with VANTROPE_E2E_ENGINE=webkit WebKitGTK, the engine the window
// ships, through webkit/webkit_browser.mjs), and a page opened with the test bridge and its
// console watched.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import * as nodeTest from 'node:test';
import zlib from 'node:zlib';
import {chromium} from 'playwright-core';

import {launchWebKit} from './webkit/webkit_browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../..');
export const uiDir = path.join(sourceDir, 'apps/desktop/ui');

// node <test.mjs> <invoke server program> <binary dir> <cloud server program>
export const invokeServerProgram = process.argv[2] || process.env.VANTROPE_INVOKE_SERVER;
export const binaryDir = process.argv[3] || process.env.VANTROPE_BINARY_DIR || '';
export const cloudServerProgram = process.argv[4] || process.env.VANTROPE_CLOUD_SERVER;

// The built-in cloud policy server's address, as this build was configured.
export function cloudUrl() {
  const cache = fs.readFileSync(path.join(binaryDir, 'CMakeCache.txt'), 'utf8');
  return cache.match(/^VANTROPE_CLOUD_URL:STRING=(.*)$/m)[1];
}

// The policy the shell sends with every page file, read from its one definition.
export function shellContentSecurityPolicy() {
  const header =
      fs.readFileSync(path.join(sourceDir, 'apps/desktop/src/shell/page_security.hpp'), 'utf8');
  const start = header.indexOf('kContentSecurityPolicy');
  const end = header.indexOf(';\n', start);
  const literals = header.slice(start, end).match(/"((?:[^"\\]|\\.)*)"/g) || [];
  return literals.map((l) => l.slice(1, -1)).join('');
}

// The test functions of node:test, each case and hook bounded in time: a case that hangs (a
// page that never answers, a promise never settled) fails after its bound, and the after-hooks
// still run, so that the file ends with its servers and browser stopped long before ctest's limit.
// The bounds are generous: the machine may be loaded many times over.
const CASE_TIMEOUT_MS = 240000;
const HOOK_TIMEOUT_MS = 120000;
// A request of a test to a server it started: a server that stops answering fails the case with
// the route's name instead of holding it.
export const REQUEST_TIMEOUT_MS = 60000;
export const describe = (name, fn) => nodeTest.describe(name, fn);
// The browser contexts that openApp made and the case has not closed yet.
const openContexts = new Set();
// The contexts a case opened are closed when it ends, passed or not, so that a failed case
// leaves no page holding a view open at the server for the next one (a page's unloading ends
// its view). Contexts of a hook, shared by several cases, are the hooks' own to close.
export const test = (name, fn) => nodeTest.test(name, {timeout: CASE_TIMEOUT_MS}, async (t) => {
  const earlier = new Set(openContexts);
  try {
    await fn(t);
  } finally {
    const left = [...openContexts].filter((context) => !earlier.has(context));
    await Promise.all(left.map((context) => context.close().catch(() => {})));
  }
});
export const before = (fn) => nodeTest.before(fn, {timeout: HOOK_TIMEOUT_MS});
export const after = (fn) => nodeTest.after(fn, {timeout: HOOK_TIMEOUT_MS});

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The value of `check` once it is truthy, polled every 50 ms; fails after `timeoutMs`.
export async function until(what, check, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

export const dataHome = () => process.env.XDG_DATA_HOME;
export const dataFolder = () => path.join(process.env.XDG_DATA_HOME, 'Vantrope');

// config.json as the desktop reads it at start-up; the missing keys take their defaults.
export function writeSettings(settings) {
  fs.mkdirSync(dataFolder(), {recursive: true, mode: 0o700});
  fs.writeFileSync(path.join(dataFolder(), 'config.json'), JSON.stringify(settings));
}

function waitForLine(child, pattern, what, timeoutMs) {
  let output = '';
  const found = new Promise((resolve, reject) => {
    const timer =
        setTimeout(() => reject(new Error(what + ' did not start:\n' + output)), timeoutMs);
    child.stdout.on('data', (chunk) => {
      output += chunk.toString();
      const match = output.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.stderr.on('data', (chunk) => {
      output += chunk.toString();
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(what + ' ended with ' + code + ':\n' + output));
    });
  });
  return {found, output: () => output};
}

// Children are started in a process group of their own; stopping one ends the whole group, so
// that nothing it started (a clipboard guard, an office converter) outlives it or keeps its
// output pipes, and with them this process, open.
const running = new Set();
function tracked(child) {
  running.add(child);
  child.on('exit', () => running.delete(child));
  return child;
}
// A file ended by a signal or by an uncaught failure still takes its servers down with it.
process.on('exit', () => running.forEach((child) => signalGroup(child, 'SIGKILL')));
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => process.exit(128 + (signal === 'SIGINT' ? 2 : 15)));
}

function signalGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch (e) {
    // The group is gone already.
  }
}

async function stopChild(child, exited) {
  if (child.exitCode === null && child.signalCode === null) {
    signalGroup(child, 'SIGTERM');
    const timer = setTimeout(() => signalGroup(child, 'SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
  signalGroup(child, 'SIGKILL');
  for (const stream of [child.stdout, child.stderr, ...(child.stdio || []).slice(3)]) {
    stream?.destroy();
  }
}

// The cloud policy server at its built-in address, keeping its records in `folder`.
export async function startCloudServer(folder) {
  fs.mkdirSync(folder, {recursive: true, mode: 0o700});
  const child = tracked(spawn(
      cloudServerProgram, ['--folder', folder], {detached: true, stdio: ['ignore', 'pipe', 'pipe']}));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const started = waitForLine(child, /^\d+$/m, 'cloud server', 30000);
  await started.found;
  return {stop: () => stopChild(child, exited), output: started.output};
}

// An X server of its own for the programs a command starts (the clipboard guard watches a
// display) and for the WebKitGTK windows: its DISPLAY value and a way to stop it. It does not
// reset when its last client leaves, which would refuse a window that connects meanwhile.
export async function startXvfb() {
  const child = tracked(spawn(
      'Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', '-screen', '0', '1024x768x24'],
      {detached: true, stdio: ['ignore', 'ignore', 'pipe', 'pipe']}));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let errors = '';
  child.stderr.on('data', (chunk) => {
    errors += chunk.toString();
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start:\n' + errors)), 15000);
    child.stdio[3].on('data', (chunk) => {
      text += chunk.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(':' + text.trim());
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error('Xvfb ended with ' + code + ':\n' + errors));
    });
  });
  return {display, stop: () => stopChild(child, exited)};
}

// A running vantrope-invoke-server: its base URL, its output so far and a way to stop it.
// `args` come after the server's own options, as the program's command line would.
export async function startInvokeServer({args = [], env = {}, timeoutMs = 60000} = {}) {
  if (!invokeServerProgram) throw new Error('no invoke server program given');
  const child = tracked(spawn(invokeServerProgram, ['--listen', '127.0.0.1:0', ...args], {
    env: {...process.env, ...env},
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  }));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const started = waitForLine(child, /http:\/\/127\.0\.0\.1:(\d+)/, 'invoke server', timeoutMs);
  const baseUrl = 'http://127.0.0.1:' + (await started.found)[1];
  return {
    baseUrl,
    output: started.output,
    async invoke(name, invokeArgs = {}) {
      const response = await fetch(baseUrl + '/invoke', {
        method: 'POST',
        signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({name, args: invokeArgs}),
      });
      return response.json();
    },
    // What the native file dialog of that kind answers next: a path, or null for a cancel.
    async setDialog(dialog, chosen) {
      const response = await fetch(baseUrl + '/test/dialog', {
        method: 'POST',
        signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({dialog, path: chosen}),
      });
      if (response.status !== 200) throw new Error('dialog route: ' + (await response.text()));
    },
    stop: () => stopChild(child, exited),
  };
}

// The engine the tests run in: "chromium" or "webkit".
export const engine = process.env.VANTROPE_E2E_ENGINE || 'chromium';

export async function launchBrowser() {
  if (engine === 'webkit') {
    return launchWebKit({program: process.env.VANTROPE_WEBKIT_HOST, startXvfb});
  }
  return chromium.launch({executablePath: '/usr/bin/chromium', args: ['--no-sandbox']});
}

// A page of the app in a fresh browser context. `problems` collects console errors, uncaught
// exceptions and refused content; `invocations` the command names in the order sent.
// With `clock`, the page runs on playwright's fake clock from its first script on.
export async function openApp(
    browser, baseUrl, {locale = 'ko-KR', viewport, context, clock = false} = {}) {
  const ctx = context || (await browser.newContext({
                locale,
                viewport: viewport || {width: 1320, height: 880},
                permissions: ['clipboard-read', 'clipboard-write'],
              }));
  openContexts.add(ctx);
  ctx.once('close', () => openContexts.delete(ctx));
  await ctx.addInitScript({path: path.join(here, 'invoke_bridge.js')});
  const page = await ctx.newPage();
  if (clock) await page.clock.install();
  // After the clock, so that the page's timers are counted as the page sets them.
  await ctx.addInitScript({path: path.join(here, 'page_timers.js')});
  const problems = [];
  const invocations = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push('console: ' + message.text());
  });
  page.on('pageerror', (error) => problems.push('exception: ' + error.message));
  page.on('request', (request) => {
    if (request.url().endsWith('/invoke') && request.method() === 'POST') {
      invocations.push(JSON.parse(request.postData()).name);
    }
  });
  await page.goto(baseUrl + '/index.html');
  return {context: ctx, page, problems, invocations};
}

export async function cspViolations(page) {
  return page.evaluate(() => window.__cspViolations.slice());
}

// The toast's text once it shows `expected` (or any text when none is given), with its class.
export async function waitForToast(page, expected, timeout = 15000) {
  await page.waitForFunction(
      (text) => {
        const el = document.getElementById('toast');
        return !el.classList.contains('hidden') && (text === null || el.textContent === text);
      },
      expected === undefined ? null : expected,
      {timeout},
  );
  return page.evaluate(() => ({
                         text: document.getElementById('toast').textContent,
                         error: document.getElementById('toast').classList.contains('error'),
                       }));
}

export const count = (list, name) => list.filter((n) => n === name).length;

// A picture of the page under $VANTROPE_E2E_SHOTS, when that folder is given.
export async function shot(page, name) {
  const folder = process.env.VANTROPE_E2E_SHOTS;
  if (!folder) return;
  fs.mkdirSync(folder, {recursive: true});
  await page.screenshot({path: path.join(folder, name + '.png')});
}

export async function untilBrokerReady(server, timeoutMs = 90000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    // Another program holding the embedded server's fixed port would answer in its place.
    if (server.output().includes('정책 서버 실행 실패')) {
      throw new Error('the embedded policy server could not take its port:\n' + server.output());
    }
    if (!(await server.invoke('bootstrap_info')).error) break;
    if (Date.now() > end) throw new Error('the broker did not get ready:\n' + server.output());
    await sleep(100);
  }
  if (server.output().includes('정책 서버 실행 실패')) {
    throw new Error('the embedded policy server could not take its port:\n' + server.output());
  }
}

// The terms most tests seal with: the whole document, people only, three days, one device.
export const SEAL_POLICY = {
  human_view_allowed: true,
  ai_allowed: false,
  post_ai_state: 'LOCKED',
  capture_guard: false
};
export const SEAL_SHARE = {
  access_hours: 72,
  max_views: 0,
  max_devices: 1,
  code_hours: 168
};

// Seals through the real command; `request` names the path and label and may replace any other
// argument. Answers the seal's result.
export async function sealDocument(server, request) {
  const sealed = await server.invoke('seal_document', {
    selections: [],
    policy: SEAL_POLICY,
    mode: 'full',
    share: SEAL_SHARE,
    ...request,
  });
  assert.ok(sealed.ok, JSON.stringify(sealed));
  return sealed.ok;
}

// Keeps every text the toast shows, in order, in window.__toasts.
export async function watchToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const el = document.getElementById('toast');
    new MutationObserver(() => {
      if (!el.classList.contains('hidden')) window.__toasts.push(el.textContent);
    }).observe(el, {attributes: true, childList: true, characterData: true, subtree: true});
  });
}

// Writes numbered PDF objects (the first is the catalog) with their cross-reference table.
function writePdfObjects(file, objects) {
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out);
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += String(offset).padStart(10, '0') + ' 00000 n \n';
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  fs.writeFileSync(file, out);
}

// A small valid one-page PDF whose page shows `lines` of text.
export function writeTestPdf(file, lines) {
  const text =
      lines
          .map(
              (line, i) =>
                  `BT /F1 14 Tf 72 ${720 - 24 * i} Td (${line.replace(/[\\()]/g, '\\$&')}) Tj ET`)
          .join('\n');
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    `<< /Length ${Buffer.byteLength(text)} >>\nstream\n${text}\nendstream`,
  ];
  writePdfObjects(file, objects);
}

// A PDF with one page per entry of `pages`, each page showing its lines of text.
export function writePagedPdf(file, pages) {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>', null,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'
  ];
  const kids = [];
  for (const lines of pages) {
    const text = lines.map((l, i) => `BT /F1 18 Tf 72 ${700 - 30 * i} Td (${l}) Tj ET`).join('\n');
    objects.push(`<< /Length ${Buffer.byteLength(text)} >>\nstream\n${text}\nendstream`);
    const content = objects.length;
    objects.push(
        '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >>' +
        ` /Contents ${content} 0 R >>`);
    kids.push(`${objects.length} 0 R`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(' ')}] /Count ${pages.length} >>`;
  writePdfObjects(file, objects);
}

// A ZIP of stored entries: enough for a small Office document.
function writeZip(file, entries) {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const [name, content] of entries) {
    const data = Buffer.from(content);
    const nameBytes = Buffer.from(name);
    const crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    parts.push(local, nameBytes, data);
    const entry = Buffer.alloc(46);
    entry.writeUInt32LE(0x02014b50, 0);
    entry.writeUInt16LE(20, 4);
    entry.writeUInt16LE(20, 6);
    entry.writeUInt32LE(crc, 16);
    entry.writeUInt32LE(data.length, 20);
    entry.writeUInt32LE(data.length, 24);
    entry.writeUInt16LE(nameBytes.length, 28);
    entry.writeUInt32LE(offset, 42);
    central.push(entry, nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const centralSize = central.reduce((n, b) => n + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(centralSize, 12);
  end.writeUInt32LE(offset, 16);
  fs.writeFileSync(file, Buffer.concat([...parts, ...central, end]));
}

// A minimal DOCX with one paragraph per text.
export function writeTestDocx(file, paragraphs) {
  const escape = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const body =
      paragraphs.map((p) => `<w:p><w:r><w:t xml:space="preserve">${escape(p)}</w:t></w:r></w:p>`)
          .join('');
  writeZip(file, [
    [
      '[Content_Types].xml',
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' +
          '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
          '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
          '<Default Extension="xml" ContentType="application/xml"/>' +
          '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>' +
          '</Types>'
    ],
    [
      '_rels/.rels',
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' +
          '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
          '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>' +
          '</Relationships>'
    ],
    [
      'word/document.xml',
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' +
          '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>' +
          body + '</w:body></w:document>'
    ],
  ]);
}

// Hides the toast, so that the next waitForToast without a text sees the next message.
export async function clearToast(page) {
  await page.evaluate(() => document.getElementById('toast').classList.add('hidden'));
}

// The page's commands as its `call` sends them, counted in the page: `inFlight` those not yet
// answered, `answered` the names of those answered or failed, in order. `call` is the page's
// one way to its commands after start-up; wrapping it changes nothing of what it does.
export async function watchCommands(page) {
  await page.evaluate(() => {
    if (window.__commands) return;
    const commands = {inFlight: 0, answered: []};
    window.__commands = commands;
    const original = window.call;
    window.call = (name, args) => {
      commands.inFlight++;
      const sent = original(name, args);
      sent.catch(() => {}).finally(() => {
        commands.inFlight--;
        commands.answered.push(name);
      });
      return sent;
    };
  });
}

// How many times `name` has been answered so far, once no command is in flight.
export async function answeredCount(page, name) {
  await page.waitForFunction(() => window.__commands.inFlight === 0, null, {timeout: 60000});
  return page.evaluate((n) => window.__commands.answered.filter((a) => a === n).length, name);
}

// The name of a command that no page sends; the dispatcher refuses it and does nothing else.
export const FENCE = 'test_fence';

// A timer set for longer than this is no step's doing: a toast hides itself after 3.5 s or more.
const IDLE_TIMER_MS = 3000;

// The page is idle: no command is in flight and no timer of at most IDLE_TIMER_MS is still to
// fire, at two looks in a row (what an answer starts runs before the next look). A command that a
// step sends at once, on an answer or after a short timer has then been sent and answered.
export async function idle(page) {
  let quietLooks = 0;
  await until('the page idle', async () => {
    const quiet = await page.evaluate(
        (ms) => window.__vxRequests.inFlight === 0 && !window.__vxTimers.dueWithin(ms),
        IDLE_TIMER_MS);
    quietLooks = quiet ? quietLooks + 1 : 0;
    return quietLooks >= 2;
  }, 60000);
}

// Every request that the page has made so far is in `invocations`: once the page is idle it
// sends one more, the fence, and the browser reports requests in the order they were made.
export async function requestsSeen(page, invocations) {
  await idle(page);
  const seen = invocations.length;
  await page.evaluate((fence) => window.vantrope.invoke(fence).catch(() => {}), FENCE);
  await until('the page\'s requests reported', () => invocations.slice(seen).includes(FENCE));
}

// The page has settled: `name` (when given) has been answered more than `before` times, the page
// is idle, and every request the page has made is in `invocations`. A command that it would send,
// on an answer or after a short timer, has been sent and answered by then: a check that
// something was not sent looks after this, never after a fixed time.
export async function settled(page, invocations, {name = null, before = 0} = {}) {
  await page.waitForFunction(
      ([n, b]) => window.__commands.inFlight === 0 &&
          (n === null || window.__commands.answered.filter((a) => a === n).length > b),
      [name, before], {timeout: 60000});
  await requestsSeen(page, invocations);
}
