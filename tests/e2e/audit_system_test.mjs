// The audit page, the system page and the sealed and human view dialogs in Chromium against the
// real commands and the embedded policy server.
//   node audit_system_test.mjs <vantrope-invoke-server> <binary dir> <vantrope-cloud-server>
import assert from 'node:assert/strict';
import path from 'node:path';

import {FENCE, after, before, clearToast, cloudUrl, count, describe, launchBrowser, openApp, requestsSeen, sealDocument, shot, startInvokeServer, test, until, untilBrokerReady, waitForToast, writeSettings, writeTestDocx, writeTestPdf} from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function setLanguage(page, code) {
  await page.selectOption('#language-select', code);
}

describe('embedded mode', () => {
  let server;
  let whole;
  let selective;
  before(async () => {
    writeSettings({server_mode: 'embedded'});
    server = await startInvokeServer();
    await untilBrokerReady(server);
    const pdf = path.join(process.env.HOME, 'whole.pdf');
    writeTestPdf(pdf, ['Whole document text', 'Payroll figures 42']);
    whole =
        await sealDocument(server, {path: pdf, selections: [], label: 'Whole <pdf>', mode: 'full'});
    const docx = path.join(process.env.HOME, 'partial.docx');
    writeTestDocx(docx, ['Alpha secret-code-7 beta']);
    const found =
        await server.invoke('find_custom_candidates', {path: docx, query: 'secret-code-7'});
    assert.ok(found.ok && found.ok.candidates.length === 1, JSON.stringify(found));
    const {start, end} = found.ok.candidates[0];
    selective = await sealDocument(server, {
      path: docx,
      selections: [{start, end, text: 'secret-code-7', atom_type: 'CUSTOM', risk: 'HIGH'}],
      label: 'Partial docx',
      mode: 'selective',
    });
    // A view opened, searched and closed, so that the log holds what a viewer did.
    const view = await server.invoke('open_secure_view', {document_id: whole.document_id});
    assert.ok(view.ok, JSON.stringify(view));
    await server.invoke('search_secure_view', {view_token: view.ok.view_token, query: 'Payroll'});
    await server.invoke('close_secure_view', {view_token: view.ok.view_token});
  });
  after(() => server?.stop());

  test('the audit page lists every event newest first, in two languages', async () => {
    const {context, page, problems} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await page.click('.nav-btn[data-page="audit"]');
    await page.waitForSelector('.audit-row');
    const logged = (await server.invoke('get_audit', {document_id: null})).ok.events;
    const rows = () => page.$$eval(
        '.audit-row', (all) => all.map((row) => ({
                                         time: row.querySelector('.time').textContent,
                                         ev: row.querySelector('.ev').textContent,
                                         cls: row.querySelector('.ev').className,
                                         detail: row.querySelector('.detail').textContent,
                                       })));
    const shown = await rows();
    assert.deepEqual(shown.map((r) => r.ev), logged.map((e) => e.event).reverse());
    // What this test did, in the order it did it (the newest first on the page).
    const names = shown.map((r) => r.ev).reverse();
    const order = ['device_registered', 'document_registered', 'lease_issued_human'];
    let at = -1;
    for (const name of order) {
      const next = names.indexOf(name, at + 1);
      assert.ok(next > at, name + ' after the earlier events in ' + JSON.stringify(names));
      at = next;
    }
    assert.equal(count(names, 'document_registered'), 2);
    for (const row of shown) {
      const expected = row.ev.startsWith('human_view')                     ? 'ev human' :
          row.ev.startsWith('ai_') || row.ev.startsWith('lease_issued_ai') ? 'ev ai' :
          ['fuse_locked', 'revoked', 'key_destroyed', 'tamper_reported'].includes(row.ev) ?
                                                                             'ev danger' :
                                                                             'ev';
      assert.equal(row.cls, expected, row.ev);
    }
    const device = shown[shown.length - 1];
    assert.equal(device.ev, 'device_registered');
    assert.ok(device.detail.startsWith(' '), 'no document id: ' + JSON.stringify(device.detail));
    assert.match(shown[0].time, /^\d\d\/\d\d\/\d{4}, \d\d:\d\d:\d\d$/);
    // The Refresh button stands as far above the list as on the documents page.
    const gap = (button, list) => page.evaluate(
        ([b, l]) => document.querySelector(l).getBoundingClientRect().top -
            document.querySelector(b).getBoundingClientRect().bottom,
        [button, list]);
    const auditGap = await gap('#btn-refresh-audit', '#audit-list');
    await shot(page, 'audit-en');
    await page.click('.nav-btn[data-page="docs"]');
    await page.waitForSelector('#doc-list .doc-card');
    assert.equal(auditGap, await gap('#btn-refresh-docs', '#doc-list'));
    assert.ok(auditGap >= 20, 'the button touches the list: ' + auditGap);
    await page.click('.nav-btn[data-page="audit"]');

    await setLanguage(page, 'ko');
    await page.waitForFunction((first) => {
      const cell = document.querySelector('.audit-row .time');
      return cell && cell.textContent !== first;
    }, shown[0].time);
    const korean = await rows();
    assert.deepEqual(korean.map((r) => r.ev), shown.map((r) => r.ev));
    assert.match(korean[0].time, /^\d{4}\. \d\d\. \d\d\. \d\d:\d\d:\d\d$/);
    await shot(page, 'audit-ko');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the system page shows the broker and the embedded workspace', async () => {
    const {context, page} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await page.click('.nav-btn[data-page="system"]');
    await page.waitForSelector('#system-info .kv');
    const info = (await server.invoke('bootstrap_info')).ok;
    const values = await page.$$eval('#system-info .kv .v', (all) => all.map((v) => v.textContent));
    assert.deepEqual(values, [
      info.device_id, info.base_url, info.server_pubkey_b64, info.data_dir,
      info.ai_processing || 'disabled'
    ]);
    assert.match(await page.textContent('#system-info'), /Local · in-process/);
    await page.waitForSelector('#org-info .tag');
    assert.equal(await page.textContent('#org-info h2'), '');
    assert.equal(await page.textContent('#org-info .tag'), 'workspace');
    assert.equal(await page.isHidden('#workspace-control'), true);
    await shot(page, 'system-en');
    await setLanguage(page, 'ko');
    await page.waitForFunction(
        () => document.getElementById('system-info').textContent.includes('로컬'));
    await shot(page, 'system-ko');
    await context.close();
  });

  test('the system page\'s own words in each language, the signature setting too', async () => {
    const signed = (await server.invoke('get_org')).ok.config.require_signature;
    assert.equal(typeof signed, 'boolean');
    // the status card's kicker, its AI row's label, the enforcement badge, the signature row
    const words = {
      ko: ['상태', 'AI 처리', 'AI에는 잠겨 있어요', ['서명 필요', signed ? '예' : '아니요']],
      en: ['State', 'AI processing', 'Locked to AI', ['Signature required', signed ? 'Yes' : 'No']],
      es: [
        'Estado', 'Procesamiento con IA', 'Bloqueado para IA',
        ['Se requiere firma', signed ? 'Sí' : 'No']
      ],
      pt: [
        'Estado', 'Processamento com IA', 'Bloqueado para IA',
        ['Assinatura necessária', signed ? 'Sim' : 'Não']
      ],
    };
    const shownWords = (page) => page.evaluate(() => {
      const rows = [...document.querySelectorAll('#system-info .kv .k')];
      const signature = document.querySelectorAll('#org-info .kv .k')[1];
      return [
        document.querySelector('#system-info .kicker')?.textContent,
        rows[rows.length - 1]?.textContent,
        document.querySelector('#page-system .state.LOCKED').textContent,
        [signature?.textContent, signature?.nextElementSibling.textContent],
      ];
    });
    const {context, page, problems} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await page.click('.nav-btn[data-page="system"]');
    for (const [code, expected] of Object.entries(words)) {
      await setLanguage(page, code);
      // The language change rebuilds both cards; the last look is the one judged.
      let shown;
      await until(code + ': the cards rebuilt', async () => {
        shown = await shownWords(page);
        return JSON.stringify(shown) === JSON.stringify(expected);
      }).catch(() => {});
      assert.deepEqual(shown, expected, code);
      await shot(page, 'system-words-' + code);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('settings: the mask keeps the token, the remote address rule, restart needed', async () => {
    const {context, page} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await page.waitForFunction(() => document.getElementById('set-mode').value === 'embedded');
    await page.click('.nav-btn[data-page="system"]');
    const save = async () => {
      await clearToast(page);
      await page.click('#btn-save-settings');
      return waitForToast(page);
    };
    const stored = async () => (await server.invoke('get_settings')).ok.settings;
    const startUrl = await page.inputValue('#set-url');

    // Remote mode with an address other than the built-in one is refused; the note stays.
    await page.selectOption('#set-mode', 'remote');
    await page.fill('#set-url', 'https://elsewhere.example/api');
    const refused = await save();
    assert.equal(refused.error, true);
    assert.equal(await page.textContent('#settings-note'), '');
    assert.equal((await stored()).server_mode, 'embedded');

    // The built-in address is taken; start-up was embedded, so a restart is needed.
    await page.fill('#set-url', '  ' + cloudUrl() + '  ');
    await page.fill('#set-enrollment-token', 'enrol-token-1');
    assert.deepEqual(await save(), {text: 'Settings saved', error: false});
    assert.equal(
        await page.textContent('#settings-note'),
        'Saved — restart the app to apply the server mode');
    await page.waitForFunction(
        () => document.getElementById('set-enrollment-token').value === '••••••••');
    assert.equal(await page.inputValue('#set-url'), cloudUrl());
    assert.equal((await stored()).remote_enrollment_token, '••••••••');

    // Untouched, the mask goes back and keeps the token; cleared, the token is removed.
    await save();
    assert.equal((await stored()).remote_enrollment_token, '••••••••');
    await page.fill('#set-enrollment-token', '');
    await save();
    assert.equal((await stored()).remote_enrollment_token || '', '');

    // Back to the start-up settings: no restart.
    await page.selectOption('#set-mode', 'embedded');
    await page.fill('#set-url', startUrl);
    await save();
    assert.equal(await page.textContent('#settings-note'), 'Saved');
    await context.close();
  });

  test('the sealed view shows placeholders; a whole-document seal shows no text', async () => {
    const {context, page, invocations} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await page.click('.nav-btn[data-page="docs"]');
    const openSealed = async (label) => {
      const card = page.locator('.doc-card', {has: page.locator('.doc-label', {hasText: label})});
      await card.locator('[data-act="more"]').click();
      await card.locator('[data-act="sealed-view"]').click();
      await page.waitForSelector('#viewer-modal:not(.hidden)');
    };
    await openSealed('Partial docx');
    assert.equal(await page.textContent('#viewer-title'), 'Partial docx · Locked to AI');
    assert.equal(await page.isHidden('#viewer-lease'), true);
    const chips = await page.$$eval(
        '#viewer-body .paper .atom-sealed',
        (all) => all.map((c) => ({text: c.textContent, title: c.title})));
    assert.equal(chips.length, 1);
    assert.equal(chips[0].title, 'Sealed semantic fragment');
    const body = await page.textContent('#viewer-body');
    assert.ok(!body.includes('secret-code-7'), body);
    assert.ok(body.includes('Alpha') && body.includes(chips[0].text), body);
    assert.equal(
        await page.textContent('#viewer-foot'),
        'Without the key, the file reveals ciphertext instead of the original.');
    // Nothing is guarded in the sealed view.
    await clearToast(page);
    await page.keyboard.press('Control+C');
    assert.equal(await page.isHidden('#toast'), true);
    const before = invocations.length;
    await page.click('#viewer-close');
    assert.equal(await page.isHidden('#viewer-modal'), true);
    await requestsSeen(page, invocations);
    assert.deepEqual(invocations.slice(before).filter((n) => n !== FENCE), []);

    await openSealed('Whole <pdf>');
    const wholeBody = await page.textContent('#viewer-body');
    assert.ok(!wholeBody.includes('Payroll') && !wholeBody.includes('Whole document'), wholeBody);
    await page.click('#viewer-close');
    await context.close();
  });

  test('the human view is refused without a native copy; the dialog stays closed', async () => {
    const {context, page} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await page.waitForFunction(() => typeof window.openHumanView === 'function');
    const expected =
        (await server.invoke('open_human_view', {document_id: whole.document_id})).error;
    assert.ok(expected);
    await page.evaluate(
        (d) => window.openHumanView(d).catch(() => {}),
        {document_id: whole.document_id, label: 'Whole <pdf>'});
    assert.deepEqual(await waitForToast(page, expected), {text: expected, error: true});
    assert.equal(await page.isHidden('#viewer-modal'), true);
    // The dialog's texts, from the blocks the command answers.
    const markup = await page.evaluate(() => window.renderBlocks([{
      segments: [
        {text: 'a<b ', sealed: false},
        {text: 'Kim', sealed: true, resolved: true, atom_type: 'PERSON', risk: 'HIGH', token: 'T1'},
      ]
    }]));
    assert.equal(
        markup,
        '<div class="paper"><p>a&lt;b <span class="atom-resolved" title="PERSON · HIGH · T1">' +
            'Kim</span></p></div>');
    await context.close();
  });
});
