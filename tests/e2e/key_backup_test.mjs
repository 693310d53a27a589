// The key backup card of the system page in Chromium against the real export_key_backup and
// import_key_backup: the save and open dialogs answered through the invoke server, the pass
// phrase rules with the native side's texts, the backup written, a device key share removed from
// the real keyring and brought back by the restore, and a wrong pass phrase that loses nothing.
//   node key_backup_test.mjs <vantrope-invoke-server> <binary dir> <vantrope-cloud-server>
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {after, before, clearToast, count, dataFolder, describe, idle, launchBrowser, openApp, sealDocument, shot, startInvokeServer, test, until, untilBrokerReady, waitForToast, writeSettings, writeTestPdf} from './harness.mjs';

const SHORT_PASS = '암호화 오류: 패스프레이즈는 8자 이상이어야 합니다';
const WRONG_PASS = '암호화 오류: 패스프레이즈가 틀렸거나 백업이 손상되었습니다';
// The keyring items of the session's Secret Service under the desktop's service and `user`.
function keyringItems(user) {
  const out =
      execFileSync('gdbus', [
        'call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path',
        '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.SearchItems',
        `{'service': 'Vantrope', 'user': '${user}'}`
      ]).toString();
  return out.match(/'\/org\/freedesktop\/secrets\/collection\/[^']+'/g)
             ?.map((p) => p.slice(1, -1)) ||
      [];
}

function removeKeyringItems(user) {
  for (const item of keyringItems(user)) {
    execFileSync('gdbus', [
      'call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path', item, '--method',
      'org.freedesktop.Secret.Item.Delete'
    ]);
  }
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('key backup', () => {
  let server;
  const documents = [];
  before(async () => {
    writeSettings({server_mode: 'embedded'});
    server = await startInvokeServer();
    await untilBrokerReady(server);
    for (const label of ['Backup one', 'Backup two']) {
      const pdf = path.join(process.env.HOME, label.replace(' ', '-') + '.pdf');
      writeTestPdf(pdf, [label, 'Ledger 2026']);
      documents.push((await sealDocument(server, {path: pdf, label})).document_id);
    }
  });
  after(() => server?.stop());

  // The toast of the press, not one of what the page was still doing (the System page's own
  // refreshes, whose failures show toasts too): those have shown theirs before the press.
  async function press(page, button) {
    await idle(page);
    await clearToast(page);
    await page.click(button);
    return waitForToast(page);
  }

  // The number of device key shares that an export finds now.
  async function sharesFound(pass) {
    await server.setDialog('save_backup', path.join(process.env.HOME, 'count.vxbackup'));
    const answer = await server.invoke('export_key_backup', {passphrase: pass});
    assert.ok(answer.ok, JSON.stringify(answer));
    return answer.ok.documents;
  }

  test(
      'export, a share lost, a wrong pass phrase refused, the restore brings it back', async () => {
        const {context, page, problems, invocations} =
            await openApp(browser, server.baseUrl, {locale: 'en-US'});
        await page.click('.nav-btn[data-page="system"]');
        assert.equal(await page.getAttribute('#backup-pass', 'type'), 'password');
        assert.equal(await page.getAttribute('#backup-pass', 'autocomplete'), 'new-password');
        const file = path.join(process.env.HOME, 'keys.vxbackup');

        // Seven characters: refused before the dialog, nothing written.
        await server.setDialog('save_backup', file);
        await page.fill('#backup-pass', 'seven77');
        assert.deepEqual(await press(page, '#btn-backup-export'), {text: SHORT_PASS, error: true});
        assert.equal(fs.existsSync(file), false);
        // A cancelled save dialog.
        await server.setDialog('save_backup', null);
        await page.fill('#backup-pass', ' pass phrase 8 ');
        assert.deepEqual(
            await press(page, '#btn-backup-export'), {text: '백업이 취소되었습니다', error: true});
        assert.equal(fs.existsSync(file), false);

        // The pass phrase goes as typed, surrounding spaces kept; refused or cancelled, it stayed
        // in its field for the next press, and once the backup is written it leaves the page.
        await server.setDialog('save_backup', file);
        assert.deepEqual(
            await press(page, '#btn-backup-export'),
            {text: 'Key backup complete — 2 document keys (' + file + ')', error: false});
        assert.equal(await page.inputValue('#backup-pass'), '');
        const written = fs.readFileSync(file);
        const bundle = JSON.parse(written.toString());
        assert.ok(
            bundle.ciphertext_b64 && bundle.salt_b64 && bundle.nonce_b64,
            Object.keys(bundle).join());
        assert.ok(!written.toString().includes(documents[0]), 'the entries are sealed');
        await shot(page, 'system-backup-en');

        // The first document's device share leaves the keyring: a backup leaves it out now.
        const user = 'k_device/' + documents[0];
        assert.equal(keyringItems(user).length, 1);
        removeKeyringItems(user);
        assert.equal(keyringItems(user).length, 0);
        assert.equal(await sharesFound('another pass'), 1);
        const device = fs.readFileSync(path.join(dataFolder(), 'device.json'));
        const secret = fs.readFileSync(path.join(dataFolder(), 'org_secret.bin'));

        // The trimmed pass phrase is another one: refused, nothing restored, nothing lost.
        await server.setDialog('open_backup', file);
        await page.fill('#backup-pass', 'pass phrase 8');
        assert.deepEqual(await press(page, '#btn-backup-import'), {text: WRONG_PASS, error: true});
        assert.equal(keyringItems(user).length, 0);
        assert.deepEqual(fs.readFileSync(file), written);
        assert.equal(await page.inputValue('#backup-pass'), 'pass phrase 8');
        // A cancelled open dialog, and a file that is no backup.
        await server.setDialog('open_backup', null);
        assert.deepEqual(
            await press(page, '#btn-backup-import'), {text: '복구가 취소되었습니다', error: true});
        const notBackup = path.join(process.env.HOME, 'notes.vxbackup');
        fs.writeFileSync(notBackup, 'plain notes');
        await server.setDialog('open_backup', notBackup);
        const damaged = await press(page, '#btn-backup-import');
        assert.equal(damaged.error, true);
        assert.match(damaged.text, /^직렬화 오류: ./);
        assert.equal(keyringItems(user).length, 0);

        // The right pass phrase: both shares stored, the list refreshed, the lost one back.
        await server.setDialog('open_backup', file);
        await page.fill('#backup-pass', ' pass phrase 8 ');
        const lists = count(invocations, 'list_documents');
        assert.deepEqual(
            await press(page, '#btn-backup-import'),
            {text: 'Restore complete — 2 document keys restored', error: false});
        await until('the list reloaded', () => count(invocations, 'list_documents') > lists);
        assert.equal(keyringItems(user).length, 1);
        assert.equal(await sharesFound('another pass'), 2);
        // The device record and the organisation secret were there: left as they were.
        assert.deepEqual(fs.readFileSync(path.join(dataFolder(), 'device.json')), device);
        assert.deepEqual(fs.readFileSync(path.join(dataFolder(), 'org_secret.bin')), secret);
        assert.deepEqual(problems, []);
        await context.close();
      });

  test('in Korean: eight Korean characters pass, the texts of the card', async () => {
    const {context, page} = await openApp(browser, server.baseUrl, {locale: 'ko-KR'});
    await page.click('.nav-btn[data-page="system"]');
    const file = path.join(process.env.HOME, 'korean.vxbackup');
    await server.setDialog('save_backup', file);
    await page.fill('#backup-pass', '가나다라마바사');
    assert.deepEqual(await press(page, '#btn-backup-export'), {text: SHORT_PASS, error: true});
    await page.fill('#backup-pass', '가나다라마바사아');
    assert.deepEqual(
        await press(page, '#btn-backup-export'),
        {text: '키 백업 완료 — 문서 키 2개 (' + file + ')', error: false});
    assert.ok(fs.existsSync(file));
    assert.equal(await page.inputValue('#backup-pass'), '');
    await page.$eval('#btn-backup-export', (b) => b.scrollIntoView({block: 'center'}));
    await shot(page, 'system-backup-ko');
    await server.setDialog('open_backup', file);
    await page.fill('#backup-pass', '가나다라마바사아');
    assert.deepEqual(
        await press(page, '#btn-backup-import'),
        {text: '복구 완료 — 문서 키 2개 복원', error: false});
    await context.close();
  });
});
