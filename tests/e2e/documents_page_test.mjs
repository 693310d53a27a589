// The documents page in Chromium against the real commands and policy servers: the cards and
// their states, the menu, verification after tampering, restore, stop access, destruction with
// and without the phrase, and invitation codes (refused in embedded mode, made by the cloud,
// refused by it for a document whose access was stopped).
//   node documents_page_test.mjs <vantrope-invoke-server> <binary dir> <vantrope-cloud-server>
import assert from 'node:assert/strict';
import path from 'node:path';

import {after, answeredCount, before, clearToast, cloudUrl, count, describe, launchBrowser, openApp, sealDocument, settled, shot, startCloudServer, startInvokeServer, test, until, untilBrokerReady, waitForToast, watchCommands, writeSettings, writeTestDocx, writeTestPdf} from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

let sealedCount = 0;
async function sealSample(server, label, kind = 'pdf') {
  const source = path.join(process.env.HOME, `source-${++sealedCount}.${kind}`);
  if (kind === 'pdf')
    writeTestPdf(source, [label, 'Confidential figures 42']);
  else
    writeTestDocx(source, [label, 'Confidential figures 42']);
  return sealDocument(server, {path: source, label});
}

// What a card shows, by the document's label.
async function cards(page) {
  return page.$$eval('.doc-card', (all) => Object.fromEntries(all.map((card) => {
    const badge = card.querySelector('.state');
    const entries = [...card.querySelectorAll('.doc-menu button')];
    return [
      card.querySelector('.doc-label').textContent, {
        state: badge.title,
        badgeClass: badge.className,
        badge: badge.textContent,
        missingKey: !!card.querySelector('.tag.risk3'),
        meta: card.querySelector('.doc-meta').innerText.split('\n'),
        human: !card.querySelector('[data-act="human"]').disabled,
        menu: entries.map((b) => b.dataset.act + (b.disabled ? ' (disabled)' : '')),
      }
    ];
  })));
}

async function openMenu(page, label) {
  const card = page.locator('.doc-card', {has: page.locator('.doc-label', {hasText: label})});
  await card.locator('[data-act="more"]').click();
  return card;
}

// The list has been answered again since `before` answers (from listLoads) and drawn.
async function reloaded(page, invocations, before) {
  await settled(page, invocations, {name: 'list_documents', before});
}

// The list's answers so far, counted in the page (watchCommands).
const listLoads = (page) => answeredCount(page, 'list_documents');

// The invitation dialog's result line as the user reads it: shown or not, a refusal or not, and
// its text.
const inviteResult = (page) => page.$eval('#invite-result', (e) => ({
  shown: !e.classList.contains('hidden'),
  refused: e.classList.contains('refused'),
  text: e.textContent,
}));

describe('embedded mode', () => {
  let server;
  const docs = {};
  before(async () => {
    writeSettings({server_mode: 'embedded'});
    server = await startInvokeServer();
    await untilBrokerReady(server);
    for (const label of ['Tampered <one>', 'Revoked two', 'Destroyed three', 'Kept four']) {
      // The tampered one is a DOCX: its sealed part is a document whose text can be changed.
      docs[label] = await sealSample(server, label, label.startsWith('Tampered') ? 'docx' : 'pdf');
    }
  });
  after(() => server?.stop());

  test(
      'cards show label, state, scope, time and access, with the menu the state allows',
      async () => {
        const {context, page, problems} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
        await page.click('.nav-btn[data-page="docs"]');
        await page.waitForSelector('.doc-card');
        const shown = await cards(page);
        assert.deepEqual(Object.keys(shown).sort(), Object.keys(docs).sort());
        const kept = shown['Kept four'];
        assert.equal(kept.state, 'LOCKED');
        assert.equal(kept.badgeClass, 'state LOCKED');
        assert.equal(kept.badge, 'Locked to AI');
        assert.equal(kept.missingKey, false);
        assert.match(kept.meta[0], /^.*\.pdf · Whole document locked · .+$/);
        assert.equal(kept.meta[1], 'No access expiry · Unlimited opens');
        assert.equal(kept.human, true);
        assert.deepEqual(
            kept.menu, ['reveal', 'verify', 'sealed-view', 'unlock', 'revoke', 'destroy']);
        assert.deepEqual(problems, []);
        await context.close();
      });

  test(
      'one menu open at a time; the same button, a press elsewhere and Escape close it',
      async () => {
        const {context, page} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
        await page.click('.nav-btn[data-page="docs"]');
        await page.waitForSelector('.doc-card');
        const open = () => page.$$eval('.doc-menu:not(.hidden)', (m) => m.length);
        const expanded = () =>
            page.$$eval('[data-act="more"][aria-expanded="true"]', (m) => m.length);
        await openMenu(page, 'Kept four');
        assert.equal(await open(), 1);
        assert.equal(await expanded(), 1);
        await openMenu(page, 'Revoked two');
        assert.equal(await open(), 1);
        await openMenu(page, 'Revoked two');
        assert.equal(await open(), 0);
        assert.equal(await expanded(), 0);
        await openMenu(page, 'Kept four');
        await page.click('#page-docs h1');
        assert.equal(await open(), 0);
        await openMenu(page, 'Kept four');
        await page.keyboard.press('Escape');
        assert.equal(await open(), 0);
        await context.close();
      });

  test(
      'verification passes, and after tampering shows the reasons and the tampered state',
      async () => {
        const {context, page, invocations} =
            await openApp(browser, server.baseUrl, {locale: 'en-US'});
        await watchCommands(page);
        await page.click('.nav-btn[data-page="docs"]');
        await page.waitForSelector('.doc-card');
        const label = 'Tampered <one>';
        let loads = await listLoads(page);
        await (await openMenu(page, label)).locator('[data-act="verify"]').click();
        const ok = 'Integrity verified — document, sidecar and position binding match';
        assert.deepEqual(await waitForToast(page, ok), {text: ok, error: false});
        await reloaded(page, invocations, loads);

        // No control reaches the tamper command: the test calls it.
        const tamper = await server.invoke(
            'simulate_tamper', {document_id: docs[label].document_id, mode: 'document'});
        assert.equal(tamper.ok?.ok, true, JSON.stringify(tamper));
        loads = await listLoads(page);
        await clearToast(page);
        await (await openMenu(page, label)).locator('[data-act="verify"]').click();
        const shown = await waitForToast(page);
        assert.equal(shown.error, true);
        assert.match(shown.text, /^Integrity mismatch \(TAMPERED\): .+/);
        await reloaded(page, invocations, loads);
        const card = (await cards(page))[label];
        assert.equal(card.state, 'TAMPERED');
        assert.equal(card.badge, 'Tampering detected');
        assert.equal(card.human, false);
        assert.ok(card.menu.includes('unlock'));
        await context.close();
      });

  test('restore is refused by the embedded server; stop access revokes at once', async () => {
    const {context, page, invocations} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await watchCommands(page);
    await page.click('.nav-btn[data-page="docs"]');
    await page.waitForSelector('.doc-card');
    const direct =
        await server.invoke('unlock_document', {document_id: docs['Kept four'].document_id});
    assert.equal(typeof direct.error, 'string');
    let loads = await listLoads(page);
    const sent = count(invocations, 'list_documents');
    await (await openMenu(page, 'Kept four')).locator('[data-act="unlock"]').click();
    assert.deepEqual(await waitForToast(page, direct.error), {text: direct.error, error: true});
    // The refusal is answered and the page has done all it does on it: no reload.
    await settled(page, invocations, {name: 'unlock_document'});
    assert.equal(await listLoads(page), loads);
    assert.equal(count(invocations, 'list_documents'), sent);

    loads = await listLoads(page);
    await (await openMenu(page, 'Revoked two')).locator('[data-act="revoke"]').click();
    const revoked = 'Administrator revoked all new permits';
    assert.deepEqual(await waitForToast(page, revoked), {text: revoked, error: false});
    await reloaded(page, invocations, loads);
    const card = (await cards(page))['Revoked two'];
    assert.equal(card.state, 'REVOKED');
    assert.equal(card.badge, 'Access stopped');
    assert.equal(card.human, false);
    assert.ok(card.menu.includes('revoke (disabled)'));
    await context.close();
  });

  test('destruction is refused without the phrase and done with it', async () => {
    const {context, page, invocations} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await watchCommands(page);
    await page.click('.nav-btn[data-page="docs"]');
    await page.waitForSelector('.doc-card');
    const label = 'Destroyed three';
    await (await openMenu(page, label)).locator('[data-act="destroy"]').click();
    await page.waitForSelector('#destroy-modal:not(.hidden)');
    assert.equal(await page.inputValue('#destroy-confirm'), '');
    await shot(page, 'docs-destroy-dialog-en');

    // typed, what the command receives
    const wrong = [['destroy permanently', 'destroy permanently'], ['', '']];
    for (const [typed, sent] of wrong) {
      const request = page.waitForRequest(
          (r) => r.url().endsWith('/invoke') &&
              JSON.parse(r.postData()).name === 'destroy_policy_key');
      await page.fill('#destroy-confirm', typed);
      await clearToast(page);
      await page.click('#destroy-go');
      assert.equal(JSON.parse((await request).postData()).args.confirmation, sent);
      const shown = await waitForToast(page);
      assert.equal(shown.error, true);
      assert.match(shown.text, /영구 폐기/);
      assert.ok(await page.$eval('#destroy-modal', (e) => !e.classList.contains('hidden')));
      assert.equal(await page.inputValue('#destroy-confirm'), typed);
    }

    const loads = await listLoads(page);
    const request = page.waitForRequest(
        (r) =>
            r.url().endsWith('/invoke') && JSON.parse(r.postData()).name === 'destroy_policy_key');
    await page.fill('#destroy-confirm', '  DESTROY PERMANENTLY ');
    await clearToast(page);
    await page.click('#destroy-go');
    assert.equal(JSON.parse((await request).postData()).args.confirmation, '영구 폐기');
    const done = await waitForToast(page);
    assert.equal(done.error, false);
    assert.match(
        done.text,
        /^(Server key share permanently destroyed|Awaiting multi-party approval — \d+\/\d+)$/);
    assert.ok(await page.$eval('#destroy-modal', (e) => e.classList.contains('hidden')));
    await reloaded(page, invocations, loads);
    if (done.text === 'Server key share permanently destroyed') {
      const card = (await cards(page))[label];
      assert.equal(card.state, 'DESTROYED_KEY');
      assert.equal(card.badge, 'Permanently unreadable');
      assert.equal(card.human, false);
      assert.ok(card.menu.includes('revoke (disabled)'));
    }
    await shot(page, 'docs-states-en');
    // A change of language reloads the list, which is drawn in the new language.
    const relisted = await listLoads(page);
    await page.selectOption('#language-select', 'ko');
    await reloaded(page, invocations, relisted);
    assert.notEqual(await page.textContent('.doc-card .state'), 'Locked to AI');
    await shot(page, 'docs-states-ko');
    await context.close();
  });

  test(
      'the invitation dialog sends its fields as numbers; in embedded mode it shows the error',
      async () => {
        const {context, page} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
        await page.click('.nav-btn[data-page="docs"]');
        await page.waitForSelector('.doc-card');
        const card =
            page.locator('.doc-card', {has: page.locator('.doc-label', {hasText: 'Kept four'})});
        await card.locator('[data-act="invite"]').click();
        await page.waitForSelector('#invite-modal:not(.hidden)');
        assert.equal(
            await page.textContent('#invite-title'), 'Set the recipient\'s access · Kept four');
        const sentFor = async () => {
          const request = page.waitForRequest(
              (r) => r.url().endsWith('/invoke') &&
                  JSON.parse(r.postData()).name === 'create_device_invitation');
          await clearToast(page);
          await page.click('#invite-create');
          return JSON.parse((await request).postData()).args;
        };
        const id = docs['Kept four'].document_id;
        assert.deepEqual(await sentFor(), {
          document_id: id,
          max_uses: 1,
          code_expires_hours: 24,
          access_duration_hours: 0,
          max_views: 0
        });
        const direct = await server.invoke('create_device_invitation', {
          document_id: id,
          max_uses: 1,
          code_expires_hours: 24,
          access_duration_hours: 0,
          max_views: 0
        });
        assert.equal(typeof direct.error, 'string');
        assert.deepEqual(await waitForToast(page, direct.error), {text: direct.error, error: true});
        assert.deepEqual(
            await inviteResult(page), {shown: true, refused: true, text: direct.error});

        // max uses typed, what is sent, whether the argument reader refuses it
        const typed = [['', 0, false], ['500', 500, false], ['1.5', 1.5, true], ['-1', -1, true]];
        for (const [text, sent, badArgument] of typed) {
          await page.fill('#invite-max-uses', text);
          assert.equal((await sentFor()).max_uses, sent, text);
          const shown = await waitForToast(page);
          assert.equal(shown.error, true);
          if (badArgument)
            assert.match(
                shown.text, /^invalid args `max_uses` for command `create_device_invitation`: /);
          assert.deepEqual(await inviteResult(page), {shown: true, refused: true, text: shown.text});
        }
        await page.click('#invite-cancel');
        assert.ok(await page.$eval('#invite-modal', (e) => e.classList.contains('hidden')));
        // Opened again, the dialog starts without the last refusal.
        await card.locator('[data-act="invite"]').click();
        await page.waitForSelector('#invite-modal:not(.hidden)');
        assert.deepEqual(await inviteResult(page), {shown: false, refused: false, text: ''});
        await context.close();
      });
});

describe('remote mode', () => {
  let cloud;
  let server;
  let sealed;
  before(async () => {
    cloud = await startCloudServer(path.join(process.env.HOME, 'cloud'));
    writeSettings({server_mode: 'remote', remote_base_url: cloudUrl()});
    server = await startInvokeServer();
    await untilBrokerReady(server);
    sealed = await sealSample(server, 'Cloud five');
  });
  after(async () => {
    await server?.stop();
    await cloud?.stop();
  });

  test(
      'an invitation code with each limit, shown and copied with the landing address', async () => {
        const {context, page, problems} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
        await page.click('.nav-btn[data-page="docs"]');
        const card =
            page.locator('.doc-card', {has: page.locator('.doc-label', {hasText: 'Cloud five'})});
        await card.locator('[data-act="invite"]').click();
        // A refused press first: the code that follows takes the refusal's place.
        await page.fill('#invite-max-uses', '1.5');
        await clearToast(page);
        await page.click('#invite-create');
        const refused = await waitForToast(page);
        assert.deepEqual(await inviteResult(page), {shown: true, refused: true, text: refused.text});
        // max uses, code hours, access hours, max views
        const limits =
            [['1', '24', '0', '0'], ['3', '1', '24', '5'], ['100', '720', '8760', '10000']];
        for (const [uses, codeHours, accessHours, views] of limits) {
          await page.fill('#invite-max-uses', uses);
          await page.selectOption('#invite-code-hours', codeHours);
          await page.selectOption('#invite-access-hours', accessHours);
          await page.fill('#invite-max-views', views);
          await page.evaluate(() => navigator.clipboard.writeText(''));
          await clearToast(page);
          await page.click('#invite-create');
          const copied = 'Copied the invitation code and Vantrope install link';
          assert.deepEqual(await waitForToast(page, copied), {text: copied, error: false});
          const line = await page.textContent('#invite-result > div');
          assert.equal((await inviteResult(page)).refused, false);
          const [code, , url] = line.split(' · ');
          assert.match(code, /^[0-9A-Z]{4}(-[0-9A-Z]{4})+$/);
          assert.match(line, / · Expires: .+ · https?:\/\/\S+$/);
          assert.equal(
              await page.evaluate(() => navigator.clipboard.readText()), code + '\n' + url);
          assert.ok(await page.$('#invite-email'));
        }
        await shot(page, 'docs-invite-dialog-en');
        assert.deepEqual(problems, []);
        await context.close();
        assert.ok(sealed.document_id.startsWith('doc_'));
      });

  test(
      'a document whose access was stopped gets no code: the dialog shows the server\'s refusal ' +
          'in place of a code and keeps its button',
      async () => {
        const stopped = await sealSample(server, 'Cloud stopped');
        await server.invoke('revoke_document', {document_id: stopped.document_id});
        const {context, page, problems} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
        await page.click('.nav-btn[data-page="docs"]');
        const card = page.locator(
            '.doc-card', {has: page.locator('.doc-label', {hasText: 'Cloud stopped'})});
        await card.locator('[data-act="invite"]').click();
        await page.waitForSelector('#invite-modal:not(.hidden)');
        await page.evaluate(() => navigator.clipboard.writeText('untouched'));
        await clearToast(page);
        await page.click('#invite-create');
        const refusal = '관리자가 철회한 문서입니다(REVOKED).';
        assert.deepEqual(await waitForToast(page, refusal), {text: refusal, error: true});
        assert.deepEqual(
            await page.evaluate(
                () => ({
                  open: !document.getElementById('invite-modal').classList.contains('hidden'),
                  button: !document.getElementById('invite-create').disabled,
                  email: !!document.getElementById('invite-email'),
                })),
            {open: true, button: true, email: false});
        assert.deepEqual(await inviteResult(page), {shown: true, refused: true, text: refusal});
        await shot(page, 'docs-invite-refused-en');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'untouched');
        assert.deepEqual(problems, []);
        await context.close();
      });

  test(
      'the invitation result at the narrowest window, in four languages: the e-mail button ' +
          'on its own row below the code, its label on one line',
      async () => {
        for (const locale of ['en-US', 'ko-KR', 'es-ES', 'pt-BR']) {
          const {context, page, problems} = await openApp(
              browser, server.baseUrl, {locale, viewport: {width: 1000, height: 760}});
          await page.click('.nav-btn[data-page="docs"]');
          const card =
              page.locator('.doc-card', {has: page.locator('.doc-label', {hasText: 'Cloud five'})});
          await card.locator('[data-act="invite"]').click();
          await page.click('#invite-create');
          await page.waitForSelector('#invite-result:not(.hidden) #invite-email');
          const layout = await page.evaluate(() => {
            const result = document.getElementById('invite-result');
            const button = document.getElementById('invite-email');
            const code = result.firstElementChild.getBoundingClientRect();
            const box = button.getBoundingClientRect();
            const label = document.createRange();
            label.selectNodeContents(button);
            const modal = button.closest('.modal').getBoundingClientRect();
            return {
              text: button.textContent,
              expected: window.I18N.t('dynamic.emailSend'),
              below: box.top >= code.bottom,
              lines: new Set([...label.getClientRects()].map((r) => Math.round(r.top))).size,
              whole: button.scrollWidth <= button.clientWidth,
              inside: box.left >= modal.left && box.right <= modal.right,
            };
          });
          assert.equal(layout.text, layout.expected, locale);
          assert.deepEqual(
              {below: layout.below, lines: layout.lines, whole: layout.whole, inside: layout.inside},
              {below: true, lines: 1, whole: true, inside: true}, locale);
          await shot(page, 'docs-invite-result-' + locale.slice(0, 2) + '-1000');
          assert.deepEqual(problems, [], locale);
          await context.close();
        }
      });
});
