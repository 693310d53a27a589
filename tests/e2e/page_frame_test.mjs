// The page's frame in Chromium against the real commands: loading under the window's security
// policy, the translation table, the language choice, navigation with its refreshes, the
// command bridge's error toast and the start-up flow.
//   node page_frame_test.mjs <vantrope-invoke-server> <binary dir>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {after, before, count, cspViolations, describe, launchBrowser, openApp, requestsSeen, settled, shellContentSecurityPolicy, shot, startInvokeServer, test, uiDir, until, untilBrokerReady, waitForToast, watchCommands, writeSettings} from './harness.mjs';
import {ES_PT_ONLY, KEYS_BY_AREA, KO_EN_ONLY} from './translation_keys.mjs';

const ALL_KEYS = Object.values(KEYS_BY_AREA).flat();
const TITLES = {
  ko: 'Vantrope — 사람에게 열고, AI에는 잠그기',
  en: 'Vantrope — Open to people. Locked to AI.',
  es: 'Vantrope — Abierto a personas. Bloqueado para IA.',
  pt: 'Vantrope — Aberto a pessoas. Bloqueado para IA.',
};

let browser;
let server;

before(async () => {
  browser = await launchBrowser();
  writeSettings({server_mode: 'embedded'});
  server = await startInvokeServer();
  // The broker is ready before any page asks.
  await untilBrokerReady(server);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

describe('loading', () => {
  test(
      'every page file comes with the shell policy and the page loads without a refusal or error',
      async () => {
        const policy = shellContentSecurityPolicy();
        assert.equal(policy.length, 203);
        for (const file
                 of ['/index.html', '/app.js', '/i18n.js', '/style.css', '/assets/logo.svg']) {
          const response = await fetch(server.baseUrl + file);
          assert.equal(response.status, 200, file);
          assert.equal(response.headers.get('content-security-policy'), policy, file);
        }
        for (const locale of ['ko-KR', 'en-US']) {
          const {context, page, problems} = await openApp(browser, server.baseUrl, {locale});
          await waitForToast(page);
          assert.deepEqual(problems, []);
          assert.deepEqual(await cspViolations(page), []);
          await context.close();
        }
      });

  test(
      'the policy refuses a style attribute and an inline script written into the page',
      async () => {
        const {context, page} = await openApp(browser, server.baseUrl);
        const applied = await page.evaluate(() => {
          const probe = document.createElement('div');
          probe.innerHTML = '<span id="styled" style="color: rgb(1, 2, 3)">x</span>';
          document.body.appendChild(probe);
          const script = document.createElement('script');
          script.textContent = 'window.__inlineRan = true;';
          document.body.appendChild(script);
          // An inserted script runs, and a style attribute applies, as they are inserted.
          return {
            color: getComputedStyle(document.getElementById('styled')).color,
            inline: window.__inlineRan === true,
          };
        });
        assert.notEqual(applied.color, 'rgb(1, 2, 3)');
        assert.equal(applied.inline, false);
        // Both refusals are reported, each as an event of its own.
        const reported = await until('both refusals reported', async () => {
          const violations = await cspViolations(page);
          return violations.some((v) => v.startsWith('style-src')) &&
              violations.some((v) => v.startsWith('script-src')) && violations;
        });
        assert.ok(reported.length >= 2);
        await context.close();
      });
});

// Declarations of the style sheet that need a stand-in where the engine lacks them, and where it
// is: WebKitGTK 2.50, the window's engine, sizes no field to its content, and the page script
// measures the secure viewer's search box instead (the bar test checks the outcome).
const SCRIPT_STAND_INS = {'field-sizing: content': 'svFitSearchBox'};

test('every declaration of the style sheet is one the engine knows, or has a stand-in', async () => {
  const css = fs.readFileSync(path.join(uiDir, 'style.css'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
  const rules = [...css.matchAll(/\{([^{}]*)\}/g)].map((m) => [...m[1].matchAll(/([a-z-]+)\s*:\s*([^;]+);/g)].map(
      (d) => [d[1], d[2].replace(/\s*!important$/, '').trim()]));
  assert.ok(rules.flat().length > 500, 'the declarations were read');
  const {context, page} = await openApp(browser, server.baseUrl);
  const unknown = await page.evaluate((rules) => {
    // A value with a custom property can be judged only once it is filled in.
    const known = (property, value) => property.startsWith('--') || value.includes('var(') ||
        CSS.supports(property, value);
    const found = [];
    for (const rule of rules) {
      for (const [property, value] of rule) {
        if (known(property, value)) continue;
        // The prefixed form beside it, as the older engine reads it.
        const prefixed = rule.some(([p, v]) => p === '-webkit-' + property && v === value && known(p, v));
        if (!prefixed) found.push(property + ': ' + value);
      }
    }
    return found;
  }, rules);
  const standIns = await page.evaluate(
      (names) => names.filter((name) => typeof window[name] === 'function'), Object.values(SCRIPT_STAND_INS));
  for (const declaration of unknown) {
    assert.ok(declaration in SCRIPT_STAND_INS, 'the engine does not know ' + declaration);
    assert.ok(standIns.includes(SCRIPT_STAND_INS[declaration]), declaration);
  }
  await context.close();
});

describe('translation table', () => {
  let page;
  let context;
  before(async () => {
    ({page, context} = await openApp(browser, server.baseUrl, {locale: 'en-US'}));
  });
  after(() => context.close());

  test('each language holds exactly the keys it should', async () => {
    const dictionaries = await page.evaluate(
        () => Object.fromEntries(
            Object.entries(I18N.dictionaries).map(([c, d]) => [c, Object.keys(d)])),
    );
    // The 316 keys, and four more: the state TAMPERED, the count of a single page, and the yes
    // and no of a setting that is on or off.
    assert.equal(ALL_KEYS.length, 320);
    const expected = {
      ko: ALL_KEYS.filter((k) => !ES_PT_ONLY.includes(k)),
      en: ALL_KEYS.filter((k) => !ES_PT_ONLY.includes(k)),
      es: ALL_KEYS.filter((k) => !KO_EN_ONLY.includes(k)),
      pt: ALL_KEYS.filter((k) => !KO_EN_ONLY.includes(k)),
    };
    for (const [code, keys] of Object.entries(expected)) {
      assert.deepEqual([...dictionaries[code]].sort(), [...keys].sort(), code);
      for (const key of keys) {
        assert.ok(dictionaries[code].includes(key), code + ' ' + key);
      }
    }
    assert.deepEqual(
        Object.fromEntries(Object.entries(dictionaries).map(([c, d]) => [c, d.length])),
        {ko: 309, en: 309, es: 310, pt: 310},
    );
  });

  test('every language of a key uses the same placeholders, and no text is empty', async () => {
    const mismatches = await page.evaluate(() => {
      const names = (text) => (text.match(/\{[A-Za-z0-9_]+\}/g) || []).sort().join(',');
      const found = [];
      const d = I18N.dictionaries;
      for (const key of Object.keys(d.en)) {
        for (const code of ['ko', 'es', 'pt']) {
          if (key in d[code] && names(d[code][key]) !== names(d.en[key]))
            found.push(code + ' ' + key);
        }
      }
      for (const key of Object.keys(d.es)) {
        if (key in d.pt && names(d.es[key]) !== names(d.pt[key])) found.push('pt ' + key);
      }
      for (const [code, dict] of Object.entries(d)) {
        for (const [key, text] of Object.entries(dict))
          if (!text.trim()) found.push('empty ' + code + ' ' + key);
      }
      return found;
    });
    assert.deepEqual(mismatches, []);
  });

  test('every key the page names exists in the table', () => {
    const html = fs.readFileSync(path.join(uiDir, 'index.html'), 'utf8');
    const script = fs.readFileSync(path.join(uiDir, 'app.js'), 'utf8');
    const named = [
      ...[...html.matchAll(/data-i18n(?:-placeholder|-html)?="([^"]+)"/g)].map((m) => m[1]),
      ...[...script.matchAll(/\btr\('([A-Za-z0-9_.]*[A-Za-z0-9_])'/g)].map((m) => m[1]),
      ...[...script.matchAll(
              /'((?:dynamic|seal|share|invite|modal|state|activation)\.[A-Za-z0-9_.]+)'/g)]
          .map(
              (m) => m[1],
              ),
    ];
    assert.ok(named.length > 100);
    assert.deepEqual(
        [...new Set(named)].filter((k) => !ALL_KEYS.includes(k)),
        [],
    );
  });

  // key, language, values, text
  const lookups = [
    ['workspace.join', 'es', undefined, 'Join'],
    ['state.TAMPERED', 'en', undefined, 'Tampering detected'],
    ['state.OPEN_AI', 'es', undefined, 'state.OPEN_AI'],
    ['state.UNKNOWN', 'ko', undefined, 'state.UNKNOWN'],
    ['system.ai.title', 'en', undefined, 'system.ai.title'],
    [
      'viewer.closed', 'en', {viewed: 3, total: 12, searches: 0},
      'View closed — 3 of 12 pages, 0 searches'
    ],
    [
      'viewer.closed', 'en', undefined,
      'View closed — {viewed} of {total} pages, {searches} searches'
    ],
    [
      'viewer.closed', 'ko', {viewed: 1, total: 2, searches: null},
      '열람 종료 — 2페이지 중 1페이지, 검색 {searches}회'
    ],
    ['viewer.pageCountOne', 'pt', {count: 1}, '1 página'],
    ['viewer.pageCount', 'pt', {count: 2}, '2 páginas'],
    ['dynamic.termViews', 'pt', {count: 0}, '0 aberturas'],
    [
      'dynamic.readyToSeal', 'en', {file: '{file}.docx'},
      '{file}.docx — just set the recipient terms'
    ],
    ['modal.destroy.phrase', 'en', undefined, 'DESTROY PERMANENTLY'],
    ['modal.destroy.phrase', 'es', undefined, 'DESTRUIR PERMANENTEMENTE'],
    ['modal.destroy.phrase', 'ko', undefined, '영구 폐기'],
    ['state.DESTROYED_KEY', 'pt', undefined, 'Ilegível para sempre'],
    ['no.such.key', 'es', undefined, 'no.such.key'],
  ];
  test(
      'lookups fall back to English, then Korean, then the key, and fill only present values',
      async () => {
        for (const [key, code, values, text] of lookups) {
          const got = await page.evaluate(
              ([k, c, v]) => {
                I18N.setLocale(c, false);
                return I18N.t(k, v === null ? undefined : v);
              },
              [key, code, values === undefined ? null : values],
          );
          assert.equal(got, text, key + ' ' + code);
        }
      });

  test('the frame helpers: esc, stateLabel and fmtTime', async () => {
    const got = await page.evaluate(() => {
      I18N.setLocale('en', false);
      return {
        esc: esc(`<a href="x">Tom & 'Jerry'</a>`),
        escNull: esc(null),
        escOther: esc('봉인 · ok'),
        tampered: stateLabel('TAMPERED'),
        openAi: stateLabel('OPEN_AI'),
        sealed: stateLabel('SEALED'),
        emptyTime: fmtTime(''),
        time: fmtTime('2026-01-02T03:04:05Z').length > 0,
      };
    });
    assert.deepEqual(got, {
      esc: '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;',
      escNull: '',
      escOther: '봉인 · ok',
      tampered: 'Tampering detected',
      openAi: 'OPEN_AI',
      sealed: 'Safely sealed',
      emptyTime: '',
      time: true,
    });
  });
});

describe('language choice', () => {
  test(
      'picking a language changes the title and texts, is stored and survives a reload',
      async () => {
        const {context, page} = await openApp(browser, server.baseUrl, {locale: 'ko-KR'});
        assert.equal(await page.title(), TITLES.ko);
        assert.equal(await page.textContent('.nav-btn[data-page="docs"] [data-i18n]'), '문서함');
        const events = page.evaluate(
            () => new Promise(
                (resolve) =>
                    document.addEventListener('localechange', (e) => resolve(e.detail.locale))),
        );
        await page.selectOption('#language-select', 'en');
        assert.equal(await events, 'en');
        assert.equal(await page.title(), TITLES.en);
        assert.equal(await page.getAttribute('html', 'lang'), 'en');
        assert.equal(await page.textContent('.nav-btn[data-page="docs"] [data-i18n]'), 'Documents');
        assert.equal(await page.textContent('#seal-step1 h2'), 'Choose the document to protect');
        assert.equal(
            await page.getAttribute('#destroy-confirm', 'placeholder'), 'DESTROY PERMANENTLY');
        assert.equal(
            await page.innerHTML('#destroy-modal [data-i18n-html="modal.destroy.confirm"]'),
            'Enter <strong>DESTROY PERMANENTLY</strong> to continue.');
        assert.equal(await page.evaluate(() => localStorage.getItem('vantrope-locale')), 'en');
        await page.reload();
        assert.equal(await page.title(), TITLES.en);
        assert.equal(await page.inputValue('#language-select'), 'en');
        for (const code of ['es', 'pt', 'ko']) {
          await page.selectOption('#language-select', code);
          assert.equal(await page.title(), TITLES[code]);
        }
        assert.equal(
            await page.innerHTML('#destroy-modal [data-i18n-html="modal.destroy.confirm"]'),
            '계속하려면 <strong>영구 폐기</strong>를 입력하세요.');
        await context.close();
      });

  test(
      'without a stored choice the preferred language decides, and nothing is stored', async () => {
        // preferred language, shown language
        for (const [locale, shown] of [
                 ['pt-PT', 'pt'], ['fr-FR', 'en'], ['es-MX', 'es'], ['ko-KR', 'ko']]) {
          const {context, page} = await openApp(browser, server.baseUrl, {locale});
          assert.equal(await page.evaluate(() => I18N.getLocale()), shown, locale);
          assert.equal(await page.title(), TITLES[shown]);
          assert.equal(await page.evaluate(() => localStorage.getItem('vantrope-locale')), null);
          await context.close();
        }
      });

  test('an unsupported code is stored as English; a stored unknown code is ignored', async () => {
    const {context, page} = await openApp(browser, server.baseUrl, {locale: 'ko-KR'});
    await page.evaluate(() => I18N.setLocale('fr'));
    assert.equal(await page.evaluate(() => localStorage.getItem('vantrope-locale')), 'en');
    await page.evaluate(() => localStorage.setItem('vantrope-locale', 'xx'));
    await page.reload();
    assert.equal(await page.evaluate(() => I18N.getLocale()), 'ko');
    await context.close();
  });
});

describe('navigation', () => {
  // What the documents page shows once its refresh has answered: the list, or the command's
  // own failure in the error toast while the list stays as it was.
  async function docsRefreshed(page, invocations, before) {
    await until('the list reloaded', () => count(invocations, 'list_documents') > before);
    const direct = await server.invoke('list_documents');
    if (direct.error) {
      assert.deepEqual(await waitForToast(page, direct.error), {text: direct.error, error: true});
    } else {
      // An empty registry: the one card, in the page's language at the time.
      assert.equal(direct.ok.documents.length, 0);
      await page.waitForFunction(
          () => document.querySelector('#doc-list').textContent === tr('dynamic.noDocs'));
    }
  }

  test(
      'each button shows its page and title and starts its refresh, again when pressed again',
      async () => {
        const {context, page, invocations, problems} =
            await openApp(browser, server.baseUrl, {locale: 'en-US'});
        await waitForToast(page, 'Ready to protect a document');
        await watchCommands(page);
        // page, title, whether its refresh calls list_documents
        const pages = [
          ['docs', 'Documents', true],
          ['audit', 'Audit trail', false],
          ['system', 'System', false],
          ['seal', 'Seal document', false],
        ];
        for (const [name, title, lists] of pages) {
          const before = count(invocations, 'list_documents');
          await page.click(`.nav-btn[data-page="${name}"]`);
          assert.deepEqual(
              await page.$$eval('.page.active', (s) => s.map((e) => e.id)), ['page-' + name]);
          assert.deepEqual(
              await page.$$eval('.nav-btn.active', (b) => b.map((e) => e.dataset.page)), [name]);
          assert.equal(await page.textContent('#current-page-title'), title);
          if (lists) await docsRefreshed(page, invocations, before);
          // The page's own refresh has been answered and handled: nothing more is coming.
          await settled(page, invocations);
          assert.equal(count(invocations, 'list_documents'), before + (lists ? 1 : 0), name);
        }
        await page.click('.nav-btn[data-page="docs"]');
        await docsRefreshed(page, invocations, 1);
        await page.click('.nav-btn[data-page="docs"]');
        await docsRefreshed(page, invocations, 2);
        assert.deepEqual(problems, []);
        await context.close();
      });

  test(
      'a change of language retitles the page and refreshes the documents page, not the seal page',
      async () => {
        const {context, page, invocations} =
            await openApp(browser, server.baseUrl, {locale: 'en-US'});
        await waitForToast(page, 'Ready to protect a document');
        await watchCommands(page);
        await page.selectOption('#language-select', 'ko');
        assert.equal(await page.textContent('#current-page-title'), '문서 봉인');
        await page.click('.nav-btn[data-page="docs"]');
        await docsRefreshed(page, invocations, 0);
        await page.selectOption('#language-select', 'en');
        assert.equal(await page.textContent('#current-page-title'), 'Documents');
        await docsRefreshed(page, invocations, 1);
        await page.click('.nav-btn[data-page="seal"]');
        await page.selectOption('#language-select', 'es');
        assert.equal(await page.textContent('#current-page-title'), 'Sellar documento');
        await settled(page, invocations);
        assert.equal(count(invocations, 'list_documents'), 2);
        await context.close();
      });
});

describe('command bridge', () => {
  test('a failing command shows its own error text, unchanged, in the error toast', async () => {
    const {context, page} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await waitForToast(page, 'Ready to protect a document');
    const missing = path.join(process.env.HOME, 'no such <file> & "name".docx');
    const direct = await server.invoke('analyze_document', {path: missing});
    assert.equal(typeof direct.error, 'string');
    await server.setDialog('document', missing);
    await page.click('#btn-pick');
    const shown = await waitForToast(page, direct.error);
    assert.deepEqual(shown, {text: direct.error, error: true});
    assert.equal(await page.textContent('#picked-path'), missing);
    assert.ok(await page.$eval('#seal-step3', (e) => e.classList.contains('hidden')));
    // A name the dispatcher does not know comes back as the shell's not-found text.
    const unknown = await page.evaluate(() => call('Seal_document').catch((e) => e));
    assert.equal(unknown, 'Command Seal_document not found');
    assert.deepEqual(await waitForToast(page, unknown), {text: unknown, error: true});
    await context.close();
  });

  test('a toast replaces the one shown and hides after its time', async () => {
    const {context, page} = await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await waitForToast(page, 'Ready to protect a document');
    await page.evaluate(() => {
      toast('first', true);
      toast('second');
    });
    assert.deepEqual(await waitForToast(page, 'second'), {text: 'second', error: false});
    const hiddenAfter = await page.evaluate(
        () => new Promise((resolve) => {
          const start = performance.now();
          const timer = setInterval(() => {
            if (document.getElementById('toast').classList.contains('hidden')) {
              clearInterval(timer);
              resolve(performance.now() - start);
            }
          }, 50);
        }),
    );
    assert.ok(hiddenAfter > 3000 && hiddenAfter < 4500, String(hiddenAfter));
    await context.close();
  });
});

// The tests' own checks that a request was not sent: a request that the page sends a little
// after the step, on a timer or after an answer, is seen by them, not missed.
describe('negative checks', () => {
  // How the late request is sent, as a faulty page would send it: after a 300 ms timer, or
  // after an answer and such a timer.
  const lateSends = ['timer', 'answer and timer'];
  const sendLate = (how) => {
    const late = () => setTimeout(() => call('list_documents').catch(() => {}), 300);
    if (how === 'timer') late();
    else call('bootstrap_info').then(late);
  };
  const checks = [
    ['settled', (page, invocations) => settled(page, invocations)],
    ['requestsSeen', (page, invocations) => requestsSeen(page, invocations)],
  ];
  test('a request sent a little after the step is seen before the check looks', async () => {
    const {context, page, invocations, problems} =
        await openApp(browser, server.baseUrl, {locale: 'en-US'});
    await waitForToast(page, 'Ready to protect a document');
    await watchCommands(page);
    for (const how of lateSends) {
      for (const [name, check] of checks) {
        const before = count(invocations, 'list_documents');
        await page.evaluate(sendLate, how);
        await check(page, invocations);
        assert.equal(count(invocations, 'list_documents'), before + 1, name + ', ' + how);
      }
    }
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('pictures', () => {
  test('the frame in Korean and English at the first and the smallest window size', async () => {
    // width, height, sidebar width
    const sizes = [[1320, 880, 248], [1000, 660, 220]];
    for (const locale of ['ko-KR', 'en-US']) {
      for (const [width, height, sidebar] of sizes) {
        const {context, page} =
            await openApp(browser, server.baseUrl, {locale, viewport: {width, height}});
        await waitForToast(page);
        assert.equal(await page.$eval('#sidebar', (e) => e.getBoundingClientRect().width), sidebar);
        // The page itself never scrolls; only the main area does.
        assert.equal(await page.evaluate(() => document.documentElement.scrollHeight), height);
        await shot(page, `frame-${locale.slice(0, 2)}-${width}x${height}`);
        await page.click('.nav-btn[data-page="docs"]');
        // The list is drawn: its cards, or the card that says there are none.
        await page.waitForSelector('#doc-list > *');
        await shot(page, `frame-docs-${locale.slice(0, 2)}-${width}x${height}`);
        await context.close();
      }
    }
  });
});
