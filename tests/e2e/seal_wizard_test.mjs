// The seal wizard in Chromium against the real commands: a PDF and a DOCX sealed from start to
// end in embedded mode (no invitation code) and against the cloud server (with one), the checks
// that refuse a document, and a cancelled dialog.
//   node seal_wizard_test.mjs <vantrope-invoke-server> <binary dir> <vantrope-cloud-server>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {after, answeredCount, before, clearToast, cloudUrl, count, describe, launchBrowser, openApp, requestsSeen, settled, shot, startCloudServer, startInvokeServer, test, until, untilBrokerReady, waitForToast, watchCommands, watchToasts, writeSettings, writeTestDocx, writeTestPdf} from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const work = () => {
  const folder = path.join(process.env.HOME, 'documents');
  fs.mkdirSync(folder, {recursive: true});
  return folder;
};

// The card as the user sees it: its heading, the lines and the buttons present.
async function resultCard(page) {
  return page.$eval(
      '#seal-result',
      (card) => ({
        shown: !card.classList.contains('hidden'),
        heading: card.querySelector('h2').textContent,
        code: card.querySelector('#result-code')?.textContent ?? null,
        buttons: [...card.querySelectorAll('button')].map((b) => b.id),
        warnLines: [...card.querySelectorAll('.warn-line')].map((e) => e.textContent),
        kv: [...card.querySelectorAll('.kv .k')].map(
            (k) => [k.textContent, k.nextElementSibling.textContent]),
        notices: [...card.querySelectorAll('.warning-box')].map((e) => e.textContent),
      }));
}

describe('embedded mode', () => {
  let server;
  before(async () => {
    writeSettings({server_mode: 'embedded'});
    server = await startInvokeServer();
    await untilBrokerReady(server);
  });
  after(() => server?.stop());

  test('a PDF sealed through every step, without an invitation code', async () => {
    const {context, page, invocations, problems} =
        await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await waitForToast(page, 'Ready to protect a document');
    assert.ok(await page.$eval('#seal-step3', (e) => e.classList.contains('hidden')));
    assert.ok(await page.$eval('#lock-summary', (e) => e.classList.contains('hidden')));
    await shot(page, 'wizard-1-start-en');

    const samplePath = path.join(work(), 'Supply contract.pdf');
    writeTestPdf(samplePath, ['Supply contract', 'Price 1,000 per unit']);
    await server.setDialog('document', samplePath);
    await page.click('#btn-pick');
    await page.waitForSelector('#seal-step3:not(.hidden)');
    assert.equal(await page.textContent('#picked-path'), samplePath);
    const fileName = 'Supply contract.pdf';
    assert.equal(await page.textContent('#seal-target'), fileName);
    assert.deepEqual(
        await waitForToast(page, `${fileName} — just set the recipient terms`),
        {text: `${fileName} — just set the recipient terms`, error: false});
    assert.ok(await page.$eval('#lock-summary', (e) => !e.classList.contains('hidden')));
    // The starting values of the terms.
    assert.deepEqual(
        [
          await page.inputValue('#share-access'), await page.inputValue('#share-views'),
          await page.inputValue('#share-devices')
        ],
        ['72', '0', '1']);
    assert.equal(await page.isChecked('#policy-capture-guard'), false);
    await page.fill('#policy-label', 'Supply <contract> & "terms"');
    await page.selectOption('#share-access', '24');
    await page.selectOption('#share-views', '3');
    await page.selectOption('#share-devices', '2');
    await page.check('#policy-capture-guard');
    await shot(page, 'wizard-2-terms-en');

    // The seal is held at the network until the button has been seen disabled, so that the
    // check does not race the seal's end on a busy machine.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let seen;
    const sealRequest = new Promise((resolve) => { seen = resolve; });
    const isInvoke = (url) => url.pathname.endsWith('/invoke');
    await page.route(isInvoke, async (route) => {
      const body = JSON.parse(route.request().postData());
      if (body.name === 'seal_document') {
        seen(body.args);
        await held;
      }
      await route.continue();
    });
    await page.click('#btn-seal');
    const sent = await sealRequest;
    assert.deepEqual(sent, {
      path: samplePath,
      selections: [],
      policy: {
        human_view_allowed: true,
        ai_allowed: false,
        post_ai_state: 'LOCKED',
        capture_guard: true
      },
      label: 'Supply <contract> & "terms"',
      mode: 'full',
      share: {access_hours: 24, max_views: 3, max_devices: 2, code_hours: 168},
    });
    assert.equal(await page.$eval('#btn-seal', (b) => b.disabled), true);
    release();
    await page.unroute(isInvoke, {behavior: 'wait'});
    await page.waitForSelector('#seal-result:not(.hidden)', {timeout: 60000});
    await waitForToast(page, 'Sealed file created');
    assert.equal(await page.$eval('#btn-seal', (b) => b.disabled), false);
    const card = await resultCard(page);
    assert.equal(card.heading, 'Seal complete — Locked to AI');
    assert.equal(card.code, null);
    assert.deepEqual(card.buttons, ['goto-docs']);
    assert.equal(card.warnLines.length, 1);
    assert.match(
        card.warnLines[0],
        /^⚠ No invitation code was created — you can create one from Documents › Invite\.( — .+)?$/);
    assert.deepEqual(card.kv.map(([k]) => k), ['File to send', 'Document ID', 'Integrity ID']);
    assert.match(card.kv[0][1], /OPEN-WITH-VANTROPE__.*\.vxseal$/);
    assert.ok(fs.existsSync(card.kv[0][1]));
    assert.match(card.kv[1][1], /^doc_/);
    assert.match(card.kv[2][1], /^[0-9a-f]{32}…$/);
    assert.ok(card.notices.some((n) => n.startsWith('✓')));
    await shot(page, 'wizard-3-result-embedded-en');

    await page.click('#goto-docs');
    assert.equal(await page.textContent('#current-page-title'), 'Documents');
    await page.waitForSelector('.doc-card');
    await requestsSeen(page, invocations);
    assert.equal(count(invocations, 'list_documents'), 1);
    // The new document's card: its label, state, scope and the owner's access.
    const sealedCard = page.locator(
        '.doc-card', {has: page.locator('.doc-label', {hasText: 'Supply <contract> & "terms"'})});
    assert.equal(await sealedCard.locator('.state').getAttribute('title'), 'LOCKED');
    assert.equal(await sealedCard.locator('.state').textContent(), 'Locked to AI');
    const meta = (await sealedCard.locator('.doc-meta').innerText()).split('\n');
    assert.match(meta[0], /^Supply contract\.pdf · Whole document locked · .+$/);
    assert.equal(meta[1], 'No access expiry · Unlimited opens');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a DOCX is converted and sealed; its label defaults when left empty', async () => {
    const {context, page} = await openApp(browser, server.baseUrl, {locale: 'ko-KR'});
    const docx = path.join(work(), '계약서.docx');
    writeTestDocx(docx, ['공급 계약서', '단가 1,000원', 'Contact: kim@example.com']);
    await server.setDialog('document', docx);
    await page.click('#btn-pick');
    await page.waitForSelector('#seal-step3:not(.hidden)');
    assert.ok((await page.textContent('#picked-path')).endsWith('.docx'));
    const sealRequest = page.waitForRequest(
        (r) => r.url().endsWith('/invoke') && JSON.parse(r.postData()).name === 'seal_document');
    await page.click('#btn-seal');
    assert.equal(JSON.parse((await sealRequest).postData()).args.label, null);
    await page.waitForSelector('#seal-result:not(.hidden)', {timeout: 180000});
    const card = await resultCard(page);
    assert.equal(card.heading, '봉인 완료 — AI에는 잠겨 있어요');
    assert.match(card.kv[0][1], /\.vxseal$/);
    await shot(page, 'wizard-3-result-docx-ko');
    // Its card carries the label the seal gave it: "문서 " and eight characters of the id.
    const id = card.kv[1][1];
    await page.click('#goto-docs');
    const docCard = page.locator(
        '.doc-card', {has: page.locator('.doc-label', {hasText: '문서 ' + id.slice(4, 12)})});
    await docCard.waitFor();
    assert.equal(await docCard.locator('.state').textContent(), 'AI에는 잠겨 있어요');
    const meta = (await docCard.locator('.doc-meta').innerText()).split('\n');
    assert.match(meta[0], /^계약서\.docx · 문서 전체 잠금 · .+$/);
    assert.equal(meta[1], '열람 기한 없음 · 열람 횟수 무제한');
    await context.close();
  });

  test(
      'a new document starts with an empty label; a second seal and a refused document keep it',
      async () => {
        const {context, page, problems, invocations} =
            await openApp(browser, server.baseUrl, {locale: 'en-US'});
        await waitForToast(page, 'Ready to protect a document');
        await watchCommands(page);
        await watchToasts(page);
        const sealRequests = [];
        page.on('request', (r) => {
          if (!r.url().endsWith('/invoke')) return;
          const body = JSON.parse(r.postData());
          if (body.name === 'seal_document') sealRequests.push(body.args);
        });
        const pick = async (file) => {
          await server.setDialog('document', file);
          await page.click('#btn-pick');
        };
        // A seal ends with its own answer handled, not at a toast: the seal before showed the
        // same text, which may still be on screen.
        const seal = async () => {
          const seals = sealRequests.length;
          const answered = await answeredCount(page, 'seal_document');
          await page.evaluate(() => { window.__toasts = []; });
          await page.click('#btn-seal');
          await settled(page, invocations, {name: 'seal_document', before: answered});
          assert.ok(
              await page.evaluate(() => window.__toasts.includes('Sealed file created')),
              'the seal\'s toast');
          assert.equal(sealRequests.length, seals + 1);
          return sealRequests[seals];
        };
        const first = path.join(work(), 'spec.pdf');
        const second = path.join(work(), 'sample.pdf');
        writeTestPdf(first, ['Spec']);
        writeTestPdf(second, ['Sample']);

        await pick(first);
        await waitForToast(page, 'spec.pdf — just set the recipient terms');
        await page.fill('#policy-label', 'Spec PDF');
        assert.equal((await seal()).label, 'Spec PDF');
        // The same document sealed again keeps every value shown.
        assert.equal(await page.inputValue('#policy-label'), 'Spec PDF');
        assert.equal((await seal()).label, 'Spec PDF');
        // A document the check refuses is no new document.
        const missing = path.join(work(), 'gone.pdf');
        const refusal = (await server.invoke('analyze_document', {path: missing})).error;
        await pick(missing);
        await waitForToast(page, refusal);
        assert.equal(await page.inputValue('#policy-label'), 'Spec PDF');

        await pick(second);
        await waitForToast(page, 'sample.pdf — just set the recipient terms');
        assert.equal(await page.inputValue('#policy-label'), '');
        await page.fill('#policy-label', 'Sample DOCX');
        const sent = await seal();
        assert.deepEqual([sent.path, sent.label], [second, 'Sample DOCX']);
        await page.click('#goto-docs');
        await page.locator('.doc-card .doc-label', {hasText: 'Sample DOCX'}).waitFor();
        const labels = await page.$$eval('.doc-label', (all) => all.map((l) => l.textContent));
        assert.ok(labels.includes('Sample DOCX') && labels.includes('Spec PDF'), labels.join());
        assert.ok(labels.every((l) => !l.includes('Spec PDFSample')), labels.join());
        assert.deepEqual(problems, []);
        await context.close();
      });

  // Documents the check refuses: the name, its bytes (null: no file), the page shows the
  // command's own text.
  const refused = [
    ['empty.docx', ''],
    ['notes.txt', 'plain text'],
    ['missing.pdf', null],
    ['received.vxseal', 'PK'],
    ['NOEXTENSION', 'text'],
  ];
  test(
      'a document the check refuses shows the command text and leaves the earlier document',
      async () => {
        const {context, page, invocations} =
            await openApp(browser, server.baseUrl, {locale: 'en-US'});
        await waitForToast(page, 'Ready to protect a document');
        const good = path.join(work(), 'good.pdf');
        writeTestPdf(good, ['good']);
        await server.setDialog('document', good);
        await page.click('#btn-pick');
        await waitForToast(page, 'good.pdf — just set the recipient terms');

        // Two refusals can read alike: each step waits for a toast shown after its own pick.
        await watchToasts(page);
        for (const [name, bytes] of refused) {
          const file = path.join(work(), name);
          if (bytes !== null) fs.writeFileSync(file, bytes);
          const direct = await server.invoke('analyze_document', {path: file});
          assert.equal(typeof direct.error, 'string', name);
          await server.setDialog('document', file);
          await page.evaluate(() => { window.__toasts = []; });
          await page.click('#btn-pick');
          await until(name + ': its refusal shown', () => page.evaluate(
              (text) => window.__toasts.includes(text), direct.error));
          assert.deepEqual(
              await waitForToast(page, direct.error), {text: direct.error, error: true}, name);
          assert.equal(await page.textContent('#picked-path'), file);
          assert.equal(await page.textContent('#seal-target'), 'good.pdf');
          assert.ok(await page.$eval('#seal-step3', (e) => !e.classList.contains('hidden')));
        }
        // A cancelled dialog changes nothing and checks nothing.
        const checks = count(invocations, 'analyze_document');
        await watchCommands(page);
        await server.setDialog('document', null);
        await page.click('#btn-pick');
        await settled(page, invocations, {name: 'pick_file'});
        assert.equal(count(invocations, 'analyze_document'), checks);
        assert.equal(await page.textContent('#seal-target'), 'good.pdf');
        await context.close();
      });

  test('the sample buttons: the sample toast and its check, or the command text', async () => {
    const {context, page} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await waitForToast(page, 'Ready to protect a document');
    // button, kind
    const samples = [
      ['#btn-sample', 'docx'],
      ['#btn-sample-pdf', 'pdf'],
    ];
    for (const [button, kind] of samples) {
      const sent = (r) =>
          r.url().endsWith('/invoke') && JSON.parse(r.postData()).name === 'create_sample';
      const request = page.waitForRequest(sent);
      const response = page.waitForResponse((r) => sent(r.request()));
      await page.click(button);
      assert.deepEqual(JSON.parse((await request).postData()).args, {kind});
      // This step's own answer: the sample the page was given, not the one of the step before,
      // whose file the page still shows until it has handled this answer.
      const answer = await (await response).json();
      if (answer.error) {
        assert.deepEqual(await waitForToast(page, answer.error), {text: answer.error, error: true});
        continue;
      }
      const file = path.basename(answer.ok);
      assert.ok(file.endsWith('.' + kind), file);
      await page.waitForFunction(
          ([sample, name]) => document.getElementById('picked-path').textContent === sample &&
              document.getElementById('seal-target').textContent === name,
          [answer.ok, file]);
      await waitForToast(page, `${file} — just set the recipient terms`);
    }
    await context.close();
  });

  test('the terms line for each choice of window, views and devices', async () => {
    const {context, page} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    // hours, views, devices, line
    const lines = [
      [72, 0, 1, '72h window · No limit · 1 device(s)'],
      [0, 0, 3, 'No limit · No limit · 3 device(s)'],
      [24, 5, 2, '24h window · 5 views · 2 device(s)'],
      [168, 1, 1, '168h window · 1 views · 1 device(s)'],
    ];
    for (const [hours, views, devices, line] of lines) {
      assert.equal(
          await page.evaluate((a) => shareTermsLabel(...a), [hours, views, devices]), line);
    }
    await context.close();
  });
});

describe('remote mode', () => {
  let cloud;
  let server;
  before(async () => {
    cloud = await startCloudServer(path.join(process.env.HOME, 'cloud'));
    writeSettings({server_mode: 'remote', remote_base_url: cloudUrl()});
    server = await startInvokeServer();
    await untilBrokerReady(server);
  });
  after(async () => {
    await server?.stop();
    await cloud?.stop();
  });

  test('the seal answers an invitation code, which is shown and copied at once', async () => {
    const {context, page, problems} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await waitForToast(page, 'Ready to protect a document');
    const source = path.join(work(), 'minutes.pdf');
    writeTestPdf(source, ['Board minutes']);
    await server.setDialog('document', source);
    await page.click('#btn-pick');
    await page.waitForSelector('#seal-step3:not(.hidden)');
    await page.fill('#policy-label', 'Board minutes');
    await page.click('#btn-seal');
    await page.waitForSelector('#seal-result:not(.hidden)', {timeout: 60000});
    assert.deepEqual(
        await waitForToast(page, 'Invitation code copied'),
        {text: 'Invitation code copied', error: false});
    const card = await resultCard(page);
    assert.match(card.code, /^[0-9A-Z]{4}(-[0-9A-Z]{4})+$/);
    assert.deepEqual(
        card.buttons, ['btn-copy-code', 'btn-email-send', 'btn-open-folder', 'goto-docs']);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), card.code);
    assert.equal(
        await page.textContent('#seal-result .invite-code-label .hint'),
        '72h window · No limit · 1 device(s)');
    assert.ok(card.notices.some((n) => n.startsWith('①②')));
    await shot(page, 'wizard-3-result-code-en');
    await page.evaluate(() => navigator.clipboard.writeText(''));
    // The seal's own copy showed the same text: the press's toast is one shown after it.
    await clearToast(page);
    await page.click('#btn-copy-code');
    await waitForToast(page, 'Invitation code copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), card.code);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test(
      'the invitation e-mail carries the code, terms and landing address in the page language',
      async () => {
        const {context, page} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
        const body = await page.evaluate(() => tr('email.body', {
                                           label: 'L',
                                           code: 'C',
                                           openUrl: RECIPIENT_OPEN_URL,
                                           expires: tr('invite.unlimited'),
                                           terms: 'T',
                                         }));
        assert.equal(body.split('\n').length, 12);
        assert.match(body, /^I'm sending you the protected document 'L'\.\n\nHow to open/);
        assert.match(body, /1\. Install Vantrope — https:\/\/[^/]+\/open\n/);
        assert.match(body, /Code expires: No expiry\n/);
        await context.close();
      });

  // The recipient opens the package in Vantrope on a Linux desktop: the mail says so, in the
  // lines that name the platform, and sends nobody to another system.
  test('the invitation e-mail names the Linux desktop, in four languages', async () => {
    const platformLines = {
      en: [
        'How to open (Linux desktop only):',
        '- This document opens only on an approved person\'s Linux desktop. It cannot be ' +
            'opened on phones or tablets.',
      ],
      ko: [
        '여는 방법 (Linux 데스크톱 전용):',
        '- 이 문서는 승인된 사람의 Linux 데스크톱에서만 열립니다. 스마트폰·태블릿에서는 열 수 ' +
            '없습니다.',
      ],
      es: [
        'Cómo abrirlo (solo escritorio Linux):',
        '- Este documento solo se abre en el escritorio Linux de una persona aprobada. No se ' +
            'puede abrir en teléfonos ni tabletas.',
      ],
      pt: [
        'Como abrir (somente desktop Linux):',
        '- Este documento só abre no desktop Linux de uma pessoa aprovada. Não abre em ' +
            'celulares nem tablets.',
      ],
    };
    const {context, page, problems} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    for (const [locale, [howTo, onlyOn]] of Object.entries(platformLines)) {
      const lines = await page.evaluate((code) => {
        I18N.setLocale(code, false);
        return tr('email.body', {label: 'L', code: 'C', openUrl: 'U', expires: 'E', terms: 'T'})
            .split('\n');
      }, locale);
      assert.equal(lines.length, 12, locale);
      assert.equal(lines[2], howTo, locale);
      assert.equal(lines[10], onlyOn, locale);
      assert.ok(lines.every((line) => !line.includes('Windows')), locale + ': ' + lines);
      // The steps and the terms around them are the same texts as before.
      assert.match(lines[3], /^1\. .*Vantrope.* — U$/, locale);
      assert.ok(lines[5].endsWith('C') && lines[7].endsWith('T') && lines[8].endsWith('E'), locale);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });
});
