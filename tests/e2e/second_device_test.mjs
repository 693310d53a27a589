// A document sent to a second device in Chromium, in remote mode against the real cloud server:
// the sender seals a PDF in the wizard and gets the invitation code, the recipient opens the
// received package from the documents page with that code and reads it in the secure viewer,
// the sender stops access, and the recipient's next try is refused; and a fresh device, started
// with the package on its command line, registering itself with the code.
//   node second_device_test.mjs <vantrope-invoke-server> <binary dir> <vantrope-cloud-server>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {REQUEST_TIMEOUT_MS, after, before, clearToast, cloudUrl, describe, launchBrowser, openApp, sealDocument, shot, startCloudServer, startInvokeServer, test, untilBrokerReady, waitForToast, watchToasts, writeTestPdf} from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A device of its own on this machine: its home, data folder and settings. Both devices share
// the test's keyring: the sender's entry for a document is named by its id, and the recipient
// writes none (a whole-document package carries its local key share in its sidecar).
async function startDevice(name, {
  settings = {
    server_mode: 'remote',
    remote_base_url: cloudUrl()
  },
  args = []
} = {}) {
  const home = path.join(process.env.HOME, 'devices', name);
  const data = path.join(home, '.local', 'share');
  fs.mkdirSync(path.join(data, 'Vantrope'), {recursive: true, mode: 0o700});
  fs.writeFileSync(path.join(data, 'Vantrope', 'config.json'), JSON.stringify(settings));
  const server = await startInvokeServer({
    args,
    env: {
      HOME: home,
      XDG_DATA_HOME: data,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      COMPUTERNAME: name
    }
  });
  if (args.length === 0) await untilBrokerReady(server);
  server.home = home;
  server.data = path.join(data, 'Vantrope');
  return server;
}

// The http form of the page-image scheme, answered by the invoke server's page-image route.
async function routePageImages(context, server) {
  await context.route('http://sealview.localhost/**', async (route) => {
    const url = new URL(route.request().url());
    const response = await fetch(
        server.baseUrl + '/sealview' + url.pathname + url.search,
        {signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS)});
    await route.fulfill({
      status: response.status,
      headers: Object.fromEntries(response.headers),
      body: Buffer.from(await response.arrayBuffer()),
    });
  });
}

const docCard = (page, label) =>
    page.locator('.doc-card', {has: page.locator('.doc-label', {hasText: label})});

// Opens the received package from the documents page: the package dialog answers `file`.
async function openReceived(server, page, file) {
  await page.click('.nav-btn[data-page="docs"]');
  await server.setDialog('package', file);
  await page.click('#btn-import-doc');
  await page.waitForSelector('#activation-modal:not(.hidden)');
}

describe('a document sent to a second device', () => {
  let cloud;
  let sender;
  let recipient;
  before(async () => {
    cloud = await startCloudServer(path.join(process.env.HOME, 'cloud'));
    sender = await startDevice('desk-sender');
    recipient = await startDevice('desk-recipient');
  });
  after(async () => {
    await sender?.stop();
    await recipient?.stop();
    await cloud?.stop();
  });

  test('sealed, received with the code, read, stopped, refused', async () => {
    const label = 'Merger terms';
    // 1. The sender seals a PDF and gets the invitation code.
    const a = await openApp(browser, sender.baseUrl, {locale: 'en-US'});
    await waitForToast(a.page, 'Ready to protect a document');
    const source = path.join(sender.home, 'merger.pdf');
    writeTestPdf(source, ['Merger terms', 'Closing on the first of May']);
    await sender.setDialog('document', source);
    await a.page.click('#btn-pick');
    await a.page.waitForSelector('#seal-step3:not(.hidden)');
    await a.page.fill('#policy-label', label);
    await a.page.click('#btn-seal');
    await a.page.waitForSelector('#seal-result:not(.hidden)', {timeout: 60000});
    const code = await a.page.textContent('#result-code');
    assert.match(code, /^[0-9A-Z]{4}(-[0-9A-Z]{4})+$/);
    const sent = await a.page.$eval(
        '#seal-result',
        (card) => [...card.querySelectorAll('.kv .k')].map(
            (k) => [k.textContent, k.nextElementSibling.textContent]));
    const packagePath = Object.fromEntries(sent)['File to send'];
    const documentId = Object.fromEntries(sent)['Document ID'];
    assert.match(packagePath, /\.vxseal$/);

    // The package reaches the recipient as a file of its own.
    const received = path.join(recipient.home, 'Downloads', path.basename(packagePath));
    fs.mkdirSync(path.dirname(received), {recursive: true});
    fs.copyFileSync(packagePath, received);

    // 2. The recipient opens it from the documents page; a wrong code keeps the dialog open.
    const b = await openApp(browser, recipient.baseUrl, {locale: 'en-US'});
    await routePageImages(b.context, recipient);
    await watchToasts(b.page);
    await openReceived(recipient, b.page, received);
    assert.equal(
        await b.page.textContent('#activation-title'), 'Open a received document · ' + label);
    assert.equal(await b.page.textContent('#activation-file'), 'merger.pdf · ' + documentId);
    await b.page.fill('#activation-code', 'ZZZZ-ZZZZ-ZZZZ');
    await clearToast(b.page);
    await b.page.click('#activation-open');
    const wrong = await waitForToast(b.page);
    assert.deepEqual(wrong, {text: '유효하지 않은 초대 코드입니다', error: true});
    assert.equal(await b.page.isVisible('#activation-modal'), true);
    assert.equal(await b.page.inputValue('#activation-code'), 'ZZZZ-ZZZZ-ZZZZ');
    await b.page.fill('#activation-code', '  ' + code + '  ');
    await shot(b.page, 'second-device-activation-en');
    await clearToast(b.page);
    const activated = b.page.waitForResponse(
        (r) => r.url().endsWith('/invoke') &&
            JSON.parse(r.request().postData()).name === 'activate_sealed_package');
    await b.page.click('#activation-open');
    const activation = await (await activated).json();
    assert.equal(JSON.parse((await activated).request().postData()).args.invitation_code, code);
    // Registered with the cloud server at its start, the device only claims the document.
    assert.deepEqual(
        activation.ok,
        {document_id: documentId, label, new_device: false, ok: true, ready_to_open: true});
    await b.page.waitForSelector('#secure-viewer:not(.hidden)', {timeout: 30000})
        .catch(async (e) => {
          throw new Error(e.message + '\ntoast: ' + (await b.page.textContent('#toast')));
        });
    assert.equal(await b.page.isHidden('#activation-modal'), true);
    assert.equal(await b.page.textContent('#sv-title'), label);
    assert.equal(await b.page.textContent('#sv-pages'), '1 page');
    await b.page.waitForFunction(() => {
      const img = document.querySelector('#sv-scroll .sv-page[data-page="0"] img');
      return img && img.complete && img.naturalWidth > 0;
    }, null, {timeout: 30000});
    await waitForToast(b.page, 'Verified. It is open in the secure viewer.');
    await shot(b.page, 'second-device-viewer-en');
    // The package is kept under the recipient's own data folder, and its registry lists it.
    const kept = path.join(recipient.data, 'packages', documentId, 'document.vxseal');
    assert.deepEqual(fs.readFileSync(kept), fs.readFileSync(packagePath));
    await b.page.click('#sv-close');
    await b.page.waitForSelector('#secure-viewer', {state: 'hidden'});
    // Its documents page lists the received document, open to read.
    await b.page.click('.nav-btn[data-page="docs"]');
    const receivedCard = docCard(b.page, label);
    await receivedCard.waitFor();
    assert.equal(await receivedCard.locator('[data-act="human"]').isDisabled(), false);
    assert.notEqual(await receivedCard.locator('.state').getAttribute('title'), 'REVOKED');

    // 3. The sender stops access from the document's card menu.
    await a.page.click('.nav-btn[data-page="docs"]');
    const card = docCard(a.page, label);
    await card.locator('[data-act="more"]').click();
    await clearToast(a.page);
    await card.locator('[data-act="revoke"]').click();
    assert.deepEqual(
        await waitForToast(a.page, 'Administrator revoked all new permits'),
        {text: 'Administrator revoked all new permits', error: false});
    await a.page.waitForFunction(
        (l) => [...document.querySelectorAll('.doc-card')]
                   .find((c) => c.querySelector('.doc-label').textContent === l)
                   ?.querySelector('.state')
                   .title === 'REVOKED',
        label);

    // 4. The recipient's next try, in Korean, is refused.
    await b.context.close();
    const k = await openApp(browser, recipient.baseUrl, {locale: 'ko-KR'});
    await routePageImages(k.context, recipient);
    await k.page.click('.nav-btn[data-page="docs"]');
    const revokedCard = docCard(k.page, label);
    await k.page.waitForFunction(
        (l) => [...document.querySelectorAll('.doc-card')]
                   .find((c) => c.querySelector('.doc-label').textContent === l)
                   ?.querySelector('.state')
                   .title === 'REVOKED',
        label);
    assert.equal(await revokedCard.locator('[data-act="human"]').isDisabled(), true);
    assert.equal(await k.page.$$eval('.doc-card', (cards) => cards.length), 1);
    // Opened once more, from the copy it keeps: the activation goes through, the view is refused.
    await openReceived(recipient, k.page, kept);
    await k.page.fill('#activation-code', code);
    await clearToast(k.page);
    await k.page.click('#activation-open');
    const refused = await waitForToast(k.page);
    assert.equal(refused.error, true);
    assert.equal(refused.text, '관리자가 철회한 문서입니다(REVOKED).');
    assert.equal(await k.page.isHidden('#secure-viewer'), true);
    assert.equal(await k.page.isHidden('#activation-modal'), true);
    // The second activation keeps the one registry entry.
    await k.page.waitForFunction(() => document.querySelectorAll('.doc-card').length === 1);
    assert.equal(await revokedCard.locator('.state').getAttribute('title'), 'REVOKED');
    assert.deepEqual(fs.readFileSync(kept), fs.readFileSync(packagePath));
    await shot(k.page, 'second-device-refused-ko');

    // The audit page shows the revocation of the document.
    await k.page.click('.nav-btn[data-page="audit"]');
    await k.page.waitForSelector('#audit-list .audit-row');
    const rows = await k.page.$$eval(
        '#audit-list .audit-row',
        (all) => all.map((r) => ({
                           event: r.querySelector('.ev').textContent,
                           danger: r.querySelector('.ev').classList.contains('danger'),
                           detail: r.querySelector('.detail').textContent
                         })));
    const about = rows.filter((r) => r.detail.startsWith(documentId + ' ')).map((r) => r.event);
    // Newest first: the stop, then the recipient's view, its lease and its claim.
    assert.deepEqual(about.slice(0, 5), [
      'revoked', 'human_view_closed', 'human_view_opened', 'lease_issued_human', 'document_claimed'
    ]);
    assert.equal(rows.find((r) => r.event === 'revoked').danger, true);
    // Off Windows the native page-image form fails in this browser before the http form answers.
    assert.deepEqual(b.problems.filter((p) => !p.includes('ERR_UNKNOWN_URL_SCHEME')), []);
    assert.deepEqual(k.problems, []);
    assert.deepEqual(a.problems, []);
    await a.context.close();
    await k.context.close();
  });

  test('a fresh device started with the package registers itself with the code', async () => {
    const source = path.join(sender.home, 'memo.pdf');
    writeTestPdf(source, ['Board memo']);
    const sealed = await sealDocument(sender, {path: source, label: 'Board memo'});
    const code = sealed.invitation.enrollment_token;
    const received = path.join(process.env.HOME, 'incoming', path.basename(sealed.package_path));
    fs.mkdirSync(path.dirname(received), {recursive: true});
    fs.copyFileSync(sealed.package_path, received);
    // Embedded settings and a package to open: no server is started, the broker waits for the
    // activation, which registers the device with the cloud server.
    const fresh =
        await startDevice('desk-fresh', {settings: {server_mode: 'embedded'}, args: [received]});
    try {
      const {context, page, problems} = await openApp(browser, fresh.baseUrl, {locale: 'en-US'});
      await routePageImages(context, fresh);
      await page.waitForSelector('#activation-modal:not(.hidden)');
      assert.equal(
          await page.textContent('#activation-title'), 'Open a received document · Board memo');
      // Without a code the device cannot register.
      await clearToast(page);
      await page.click('#activation-open');
      assert.deepEqual(
          await waitForToast(page),
          {text: '이 장치를 등록하려면 수신한 초대 코드를 입력하세요', error: true});
      assert.equal(await page.isVisible('#activation-modal'), true);
      await page.fill('#activation-code', code);
      const activated = page.waitForResponse(
          (r) => r.url().endsWith('/invoke') &&
              JSON.parse(r.request().postData()).name === 'activate_sealed_package');
      await page.click('#activation-open');
      assert.equal((await (await activated).json()).ok.new_device, true);
      await page.waitForSelector('#secure-viewer:not(.hidden)', {timeout: 30000});
      assert.equal(await page.textContent('#sv-title'), 'Board memo');
      await page.waitForFunction(() => {
        const img = document.querySelector('#sv-scroll .sv-page[data-page="0"] img');
        return img && img.complete && img.naturalWidth > 0;
      }, null, {timeout: 30000});
      await page.click('#sv-close');
      // Its settings now name the cloud server.
      const settings = JSON.parse(fs.readFileSync(path.join(fresh.data, 'config.json'), 'utf8'));
      assert.equal(settings.server_mode, 'remote');
      assert.equal(settings.remote_base_url, cloudUrl());
      assert.equal((await fresh.invoke('get_startup_package')).ok, null);
      assert.deepEqual(problems.filter((p) => !p.includes('ERR_UNKNOWN_URL_SCHEME')), []);
      await context.close();
    } finally {
      await fresh.stop();
    }
  });
});
