// The human view dialog in Chromium against the real open_human_view and close_session: the
// read-only copy handed to a recording opener, the dialog's watermark, blocks and countdown, the
// copy guard, and the close that ends the session at the embedded policy server. The clipboard
// guard is the real one, on an X server of the test's own.
//   node human_view_test.mjs <vantrope-invoke-server> <binary dir> <vantrope-cloud-server>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {after, before, clearToast, count, dataFolder, describe, launchBrowser, openApp, requestsSeen, sealDocument, shot, startInvokeServer, startXvfb, test, until, untilBrokerReady, waitForToast, watchToasts, writeSettings, writeTestDocx, writeTestPdf} from './harness.mjs';

const COPY_BLOCKED = 'Copy is disabled in the secure preview';
// The copy goes once no program holds it; the desktop tries again every 10 s, and a loaded
// machine may need a few of those tries before the clipboard guard has ended.
const COPY_REMOVAL_MS = 90000;
const WHOLE_OPENED = '전체 문서가 인증된 기본 문서 앱에서 읽기 전용으로 열렸습니다.';

let browser;
let xvfb;
before(async () => {
  browser = await launchBrowser();
  xvfb = await startXvfb();
});
after(async () => {
  await browser?.close();
  await xvfb?.stop();
});

// An opener that records each call: the number of its arguments, the copy's permission bits and
// the copy's path, one line per call.
function writeRecordingOpener(folder) {
  const program = path.join(folder, 'record-opener');
  const calls = path.join(folder, 'opener-calls');
  fs.writeFileSync(
      program,
      '#!/bin/sh\nprintf \'%s %s %s\\n\' "$#" "$(stat -c %a "$1")" "$1" >>\'' + calls + '\'\n',
      {mode: 0o755});
  return {
    program,
    calls: () => fs.existsSync(calls) ?
        fs.readFileSync(calls, 'utf8').split('\n').filter(Boolean).map((line) => {
          const [argc, mode, ...rest] = line.split(' ');
          return {argc: Number(argc), mode, path: rest.join(' ')};
        }) :
        [],
  };
}

const POLICY = {
  human_view_allowed: true,
  native_edit_allowed: true,
  ai_allowed: false,
  post_ai_state: 'LOCKED',
  capture_guard: false
};

describe('human view', () => {
  let server;
  let opener;
  let whole;
  let selective;
  before(async () => {
    writeSettings({server_mode: 'embedded'});
    opener = writeRecordingOpener(process.env.HOME);
    server = await startInvokeServer(
        {args: ['--human-view-opener', opener.program], env: {DISPLAY: xvfb.display}});
    await untilBrokerReady(server);
    const pdf = path.join(process.env.HOME, 'whole.pdf');
    writeTestPdf(pdf, ['Board minutes', 'Salary table 7']);
    whole = await sealDocument(server, {path: pdf, label: 'Minutes <pdf>', policy: POLICY});
    const docx = path.join(process.env.HOME, 'partial.docx');
    writeTestDocx(docx, ['Contact Kim Minsu at extension 4471 today']);
    const found = await server.invoke('find_custom_candidates', {path: docx, query: 'Kim Minsu'});
    assert.ok(found.ok && found.ok.candidates.length === 1, JSON.stringify(found));
    const {start, end} = found.ok.candidates[0];
    selective = await sealDocument(server, {
      path: docx,
      selections: [{start, end, text: 'Kim Minsu', atom_type: 'PERSON', risk: 'HIGH'}],
      policy: POLICY,
      label: 'Contacts',
      mode: 'selective',
      share: undefined,
    });
  });
  after(() => server?.stop());

  // Opens the human view from the document's card; answers what open_human_view answered.
  async function openFromMenu(page, label) {
    await page.click('.nav-btn[data-page="docs"]');
    const card = page.locator('.doc-card', {has: page.locator('.doc-label', {hasText: label})});
    await card.locator('[data-act="more"]').click();
    const answered = page.waitForResponse(
        (r) => r.url().endsWith('/invoke') &&
            JSON.parse(r.request().postData()).name === 'open_human_view');
    await card.locator('[data-act="human-native"]').click();
    const answer = await (await answered).json();
    assert.ok(answer.ok, JSON.stringify(answer));
    await page.waitForSelector('#viewer-modal:not(.hidden)');
    return answer.ok;
  }

  test(
      'a whole-document seal: the copy opened read-only, the dialog, the guard, the close',
      async () => {
        const {context, page, problems, invocations} =
            await openApp(browser, server.baseUrl, {locale: 'en-US'});
        const earlier = opener.calls().length;
        const info = await openFromMenu(page, 'Minutes <pdf>');

        // The opener got the copy as its one argument, already read-only, in the view's folder.
        const [call] = await until('the opener', () => {
          const calls = opener.calls().slice(earlier);
          return calls.length > 0 && calls;
        });
        assert.deepEqual(call, {argc: 1, mode: '400', path: info.native_path});
        const folder = path.join(dataFolder(), 'view-sessions', info.session_id);
        assert.equal(path.dirname(info.native_path), folder);
        assert.match(path.basename(info.native_path), /^VIEW_ONLY__[A-Za-z0-9._-]+\.pdf$/);
        assert.equal(fs.readFileSync(info.native_path).subarray(0, 5).toString(), '%PDF-');

        assert.equal(await page.textContent('#viewer-title'), 'Minutes <pdf> · Opening safely');
        assert.equal(await page.textContent('#viewer-body .viewer-watermark'), info.watermark);
        assert.ok(info.watermark.length > 0);
        assert.deepEqual(
            await page.$$eval('#viewer-body .paper p', (ps) => ps.map((p) => p.textContent)),
            [WHOLE_OPENED]);
        assert.match(await page.textContent('#viewer-foot'), /^PDF, DOCX and PPTX receive /);
        await page.waitForFunction(
            () => document.getElementById('viewer-lease').textContent !== '');
        assert.match(await page.textContent('#viewer-lease'), /^Permit valid \d+:[0-5]\d$/);
        assert.equal(await page.isHidden('#viewer-lease'), false);
        await shot(page, 'human-view-en');

        // The guard: the keys anywhere, and copy, drag and the context menu in the body.
        await page.evaluate(() => navigator.clipboard.writeText('before'));
        await page.evaluate(() => {
          const range = document.createRange();
          range.selectNodeContents(document.querySelector('#viewer-body .paper'));
          getSelection().removeAllRanges();
          getSelection().addRange(range);
        });
        for (const keys of ['Control+C', 'Control+X', 'Meta+c']) {
          await clearToast(page);
          await page.keyboard.press(keys);
          assert.deepEqual(await waitForToast(page), {text: COPY_BLOCKED, error: true}, keys);
        }
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'before');
        await clearToast(page);
        await page.click('#viewer-body .paper', {button: 'right'});
        assert.deepEqual(await waitForToast(page), {text: COPY_BLOCKED, error: true});
        const prevented = await page.evaluate(() => ['copy', 'cut', 'dragstart'].map((type) => {
          const event = new Event(type, {bubbles: true, cancelable: true});
          document.querySelector('#viewer-body .paper p').dispatchEvent(event);
          return event.defaultPrevented;
        }));
        assert.deepEqual(prevented, [true, true, true]);
        // Escape leaves the dialog open.
        await page.keyboard.press('Escape');
        assert.equal(await page.isHidden('#viewer-modal'), false);

        const closes = count(invocations, 'close_session');
        await page.click('#viewer-close');
        assert.equal(await page.isHidden('#viewer-modal'), true);
        assert.equal(await page.$$eval('#viewer-body > *', (all) => all.length), 0);
        await until('close_session', () => count(invocations, 'close_session') === closes + 1);
        // The session is closed at the server: closing it again is refused there.
        await until('the close answered', async () => {
          const again = await server.invoke('close_session', {session_id: info.session_id});
          return again.error === '이미 닫힌 세션';
        });
        const events = (await server.invoke('get_audit', {
                         document_id: whole.document_id
                       })).ok.events.map((e) => e.event);
        assert.ok(events.includes('human_view_opened'), JSON.stringify(events));
        assert.ok(events.includes('human_view_closed'), JSON.stringify(events));
        // The copy and its folder are gone; the guard is off with the dialog.
        await until('the copy removed', () => !fs.existsSync(folder), COPY_REMOVAL_MS);
        await clearToast(page);
        await page.keyboard.press('Control+C');
        assert.equal(await page.isHidden('#toast'), true);
        await requestsSeen(page, invocations);
        assert.equal(count(invocations, 'close_session'), closes + 1);
        assert.deepEqual(problems, []);
        await context.close();
      });

  test('a selective seal shows its restored values with their facts, in Korean', async () => {
    const {context, page, invocations} = await openApp(browser, server.baseUrl, {locale: 'ko-KR'});
    const info = await openFromMenu(page, 'Contacts');
    assert.equal(await page.textContent('#viewer-title'), 'Contacts · 안전하게 여는 중');
    const resolved = await page.$$eval(
        '#viewer-body .atom-resolved',
        (all) => all.map((s) => ({text: s.textContent, title: s.title})));
    const segment = info.blocks.flatMap((b) => b.segments).find((s) => s.sealed);
    assert.deepEqual(resolved, [{text: 'Kim Minsu', title: 'PERSON · HIGH · ' + segment.token}]);
    assert.equal(
        await page.textContent('#viewer-body .paper'), 'Contact Kim Minsu at extension 4471 today');
    await page.waitForFunction(() => document.getElementById('viewer-lease').textContent !== '');
    assert.match(await page.textContent('#viewer-lease'), /^허가증 유효 \d+:[0-5]\d$/);
    await shot(page, 'human-view-ko');
    await page.click('#viewer-close');
    await until('close_session', () => count(invocations, 'close_session') === 1);
    await until(
        'the copy removed',
        () => !fs.existsSync(path.join(dataFolder(), 'view-sessions', info.session_id)),
        COPY_REMOVAL_MS);
    await context.close();
    assert.ok(selective.document_id);
  });

  test(
      'at the lease end the dialog closes with the expiry toast and the session ends', async () => {
        const {context, page, invocations} =
            await openApp(browser, server.baseUrl, {locale: 'en-US', clock: true});
        await watchToasts(page);
        // The page's time stands still from here on and moves only as the test runs it, so that a
        // loaded machine cannot slip a tick in between the steps.
        await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10000));
        const info = await openFromMenu(page, 'Minutes <pdf>');
        // The badge is first written at the first tick.
        assert.equal(await page.textContent('#viewer-lease'), '');
        await page.clock.runFor(600);
        // The tick ran 100 ms before the clock's present.
        const tickAt = (await page.evaluate(() => Date.now())) - 100;
        const left = Math.floor((Date.parse(info.expires_at) - tickAt) / 1000);
        const shown = (n) =>
            'Permit valid ' + Math.floor(n / 60) + ':' + String(n % 60).padStart(2, '0');
        assert.equal(await page.textContent('#viewer-lease'), shown(left));
        const docsBefore = count(invocations, 'list_documents');
        await page.clock.runFor((left + 2) * 1000);
        await page.waitForSelector('#viewer-modal.hidden', {state: 'attached'});
        await until('close_session', () => count(invocations, 'close_session') === 1);
        await until('the list refreshed', () => count(invocations, 'list_documents') > docsBefore);
        const toasts = await page.evaluate(() => window.__toasts);
        assert.ok(
            toasts.includes('The permit expired and the viewing session was closed'),
            JSON.stringify(toasts));
        await until('the close answered', async () => {
          const again = await server.invoke('close_session', {session_id: info.session_id});
          return again.error === '이미 닫힌 세션';
        });
        await context.close();
      });
});

describe('an opener that cannot be started', () => {
  let server;
  let sealed;
  before(async () => {
    server = await startInvokeServer({
      args: ['--human-view-opener', path.join(process.env.HOME, 'no-such-opener')],
      env: {DISPLAY: xvfb.display},
    });
    await untilBrokerReady(server);
    const pdf = path.join(process.env.HOME, 'unopened.pdf');
    writeTestPdf(pdf, ['Never shown']);
    sealed = await sealDocument(server, {path: pdf, label: 'Unopened', policy: POLICY});
  });
  after(() => server?.stop());

  test(
      'the failure is the toast, the dialog stays closed, the session and copy are ended',
      async () => {
        const {context, page, problems} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
        await page.click('.nav-btn[data-page="docs"]');
        const card =
            page.locator('.doc-card', {has: page.locator('.doc-label', {hasText: 'Unopened'})});
        await card.locator('[data-act="more"]').click();
        await clearToast(page);
        await card.locator('[data-act="human-native"]').click();
        const shown = await waitForToast(page);
        assert.equal(shown.error, true);
        assert.ok(
            shown.text.startsWith('default document application could not be opened: '),
            shown.text);
        assert.equal(await page.isHidden('#viewer-modal'), true);
        // The server session was opened and closed again; nothing is left of the copy.
        const events = (await server.invoke('get_audit', {
                         document_id: sealed.document_id
                       })).ok.events.map((e) => e.event);
        assert.deepEqual(
            events.filter((e) => e.startsWith('human_view')),
            ['human_view_opened', 'human_view_closed']);
        const sessions = path.join(dataFolder(), 'view-sessions');
        await until(
            'the copy removed',
            () => !fs.existsSync(sessions) || fs.readdirSync(sessions).length === 0,
            COPY_REMOVAL_MS);
        assert.deepEqual(problems, []);
        await context.close();
      });
});
