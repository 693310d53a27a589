// The secure viewer in Chromium against the real commands and page renderer: pages loaded from
// the page-image route in the URL form the user agent picks, search rectangles on the right page,
// the close with its counters and the server's session ended, and the lease countdown.
//   node secure_viewer_test.mjs <vantrope-invoke-server> <binary dir> <vantrope-cloud-server>
import assert from 'node:assert/strict';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {count, launchBrowser, openApp, sealDocument, shot, startInvokeServer, untilBrokerReady, waitForToast, watchToasts, writePagedPdf, writeSettings} from './harness.mjs';

const WINDOWS_UA =
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36';

// The http form of the page-image scheme is answered by the invoke server's page-image route;
// every request of it is recorded.
async function routePageImages(context, server) {
  const requested = [];
  await context.route('http://sealview.localhost/**', async (route) => {
    const url = new URL(route.request().url());
    requested.push(route.request().url());
    const response = await fetch(server.baseUrl + '/sealview' + url.pathname + url.search);
    await route.fulfill({
      status: response.status,
      headers: Object.fromEntries(response.headers),
      body: Buffer.from(await response.arrayBuffer()),
    });
  });
  return requested;
}


async function openFromCard(page, label) {
  await page.click('.nav-btn[data-page="docs"]');
  const card = page.locator('.doc-card', {has: page.locator('.doc-label', {hasText: label})});
  await card.locator('[data-act="human"]').click();
  await page.waitForSelector('#secure-viewer:not(.hidden)', {timeout: 10000}).catch(async (e) => {
    throw new Error(e.message + '\ntoast: ' + (await page.textContent('#toast')));
  });
}

const loadedPage = (page, index) => page.waitForFunction((i) => {
  const img = document.querySelector(`#sv-scroll .sv-page[data-page="${i}"] img`);
  return img && img.complete && img.naturalWidth > 0;
}, index, {timeout: 30000});

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('secure viewer', () => {
  let server;
  before(async () => {
    writeSettings({server_mode: 'embedded'});
    server = await startInvokeServer();
    await untilBrokerReady(server);
    const source = path.join(process.env.HOME, 'paged.pdf');
    writePagedPdf(source, [
      ['Quarterly overview', 'Nothing to find here'],
      ['Second page text', 'More ordinary words'],
      ['Third page', 'The zebra clause applies'],
    ]);
    await sealDocument(server, {path: source, label: 'Paged <report>'});
  });
  after(() => server?.stop());

  test(
      'pages load in the native form first, then the http form; search, hits and close',
      async () => {
        const {context, page, problems, invocations} =
            await openApp(browser, server.baseUrl, {locale: 'en-US'});
        const requested = await routePageImages(context, server);
        await watchToasts(page);
        await openFromCard(page, 'Paged <report>');
        assert.equal(await page.textContent('#sv-title'), 'Paged <report>');
        assert.equal(await page.textContent('#sv-pages'), '3 pages');
        assert.notEqual(await page.textContent('#sv-mark'), '');
        assert.equal(await page.isHidden('#sv-guard'), true);
        assert.equal(await page.$$eval('#sv-scroll .sv-page', (s) => s.length), 3);
        await loadedPage(page, 0);
        const first = await page.$eval(
            '#sv-scroll .sv-page[data-page="0"]',
            (slot) => ({
              alt: slot.querySelector('img').alt,
              draggable: slot.querySelector('img').draggable,
              badge: slot.querySelector('.sv-page-num').textContent,
              src: slot.querySelector('img').src,
            }));
        assert.equal(first.alt, 'page 1');
        assert.equal(first.draggable, false);
        assert.equal(first.badge, '1 / 3');
        // Not Windows: the native form failed in this browser and the http form answered.
        const width = await page.evaluate(
            () => Math.round(Math.min(
                2200,
                Math.max(
                    320,
                    Math.min(1000, document.getElementById('sv-scroll').clientWidth * 0.94) *
                        (window.devicePixelRatio || 1)))));
        assert.match(
            first.src, new RegExp('^http://sealview\\.localhost/[^/]+/0\\?w=' + width + '$'));
        const token = new URL(first.src).pathname.split('/')[1];
        assert.ok(requested.every((u) => u.startsWith('http://sealview.localhost/' + token + '/')));

        // Paging to the end loads the last page.
        await page.$eval('#sv-scroll', (el) => el.scrollTo(0, el.scrollHeight));
        await loadedPage(page, 2);
        await shot(page, 'secure-viewer-en');

        await page.fill('#sv-query', 'zebra');
        await page.click('#sv-find');
        await page.waitForSelector('.sv-hit.current');
        assert.equal(await page.textContent('#sv-search-count'), '1/1');
        const hits = await page.$$eval('.sv-hit', (all) => all.map((h) => {
          const slot = h.closest('.sv-page');
          const img = slot.querySelector('img').getBoundingClientRect();
          const box = h.getBoundingClientRect();
          return {
            page: slot.dataset.page,
            hit: h.dataset.hit,
            inside: box.left >= img.left && box.right <= img.right && box.top >= img.top &&
                box.bottom <= img.bottom,
            upperHalf: box.top < img.top + img.height / 2,
          };
        }));
        assert.deepEqual(hits, [{page: '2', hit: '0', inside: true, upperHalf: true}]);
        await shot(page, 'secure-viewer-hit-en');

        // With hits, Enter steps on (from the only hit back to it) and calls nothing.
        const before = count(invocations, 'search_secure_view');
        await page.press('#sv-query', 'Enter');
        assert.equal(await page.textContent('#sv-search-count'), '1/1');
        assert.equal(count(invocations, 'search_secure_view'), before);
        await page.fill('#sv-query', 'absent words');
        await page.click('#sv-find');
        await page.waitForFunction(
            () => document.getElementById('sv-search-count').textContent === 'none');
        assert.equal(await page.$$eval('.sv-hit', (h) => h.length), 0);

        // Spaces only: cleared without a command.
        const searches = count(invocations, 'search_secure_view');
        await page.fill('#sv-query', '   ');
        await page.click('#sv-find');
        assert.equal(await page.textContent('#sv-search-count'), '');
        assert.equal(count(invocations, 'search_secure_view'), searches);

        // Zoom rebuilds the slots and requests the pages again, wider.
        await page.click('#sv-zoom-in');
        await page.$eval('#sv-scroll', (el) => el.scrollTo(0, 0));
        await loadedPage(page, 0);
        const zoomed = await page.$eval('#sv-scroll .sv-page[data-page="0"] img', (i) => i.src);
        assert.equal(
            new URL(zoomed).searchParams.get('w'),
            String(Math.min(2200, Math.round(width * 1.25))));

        await page.click('#sv-close');
        assert.equal(await page.isHidden('#secure-viewer'), true);
        assert.equal(await page.$$eval('#sv-scroll > *', (s) => s.length), 0);
        await page.waitForFunction(
            () => document.getElementById('toast').textContent.startsWith('View closed'));
        const closed = await waitForToast(page);
        assert.match(closed.text, /^View closed — [1-3] of 3 pages, 2 searches$/);
        assert.equal(closed.error, false);
        assert.equal(count(invocations, 'close_secure_view'), 1);
        // The session is gone at the server: its pages and its search are refused.
        const image = await fetch(server.baseUrl + '/sealview/' + token + '/0?w=400');
        assert.equal(image.status, 403);
        const search =
            await server.invoke('search_secure_view', {view_token: token, query: 'zebra'});
        assert.ok(search.error, JSON.stringify(search));
        // The native form is no scheme of this browser: each page failed there first.
        const unknown = problems.filter((p) => p.includes('ERR_UNKNOWN_URL_SCHEME'));
        assert.ok(unknown.length >= 3);
        assert.deepEqual(problems.filter((p) => !unknown.includes(p)), []);
        await context.close();
      });

  test('a Windows user agent asks for the http form first', async () => {
    const context = await browser.newContext({userAgent: WINDOWS_UA, locale: 'en-US'});
    const {page} = await openApp(browser, server.baseUrl, {context});
    const requested = await routePageImages(context, server);
    await openFromCard(page, 'Paged <report>');
    await loadedPage(page, 0);
    const src = await page.$eval('#sv-scroll .sv-page[data-page="0"] img', (i) => i.src);
    assert.equal(requested[0], src);
    await page.click('#sv-close');
    await waitForToast(page);
    await context.close();
  });

  test(
      'keys: Escape leaves the search box first, then closes; copy blocked outside the box',
      async () => {
        const {context, page, invocations} =
            await openApp(browser, server.baseUrl, {locale: 'en-US'});
        await routePageImages(context, server);
        await openFromCard(page, 'Paged <report>');
        await page.click('#sv-scroll');
        await page.keyboard.press('Control+C');
        assert.deepEqual(
            await waitForToast(page),
            {text: 'Saving, copying and printing are not allowed for this document', error: true});
        await page.focus('#sv-query');
        await page.keyboard.press('Escape');
        assert.equal(await page.isHidden('#secure-viewer'), false);
        assert.equal(await page.evaluate(() => document.activeElement.id), '');
        await page.keyboard.press('Escape');
        assert.equal(await page.isHidden('#secure-viewer'), true);
        await waitForToast(page, undefined);
        while (count(invocations, 'close_secure_view') < 1) await page.waitForTimeout(50);
        // The developer-tool keys are suppressed with no view open; the others are left alone.
        const prevented = await page.evaluate(() => ['F12', 'I', 'c', 'plain c'].map((name) => {
          const key = name === 'plain c' ? 'c' : name;
          const event = new KeyboardEvent('keydown', {
            key,
            ctrlKey: key !== 'F12',
            shiftKey: key !== 'F12' && name !== 'plain c',
            cancelable: true
          });
          document.dispatchEvent(event);
          return event.defaultPrevented;
        }));
        assert.deepEqual(prevented, [true, true, true, false]);
        await context.close();
      });

  test('the countdown reaches the lease end and the viewer closes itself', async () => {
    const {context, page, invocations} =
        await openApp(browser, server.baseUrl, {locale: 'en-US', clock: true});
    await routePageImages(context, server);
    await watchToasts(page);
    await openFromCard(page, 'Paged <report>');
    await page.clock.runFor(600);
    const lease = () =>
        page.$eval('#sv-lease', (b) => ({text: b.textContent, warn: b.classList.contains('warn')}));
    const start = await lease();
    assert.match(start.text, /^[45]:[0-5]\d$/);
    assert.equal(start.warn, false);
    // Near the minute mark: plain above 60 s, warned from 60 s on.
    await page.clock.runFor(239000);
    const late = await lease();
    assert.match(late.text, /^[01]:[0-5]\d$/);
    assert.equal(late.warn, late.text === '1:00' || late.text.startsWith('0:'));
    await page.clock.runFor(62000);
    await page.waitForSelector('#secure-viewer.hidden', {state: 'attached'});
    while (count(invocations, 'close_secure_view') < 1) await page.waitForTimeout(50);
    const toasts = await page.evaluate(() => window.__toasts);
    assert.ok(
        toasts.includes('The permit expired and the viewing session was closed'),
        JSON.stringify(toasts));
    await context.close();
  });
});
