// The page at the smallest window, 1000×660, in the four languages, against the real commands
// and the cloud policy server: what a user reads there is whole and in sight. The invitation's
// result in the dialog's view, the secure viewer's title beside its tools, dialog heads whose
// buttons keep one line, the workspace field's placeholder, audit details broken only where
// words allow, the page count of one page and state words as the translation table gives them.
// Pictures of each step go to $VANTROPE_E2E_SHOTS.
//   node small_window_test.mjs <vantrope-invoke-server> <binary dir> <vantrope-cloud-server>
import assert from 'node:assert/strict';
import path from 'node:path';

import {SEAL_POLICY, after, before, cloudUrl, describe, launchBrowser, openApp, sealDocument, shot, startCloudServer, startInvokeServer, test, until, untilBrokerReady, waitForToast, writePagedPdf, writeSettings, writeTestDocx, writeTestPdf} from './harness.mjs';

const VIEWPORT = {width: 1000, height: 660};
const LOCALES = ['ko-KR', 'en-US', 'es-ES', 'pt-BR'];

let browser;
let cloud;
let server;
const GUARDED = 'Capture guard report';
const SINGLE = 'Single page memo';
const TAMPERED = 'Tampered ledger';
const INVITED = 'Supplier price list for the second half of 2026';

before(async () => {
  browser = await launchBrowser();
  cloud = await startCloudServer(path.join(process.env.HOME, 'cloud'));
  writeSettings({server_mode: 'remote', remote_base_url: cloudUrl()});
  server = await startInvokeServer();
  await untilBrokerReady(server);
  const paged = path.join(process.env.HOME, 'paged.pdf');
  writePagedPdf(paged, [['Quarterly overview'], ['Second page']]);
  await sealDocument(server, {path: paged, label: GUARDED, policy: {...SEAL_POLICY, capture_guard: true}});
  for (const label of [SINGLE, TAMPERED, INVITED]) {
    // The tampered one is a DOCX: its sealed part is a document whose text can be changed.
    const kind = label === TAMPERED ? 'docx' : 'pdf';
    const source = path.join(process.env.HOME, label.split(' ')[0] + '.' + kind);
    if (kind === 'pdf')
      writeTestPdf(source, [label]);
    else
      writeTestDocx(source, [label]);
    const sealed = await sealDocument(server, {path: source, label});
    if (label === TAMPERED) {
      const id = sealed.document_id;
      const tamper = await server.invoke('simulate_tamper', {document_id: id, mode: 'document'});
      assert.equal(tamper.ok?.ok, true, JSON.stringify(tamper));
      const verified = await server.invoke('verify_integrity', {document_id: id});
      assert.equal(verified.ok?.ok, false, JSON.stringify(verified));
    }
  }
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await cloud?.stop();
});

async function openPage(locale) {
  const opened = await openApp(browser, server.baseUrl, {locale, viewport: VIEWPORT});
  await waitForToast(opened.page);
  return opened;
}

const card = (page, label) =>
  page.locator('.doc-card', {has: page.locator('.doc-label', {hasText: label})});

describe('the smallest window in four languages', () => {
  test('the invitation result comes into the dialog\'s view; the head keeps its button whole',
       async () => {
         for (const locale of LOCALES) {
           const {context, page, problems} = await openPage(locale);
           await page.click('.nav-btn[data-page="docs"]');
           await card(page, INVITED).locator('[data-act="invite"]').click();
           await page.waitForSelector('#invite-modal:not(.hidden)');
           const head = await page.evaluate(() => {
             const count = (el) => {
               const range = document.createRange();
               range.selectNodeContents(el);
               return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
             };
             const title = document.getElementById('invite-title');
             const close = document.getElementById('invite-close');
             return {
               titleLines: count(title),
               closeLines: count(close),
               closeWhole: close.scrollWidth <= close.clientWidth,
               text: close.textContent,
             };
           });
           // The label makes the title wrap: the button beside it keeps its one line.
           assert.ok(head.titleLines > 1, locale + ' ' + JSON.stringify(head));
           assert.deepEqual([head.closeLines, head.closeWhole], [1, true], locale + ' ' + head.text);
           await page.click('#invite-create');
           await page.waitForSelector('#invite-result:not(.hidden) #invite-email');
           // The code's line and the e-mail button stand whole inside the body's view once its
           // scroll is done.
           await until(locale + ': the result in view', () => page.evaluate(() => {
             const body = document.querySelector('#invite-modal .modal-body').getBoundingClientRect();
             const inside = (el) => {
               const box = el.getBoundingClientRect();
               return box.top >= body.top && box.bottom <= body.bottom;
             };
             const result = document.getElementById('invite-result');
             return inside(result.firstElementChild) && inside(document.getElementById('invite-email'));
           }));
           await shot(page, 'small-invite-' + locale.slice(0, 2));
           await page.click('#invite-close');
           assert.deepEqual(problems, [], locale);
           await context.close();
         }
       });

  test('a toast, of one line or of several, leaves the invitation dialog\'s buttons to a click',
       async () => {
         // Where a click at the centre of each of the dialog's buttons lands, and whether the
         // shown toast stands wholly below the dialog.
         const clickable = (page) => page.evaluate(() => {
           const toast = document.getElementById('toast');
           const modal = document.querySelector('#invite-modal .modal').getBoundingClientRect();
           const missed = ['invite-close', 'invite-cancel', 'invite-create'].filter((id) => {
             const button = document.getElementById(id);
             const box = button.getBoundingClientRect();
             const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
             return !button.contains(hit);
           });
           return {
             shown: !toast.classList.contains('hidden'),
             below: toast.getBoundingClientRect().top >= modal.bottom,
             missed,
           };
         });
         for (const locale of LOCALES) {
           const {context, page, problems} = await openPage(locale);
           await page.click('.nav-btn[data-page="docs"]');
           await card(page, INVITED).locator('[data-act="invite"]').click();
           await page.waitForSelector('#invite-modal:not(.hidden)');
           await page.click('#invite-create');
           const copied = await page.evaluate(() => I18N.t('dynamic.inviteCreated'));
           await waitForToast(page, copied);
           assert.deepEqual(
               await clickable(page), {shown: true, below: true, missed: []}, locale + ' one line');
           await shot(page, 'small-invite-toast-' + locale.slice(0, 2));

           // The longest of the page's messages, on two lines or more at this width.
           const lines = await page.evaluate(() => {
             toast(I18N.t('dynamic.sendBoth'), true);
             const range = document.createRange();
             range.selectNodeContents(document.getElementById('toast'));
             return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
           });
           assert.ok(lines >= 2, locale + ': ' + lines + ' lines');
           assert.deepEqual(
               await clickable(page), {shown: true, below: true, missed: []}, locale + ' lines');
           await shot(page, 'small-invite-long-toast-' + locale.slice(0, 2));
           await page.click('#invite-cancel');
           await page.waitForSelector('#invite-modal', {state: 'hidden'});
           assert.deepEqual(problems, [], locale);
           await context.close();
         }
       });

  test('the secure viewer keeps the title readable beside the capture badge; one page is one',
       async () => {
         for (const locale of LOCALES) {
           const {context, page} = await openPage(locale);
           await page.click('.nav-btn[data-page="docs"]');
           await card(page, GUARDED).locator('[data-act="human"]').click();
           await page.waitForSelector('#secure-viewer:not(.hidden)');
           await page.waitForFunction(() => document.getElementById('sv-lease').textContent !== '');
           const bar = await page.evaluate(() => {
             const id = document.querySelector('.sv-id');
             const title = document.getElementById('sv-title');
             const range = document.createRange();
             range.selectNodeContents(title);
             return {
               guard: document.getElementById('sv-guard').className,
               column: id.getBoundingClientRect().width,
               title: range.getBoundingClientRect().width,
               tools: document.querySelector('.sv-tools').getBoundingClientRect().right,
               bar: document.querySelector('.sv-bar').getBoundingClientRect().right,
             };
           });
           assert.equal(bar.guard, 'sv-guard warn', locale);
           assert.ok(bar.title <= bar.column, locale + ': the title is cut ' + JSON.stringify(bar));
           assert.ok(bar.tools <= bar.bar, locale + ': the tools leave the bar ' + JSON.stringify(bar));
           await shot(page, 'small-viewer-' + locale.slice(0, 2));
           await page.click('#sv-close');
           await waitForToast(page);

           await card(page, SINGLE).locator('[data-act="human"]').click();
           await page.waitForSelector('#secure-viewer:not(.hidden)');
           const one = await page.textContent('#sv-pages');
           const expected = await page.evaluate(() => I18N.t('viewer.pageCountOne', {count: 1}));
           assert.equal(one, expected, locale);
           assert.equal(one, {ko: '1페이지', en: '1 page', es: '1 página', pt: '1 página'}[locale.slice(0, 2)]);
           await page.click('#sv-close');
           await waitForToast(page);
           await context.close();
         }
       });

  test('state badges show the table\'s words, TAMPERED too', async () => {
    // language, badge of the tampered document, badge of a locked one
    const badges = {
      ko: ['변조가 감지됐어요', 'AI에는 잠겨 있어요'],
      en: ['Tampering detected', 'Locked to AI'],
      es: ['Manipulación detectada', 'Bloqueado para IA'],
      pt: ['Adulteração detectada', 'Bloqueado para IA'],
    };
    for (const locale of LOCALES) {
      const {context, page} = await openPage(locale);
      await page.click('.nav-btn[data-page="docs"]');
      await card(page, TAMPERED).waitFor();
      const shown = [
        await card(page, TAMPERED).locator('.state').textContent(),
        await card(page, SINGLE).locator('.state').textContent(),
      ];
      assert.deepEqual(shown, badges[locale.slice(0, 2)], locale);
      assert.equal(await card(page, TAMPERED).locator('.state').getAttribute('title'), 'TAMPERED');
      await shot(page, 'small-docs-' + locale.slice(0, 2));
      await context.close();
    }
  });

  test('audit details break only between words, unless one word is wider than its cell',
       async () => {
         for (const locale of LOCALES) {
           const {context, page} = await openPage(locale);
           await page.click('.nav-btn[data-page="audit"]');
           await page.waitForSelector('#audit-list .audit-row');
           const broken = await page.$$eval('#audit-list .audit-row .detail', (cells) => {
             const found = [];
             for (const cell of cells) {
               const text = cell.firstChild;
               if (!text) continue;
               for (const word of text.data.matchAll(/\S+/g)) {
                 const range = document.createRange();
                 range.setStart(text, word.index);
                 range.setEnd(text, word.index + word[0].length);
                 const rects = [...range.getClientRects()].filter((r) => r.width > 0);
                 const lines = new Set(rects.map((r) => Math.round(r.top))).size;
                 const width = rects.reduce((sum, r) => sum + r.width, 0);
                 if (lines > 1 && width <= cell.clientWidth) found.push(word[0]);
               }
             }
             return found;
           });
           assert.deepEqual(broken, [], locale);
           await shot(page, 'small-audit-' + locale.slice(0, 2));
           await context.close();
         }
       });

  test('the workspace field shows its whole placeholder', async () => {
    for (const locale of LOCALES) {
      const {context, page} = await openPage(locale);
      await page.click('.nav-btn[data-page="system"]');
      const field = await page.$eval('#workspace-join-token', (el) => {
        el.scrollIntoView({block: 'center', behavior: 'instant'});
        const style = getComputedStyle(el);
        const context2d = document.createElement('canvas').getContext('2d');
        context2d.font = style.font;
        const button = document.getElementById('btn-workspace-join');
        const card = el.closest('.card').getBoundingClientRect();
        return {
          placeholder: el.placeholder,
          text: context2d.measureText(el.placeholder).width,
          room: el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
          button: button.scrollWidth <= button.clientWidth &&
              button.getBoundingClientRect().right <= card.right,
        };
      });
      // Within a pixel: the box's width is a whole number, the text's is not.
      assert.ok(field.text <= field.room + 1, locale + ' ' + JSON.stringify(field));
      assert.equal(field.button, true, locale + ': the button beside it');
      await shot(page, 'small-system-' + locale.slice(0, 2));
      await context.close();
    }
  });
});
