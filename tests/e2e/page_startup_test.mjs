// The page's start-up flow against the real start-up: the broker ready at once, a broker that
// comes up while the page waits, one that never does, and a start-up package that opens the
// activation dialog instead.
//   node page_startup_test.mjs <vantrope-invoke-server> <binary dir> <vantrope-cloud-server>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {FENCE, after, before, clearToast, cloudUrl, count, describe, launchBrowser, openApp, requestsSeen, sealDocument, startCloudServer, startInvokeServer, test, until, waitForToast, writeSettings, writeTestPdf} from './harness.mjs';

const READY = 'Ready to protect a document';
let browser;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function untilBrokerReady(server) {
  await until('the broker ready', async () => !(await server.invoke('bootstrap_info')).error, 90000);
}

describe('start-up flow', () => {
  test('with the broker ready, one bootstrap_info and the ready toast', async () => {
    writeSettings({server_mode: 'embedded'});
    const server = await startInvokeServer();
    try {
      await untilBrokerReady(server);
      const {context, page, invocations, problems} =
          await openApp(browser, server.baseUrl, {locale: 'en-US'});
      assert.deepEqual(await waitForToast(page, READY), {text: READY, error: false});
      // The flow ends with the toast: a further try would already have been sent.
      await requestsSeen(page, invocations);
      assert.deepEqual(
          invocations.filter((n) => n !== 'get_settings' && n !== FENCE),
          ['get_startup_package', 'bootstrap_info']);
      assert.ok(await page.$eval('#activation-modal', (e) => e.classList.contains('hidden')));
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await server.stop();
    }
  });

  test('the page waits for a broker that comes up late, showing nothing per try', async () => {
    // Remote mode at the built-in cloud address, where nothing listens yet: the broker's start-up
    // task keeps probing the server's health.
    writeSettings({server_mode: 'remote', remote_base_url: cloudUrl()});
    const server = await startInvokeServer();
    let cloud;
    try {
      const {context, page, invocations} =
          await openApp(browser, server.baseUrl, {locale: 'en-US'});
      await page.waitForFunction(() => true);
      await until('four tries', () => count(invocations, 'bootstrap_info') >= 4);
      assert.ok(await page.$eval('#toast', (e) => e.classList.contains('hidden')));
      cloud = await startCloudServer(path.join(process.env.HOME, 'cloud'));
      assert.deepEqual(await waitForToast(page, READY, 20000), {text: READY, error: false});
      assert.deepEqual(await page.$$eval('.page.active', (s) => s.map((e) => e.id)), ['page-seal']);
      assert.equal(await page.textContent('#current-page-title'), 'Seal document');
      const tries = count(invocations, 'bootstrap_info');
      assert.ok(tries > 4 && tries <= 50, String(tries));
      await context.close();
    } finally {
      await server.stop();
      await cloud?.stop();
    }
  });

  test(
      'a broker that never comes up: 50 tries about 200 ms apart, then the failure toast',
      async () => {
        writeSettings({server_mode: 'remote', remote_base_url: cloudUrl()});
        const server = await startInvokeServer();
        try {
          // The page's timers on a clock the test can run ahead; it runs on its own meanwhile.
          const {context, page, invocations} =
              await openApp(browser, server.baseUrl, {locale: 'en-US', clock: true});
          const started = Date.now();
          const failed = 'Broker initialization failed. Restart the app.';
          assert.deepEqual(await waitForToast(page, failed, 40000), {text: failed, error: true});
          assert.equal(count(invocations, 'bootstrap_info'), 50);
          assert.ok(Date.now() - started >= 50 * 200, 'tries 200 ms apart');
          // Past the time of several more tries: none is made.
          await page.clock.runFor(2000);
          await requestsSeen(page, invocations);
          assert.equal(count(invocations, 'bootstrap_info'), 50);
          await context.close();
        } finally {
          await server.stop();
        }
      });

  test(
      'a start-up package opens the activation dialog and the broker is not waited for',
      async () => {
        // A package sealed on this machine in embedded mode.
        writeSettings({server_mode: 'embedded'});
        const sealing = await startInvokeServer();
        let packagePath;
        try {
          await untilBrokerReady(sealing);
          const source = path.join(process.env.HOME, 'plan.pdf');
          writeTestPdf(source, ['Q3 plan', 'Budget 1,200']);
          packagePath = (await sealDocument(sealing, {path: source, label: 'Q3 <plan> & "budget"'}))
                            .package_path;
        } finally {
          await sealing.stop();
        }
        assert.ok(fs.existsSync(packagePath));

        const server = await startInvokeServer({args: [packagePath]});
        try {
          const {context, page, invocations, problems} =
              await openApp(browser, server.baseUrl, {locale: 'en-US'});
          await page.waitForSelector('#activation-modal:not(.hidden)');
          assert.equal(
              await page.textContent('#activation-title'),
              'Open a received document · Q3 <plan> & "budget"');
          const fileLine = await page.textContent('#activation-file');
          assert.match(fileLine, /^plan\.pdf · doc_[0-9a-f]+$/);
          assert.equal(await page.textContent('#activation-app'), 'the Vantrope secure viewer');
          assert.equal(await page.getAttribute('#activation-code', 'type'), 'password');
          assert.equal(
              await page.getAttribute('#activation-code', 'autocomplete'), 'one-time-code');
          await page.waitForFunction(() => document.activeElement.id === 'activation-code');
          // The flow ends with the dialog: waiting for the broker would have begun at once.
          await requestsSeen(page, invocations);
          assert.equal(count(invocations, 'bootstrap_info'), 0);

          // A wrong code: the command's own text in the error toast; the dialog keeps the code.
          await page.fill('#activation-code', '  WRONG-CODE  ');
          await clearToast(page);
          await page.press('#activation-code', 'Enter');
          const shown = await waitForToast(page);
          assert.equal(shown.error, true);
          assert.ok(shown.text.length > 0);
          assert.equal(await page.inputValue('#activation-code'), '  WRONG-CODE  ');
          assert.ok(await page.$eval('#activation-modal', (e) => !e.classList.contains('hidden')));
          assert.equal(await page.$eval('#activation-open', (e) => e.disabled), false);

          await page.click('#activation-cancel');
          assert.ok(await page.$eval('#activation-modal', (e) => e.classList.contains('hidden')));
          assert.equal(await page.evaluate(() => activationTarget), null);
          assert.deepEqual(problems, []);
          await context.close();
        } finally {
          await server.stop();
        }
      });
});
