// The secure viewer in Chromium against the real commands and page renderer: pages loaded from
// the page-image route in the URL form the user agent picks, search rectangles on the right page,
// the close with its counters and the server's session ended, and the lease countdown.
//   node secure_viewer_test.mjs <vantrope-invoke-server> <binary dir> <vantrope-cloud-server>
import assert from 'node:assert/strict';
import path from 'node:path';

import {REQUEST_TIMEOUT_MS, SEAL_POLICY, after, before, count, describe, engine, launchBrowser, openApp, requestsSeen, sealDocument, shot, startInvokeServer, test, until, untilBrokerReady, waitForToast, watchToasts, writePagedPdf, writeSettings} from './harness.mjs';

const WINDOWS_UA =
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36';

// The http form of the page-image scheme is answered by the invoke server's page-image route;
// every request of it is recorded.
async function routePageImages(context, server) {
  const requested = [];
  await context.route('http://sealview.localhost/**', async (route) => {
    const url = new URL(route.request().url());
    requested.push(route.request().url());
    const response = await fetch(
        server.baseUrl + '/sealview' + url.pathname + url.search,
        {signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS)});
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
    const long = path.join(process.env.HOME, 'long.pdf');
    writePagedPdf(long, Array.from({length: 17}, (_, i) => ['Section ' + (i + 1)]));
    await sealDocument(server, {path: long, label: 'Long <report>'});
    await sealDocument(server, {
      path: source,
      label: 'Guarded <report>',
      policy: {...SEAL_POLICY, capture_guard: true},
    });
  });
  after(() => server?.stop());

  test(
      'pages load in the native form first, then the http form; search, hits and close',
      async () => {
        const {context, page, problems, invocations} =
            await openApp(browser, server.baseUrl, {locale: 'en-US'});
        const requested = await routePageImages(context, server);
        await watchToasts(page);
        // Each page image that failed in the native form, as the page saw it.
        await page.evaluate(() => {
          window.__nativeFailures = [];
          document.addEventListener('error', (event) => {
            const src = event.target.src || '';
            if (event.target.tagName === 'IMG' && src.startsWith('sealview://')) {
              window.__nativeFailures.push(src);
            }
          }, true);
        });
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
        await requestsSeen(page, invocations);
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
        await requestsSeen(page, invocations);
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
        await requestsSeen(page, invocations);
        assert.equal(count(invocations, 'close_secure_view'), 1);
        // The session is gone at the server: its pages and its search are refused.
        const image = await fetch(
            server.baseUrl + '/sealview/' + token + '/0?w=400',
            {signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS)});
        assert.equal(image.status, 403);
        const search =
            await server.invoke('search_secure_view', {view_token: token, query: 'zebra'});
        assert.ok(search.error, JSON.stringify(search));
        // The native form is no scheme of this browser: each page failed there first.
        const nativeFailures = await page.evaluate(() => window.__nativeFailures);
        assert.ok(nativeFailures.length >= 3, JSON.stringify(nativeFailures));
        assert.ok(
            nativeFailures.every((u) => u.startsWith('sealview://localhost/' + token + '/')),
            JSON.stringify(nativeFailures));
        const unknown = problems.filter((p) => p.includes('ERR_UNKNOWN_URL_SCHEME'));
        // Chromium says so on its console; WebKitGTK's console is not seen from here.
        if (engine === 'chromium') assert.ok(unknown.length >= 3);
        assert.deepEqual(problems.filter((p) => !unknown.includes(p)), []);
        await context.close();
      });

  // The first page whose slot shows in the scroll area, with the badge it shows once requested,
  // and where the scroll area stands.
  const topPage = (page) => page.$eval('#sv-scroll', (scroll) => {
    const top = scroll.getBoundingClientRect().top + 1;
    const slot = [...scroll.querySelectorAll('.sv-page')].find(
        (s) => s.getBoundingClientRect().bottom > top);
    return {
      page: slot ? Number(slot.dataset.page) : -1,
      badge: slot?.querySelector('.sv-page-num')?.textContent || '',
      scrollTop: scroll.scrollTop,
    };
  });
  const anyPageLoaded = (page) => page.waitForFunction(
      () => [...document.querySelectorAll('#sv-scroll .sv-page img')].some(
          (img) => img.complete && img.naturalWidth > 0),
      null, {timeout: 30000});

  test('each opening starts at the first page, whatever page the last view was at', async () => {
    const {context, page} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await routePageImages(context, server);
    await openFromCard(page, 'Long <report>');
    await loadedPage(page, 0);
    assert.equal(await page.textContent('#sv-pages'), '17 pages');
    // The slots above may still change height as their images arrive (WebKitGTK lays them out
    // later than Chromium), so the scroll is set again until page 4 stays at the top.
    const scrollToFourth = () => page.$eval('#sv-scroll', (el) => {
      const slot = el.querySelector('.sv-page[data-page="3"]');
      el.scrollBy(0, slot.getBoundingClientRect().top - el.getBoundingClientRect().top);
    });
    await scrollToFourth();
    await loadedPage(page, 3);
    const scrolled = await until('page 4 at the top of the scrolled view', async () => {
      const top = await topPage(page);
      if (top.page === 3 && top.badge === '4 / 17') return top;
      await scrollToFourth();
      return null;
    });
    assert.deepEqual([scrolled.page, scrolled.badge], [3, '4 / 17'], JSON.stringify(scrolled));
    await page.click('#sv-close');
    await waitForToast(page);

    await openFromCard(page, 'Long <report>');
    // Settled: a page image of the new build has loaded where the view stands.
    await anyPageLoaded(page);
    assert.deepEqual(await topPage(page), {page: 0, badge: '1 / 17', scrollTop: 0});
    await page.click('#sv-close');
    await waitForToast(page);
    await context.close();
  });

  test('zoom keeps the reader\'s page in view, and the current hit on it, painted', async () => {
    const {context, page, problems} = await openApp(
        browser, server.baseUrl, {locale: 'en-US', viewport: {width: 1000, height: 660}});
    await routePageImages(context, server);
    await openFromCard(page, 'Paged <report>');
    await loadedPage(page, 0);
    const view = await page.$eval('#sv-scroll', (el) => el.clientWidth);
    const requestedAt = (zoom) =>
        Math.round(Math.min(2200, Math.max(320, Math.min(1000, view * 0.94) * zoom)));
    // The current hit as drawn: its page, whether it stands whole in the view, where, and the
    // width its page image was asked for.
    const currentHit = () => page.evaluate(() => {
      const scroll = document.getElementById('sv-scroll');
      const area = scroll.getBoundingClientRect();
      const hit = scroll.querySelector('.sv-hit.current');
      if (!hit) return null;
      const box = hit.getBoundingClientRect();
      const img = hit.closest('.sv-page').querySelector('img');
      return {
        page: hit.closest('.sv-page').dataset.page,
        index: hit.dataset.hit,
        inView: box.top >= area.top && box.bottom <= area.top + scroll.clientHeight &&
            box.left >= area.left && box.right <= area.left + scroll.clientWidth,
        top: Math.round(box.top),
        requested: Number(new URL(img.src).searchParams.get('w')),
      };
    });
    // The hit of the zoom asked for, drawn in the view and no longer moving.
    const hitShownAt = async (zoom) => {
      let last = null;
      return until('the current hit in view at zoom ' + zoom, async () => {
        const now = await currentHit();
        const steady = now && last && now.top === last.top;
        last = now;
        return steady && now.inView && now.requested === requestedAt(zoom) ? now : null;
      }).catch((e) => {
        throw new Error(e.message + ': ' + JSON.stringify({last, wanted: requestedAt(zoom)}));
      });
    };
    await page.fill('#sv-query', 'zebra');
    await page.click('#sv-find');
    const found = await hitShownAt(1);
    assert.deepEqual([found.page, found.index], ['2', '0']);
    await page.click('#sv-zoom-in');
    await page.click('#sv-zoom-in');
    assert.equal((await hitShownAt(1.5)).page, '2');
    await shot(page, 'secure-viewer-zoom-hit-en');
    for (let i = 0; i < 3; i++) await page.click('#sv-zoom-out');
    assert.equal((await hitShownAt(0.75)).page, '2');
    assert.equal(await page.textContent('#sv-search-count'), '1/1');

    // Without a hit in view, the page at the middle of the view stays there, at the same point.
    await page.fill('#sv-query', '');
    await page.click('#sv-find');
    await page.waitForSelector('.sv-hit', {state: 'detached'});
    await loadedPage(page, 1);
    const middle = () => page.$eval('#sv-scroll', (scroll) => {
      const y = scroll.getBoundingClientRect().top + scroll.clientHeight / 2;
      const slot = [...scroll.querySelectorAll('.sv-page')].find((s) => {
        const box = s.getBoundingClientRect();
        return box.top <= y && box.bottom >= y;
      });
      if (!slot) return null;
      const box = slot.getBoundingClientRect();
      return {page: slot.dataset.page, at: (y - box.top) / box.height};
    });
    await page.$eval('#sv-scroll', (scroll) => {
      const box = scroll.querySelector('.sv-page[data-page="1"]').getBoundingClientRect();
      const y = scroll.getBoundingClientRect().top + scroll.clientHeight / 2;
      scroll.scrollBy(0, box.top + 0.4 * box.height - y);
    });
    // The place once the view has stopped moving: the images of the pages around it arrive
    // after the step, each in the slot that the step made for it.
    const steadyMiddle = async () => {
      let last = null;
      return until('the middle of the view at rest', async () => {
        const now = await middle();
        const steady = now && last && now.page === last.page && now.at === last.at;
        last = now;
        return steady ? now : null;
      });
    };
    const before = await steadyMiddle();
    assert.equal(before.page, '1');
    await page.click('#sv-zoom-in');
    await page.click('#sv-zoom-in');
    await loadedPage(page, 1);
    const after = await steadyMiddle();
    assert.equal(after.page, '1', JSON.stringify({before, after}));
    assert.ok(Math.abs(after.at - before.at) < 0.05, JSON.stringify({before, after}));
    await page.click('#sv-close');
    await waitForToast(page);
    assert.deepEqual(problems.filter((p) => !p.includes('ERR_UNKNOWN_URL_SCHEME')), []);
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
        await until('close_secure_view', () => count(invocations, 'close_secure_view') >= 1);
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

  // The slot of page 0 on screen, its image's requested width and whether the image is loaded.
  const firstSlot = (page) => page.$eval('#sv-scroll', (scroll) => {
    const slot = scroll.querySelector('.sv-page[data-page="0"]');
    const img = slot.querySelector('img');
    const box = slot.getBoundingClientRect();
    return {
      width: box.width,
      left: box.left - scroll.getBoundingClientRect().left,
      imgWidth: img ? img.getBoundingClientRect().width : 0,
      requested: img ? Number(new URL(img.src).searchParams.get('w')) : 0,
      view: scroll.clientWidth,
      scrollWidth: scroll.scrollWidth,
    };
  });

  test(
      'a zoom step scales the page on screen by its factor, with its requested width and hits',
      async () => {
        for (const locale of ['en-US', 'ko-KR']) {
          const {context, page, problems} = await openApp(
              browser, server.baseUrl, {locale, viewport: {width: 1000, height: 760}});
          await routePageImages(context, server);
          await openFromCard(page, 'Paged <report>');
          await loadedPage(page, 0);
          const one = await firstSlot(page);
          // The width requested at a zoom, in device pixels (the ratio is 1 here).
          const requestedAt = (zoom) => Math.round(
              Math.min(2200, Math.max(320, Math.min(1000, one.view * 0.94) * zoom)));
          assert.equal(one.requested, requestedAt(1));
          assert.ok(Math.abs(one.width - Math.min(1000, one.view * 0.94)) <= 1, JSON.stringify(one));
          assert.equal(one.imgWidth, one.width);
          assert.equal(one.scrollWidth, one.view, 'no sideways scrolling at zoom 1');
          await shot(page, 'secure-viewer-zoom1-' + locale.slice(0, 2));

          // 1 → 1.25 → 1.5: wider than the view, scrolled sideways from its left edge.
          await page.click('#sv-zoom-in');
          await page.click('#sv-zoom-in');
          await loadedPage(page, 0);
          const wide = await firstSlot(page);
          assert.ok(Math.abs(wide.width - one.width * 1.5) <= 1, JSON.stringify({one, wide}));
          assert.equal(wide.imgWidth, wide.width);
          assert.equal(wide.requested, requestedAt(1.5));
          assert.ok(wide.scrollWidth > wide.view, JSON.stringify(wide));
          assert.ok(Math.abs(wide.left) <= 1, 'the left edge is reachable: ' + wide.left);
          await page.fill('#sv-query', 'zebra');
          await page.click('#sv-find');
          await page.waitForSelector('.sv-hit.current');
          const hit = await page.$eval('.sv-hit.current', (h) => {
            const img = h.closest('.sv-page').querySelector('img').getBoundingClientRect();
            const box = h.getBoundingClientRect();
            return box.left >= img.left && box.right <= img.right && box.top >= img.top &&
                box.bottom <= img.bottom && box.width < img.width / 2;
          });
          assert.ok(hit, 'the hit lies on the zoomed page');
          await page.$eval('#sv-scroll', (el) => el.scrollTo(0, 0));
          await shot(page, 'secure-viewer-zoom1.5-' + locale.slice(0, 2));

          // 1.5 → 1.25 → 1 → 0.75: narrower than at zoom 1, centred again.
          for (let i = 0; i < 3; i++) await page.click('#sv-zoom-out');
          await loadedPage(page, 0);
          const narrow = await firstSlot(page);
          assert.ok(Math.abs(narrow.width - one.width * 0.75) <= 1, JSON.stringify(narrow));
          assert.equal(narrow.requested, requestedAt(0.75));
          assert.equal(narrow.scrollWidth, narrow.view);
          assert.ok(Math.abs(narrow.left - (narrow.view - narrow.width) / 2) <= 1);
          await page.click('#sv-close');
          await waitForToast(page);
          assert.deepEqual(problems.filter((p) => !p.includes('ERR_UNKNOWN_URL_SCHEME')), []);
          await context.close();
        }
      });

  test(
      'the bar keeps every control whole and on one line at the narrowest window, in four ' +
          'languages',
      async () => {
        for (const locale of ['en-US', 'ko-KR', 'es-ES', 'pt-BR']) {
          const {context, page} = await openApp(
              browser, server.baseUrl, {locale, viewport: {width: 1000, height: 760}});
          await routePageImages(context, server);
          // The longest badge text: capture exclusion asked for and not available here.
          await openFromCard(page, 'Guarded <report>');
          await page.waitForFunction(
              () => document.getElementById('sv-lease').textContent !== '');
          await page.fill('#sv-query', 'page');
          await page.click('#sv-find');
          await page.waitForFunction(
              () => document.getElementById('sv-search-count').textContent !== '');
          // The placeholder is measured with the box empty.
          await page.fill('#sv-query', '');
          const bar = await page.evaluate(() => {
            const tools = [...document.querySelectorAll('.sv-tools > *')].filter(
                (el) => !el.classList.contains('hidden'));
            const barBox = document.querySelector('.sv-bar').getBoundingClientRect();
            const lines = (el) => {
              const range = document.createRange();
              range.selectNodeContents(el);
              return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
            };
            const query = document.getElementById('sv-query');
            const style = getComputedStyle(query);
            const context2d = document.createElement('canvas').getContext('2d');
            context2d.font = style.font;
            // The engine's own measure: the placeholder's text as the box's value fits in the
            // box with whatever room the engine keeps beside the text (WebKitGTK keeps some for
            // the clear button even while it is hidden).
            query.value = query.placeholder;
            const valueFits = query.scrollWidth <= query.clientWidth;
            query.value = '';
            return {
              valueFits,
              height: barBox.height,
              guard: document.getElementById('sv-guard').className,
              // Within a pixel: the box's width is a whole number, the text's is not.
              placeholder: context2d.measureText(query.placeholder).width <=
                  query.clientWidth - parseFloat(style.paddingLeft) -
                      parseFloat(style.paddingRight) + 1,
              controls: tools.map((el) => {
                const box = el.getBoundingClientRect();
                return {
                  id: el.id,
                  text: el.textContent,
                  lines: el.tagName === 'INPUT' ? 1 : lines(el),
                  whole: el.scrollWidth <= el.clientWidth || el.tagName === 'INPUT',
                  inBar: box.top >= barBox.top && box.bottom <= barBox.bottom &&
                      box.left >= barBox.left && box.right <= barBox.right,
                };
              }),
            };
          });
          assert.equal(bar.height, 60, locale);
          assert.equal(bar.guard, 'sv-guard warn', locale);
          assert.equal(bar.placeholder, true, locale + ': the placeholder is cut');
          assert.equal(bar.valueFits, true, locale + ': the placeholder is cut');
          assert.equal(bar.controls.length, 11, locale);
          for (const control of bar.controls) {
            assert.deepEqual(
                {id: control.id, lines: control.lines, whole: control.whole, inBar: control.inBar},
                {id: control.id, lines: 1, whole: true, inBar: true},
                locale + ' ' + JSON.stringify(control));
          }
          await shot(page, 'secure-viewer-bar-' + locale.slice(0, 2) + '-1000');
          await page.click('#sv-close');
          await waitForToast(page);
          await context.close();
        }
      });

  test('the countdown reaches the lease end and the viewer closes itself', async () => {
    const {context, page, invocations} =
        await openApp(browser, server.baseUrl, {locale: 'en-US', clock: true});
    await routePageImages(context, server);
    await watchToasts(page);
    // The page's time moves only as the test runs it.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10000));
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
    await until('close_secure_view', () => count(invocations, 'close_secure_view') >= 1);
    const toasts = await page.evaluate(() => window.__toasts);
    assert.ok(
        toasts.includes('The permit expired and the viewing session was closed'),
        JSON.stringify(toasts));
    await context.close();
  });
});
