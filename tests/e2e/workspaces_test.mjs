// Workspaces on the system page in Chromium, in remote mode against the real cloud server: two
// devices each with a workspace of its own, one joining the other's with an enrolment token,
// switching between the two, the join and switch refusals with the server's and the desktop's
// texts, and a device enrolled at registration through the settings' token, or refused there.
//   node workspaces_test.mjs <vantrope-invoke-server> <binary dir> <vantrope-cloud-server>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {after, before, clearToast, cloudUrl, count, describe, launchBrowser, openApp, requestsSeen, shot, startCloudServer, startInvokeServer, test, until, untilBrokerReady, waitForToast} from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A device of its own on this machine: its home and data folder, its settings and its name.
async function startDevice(name, settings, {ready = true} = {}) {
  const home = path.join(process.env.HOME, 'devices', name);
  const data = path.join(home, '.local', 'share');
  fs.mkdirSync(path.join(data, 'Vantrope'), {recursive: true, mode: 0o700});
  fs.writeFileSync(path.join(data, 'Vantrope', 'config.json'), JSON.stringify(settings));
  const server =
      await startInvokeServer({env: {HOME: home, XDG_DATA_HOME: data, COMPUTERNAME: name}});
  if (!ready) return server;
  await untilBrokerReady(server);
  server.deviceId = (await server.invoke('bootstrap_info')).ok.device_id;
  return server;
}

async function ok(server, name, args) {
  const answer = await server.invoke(name, args);
  assert.ok(answer.ok, name + ': ' + JSON.stringify(answer));
  return answer.ok;
}

const options = (page) => page.$$eval(
    '#workspace-select option',
    (all) => all.map((o) => ({value: o.value, text: o.textContent, selected: o.selected})));

describe('workspaces, remote mode', () => {
  let cloud;
  let deskA;
  let deskB;
  let workspaceA;
  let workspaceB;
  before(async () => {
    cloud = await startCloudServer(path.join(process.env.HOME, 'cloud'));
    const remote = {server_mode: 'remote', remote_base_url: cloudUrl()};
    deskA = await startDevice('desk-a', remote);
    deskB = await startDevice('desk-b', remote);
    const current = async (server) =>
        (await ok(server, 'list_workspaces')).workspaces.find((w) => w.current).organization_id;
    workspaceA = await current(deskA);
    workspaceB = await current(deskB);
    assert.notEqual(workspaceA, workspaceB);
  });
  after(async () => {
    await deskA?.stop();
    await deskB?.stop();
    await cloud?.stop();
  });

  test('join with an enrolment token, switch between the two, the refusals', async () => {
    const {context, page, problems, invocations} =
        await openApp(browser, deskB.baseUrl, {locale: 'en-US'});
    await page.click('.nav-btn[data-page="system"]');
    await page.waitForSelector('#workspace-control:not(.hidden)');
    // The selector's accessible name is the translated screen-reader text of its label.
    assert.equal(
        await page.getByRole('combobox', {name: 'Current workspace'}).getAttribute('id'),
        'workspace-select');
    assert.deepEqual(
        await options(page),
        [{value: workspaceB, text: 'desk-b의 워크스페이스 · admin', selected: true}]);
    await page.waitForFunction(
        () => document.querySelector('#org-info h2')?.textContent === 'desk-b의 워크스페이스');
    assert.match(await page.textContent('#system-info'), /Remote · SaaS\/on-prem/);
    assert.match(await page.textContent('#org-info'), /desk-b\s*admin\s*device_/);

    // The join field names the code and shows how the server's codes begin.
    assert.equal(
        await page.getAttribute('#workspace-join-token', 'placeholder'),
        'Enrollment token (vxe_…)');
    assert.equal(await page.getAttribute('#workspace-join-token', 'type'), 'password');
    const join = async (token) => {
      await page.fill('#workspace-join-token', token);
      await clearToast(page);
      await page.click('#btn-workspace-join');
      return waitForToast(page);
    };
    // Refused: an unknown token, a revoked one. The field keeps its text, nothing is refreshed.
    const refreshes = count(invocations, 'list_workspaces');
    assert.deepEqual(
        await join('  NOT-A-TOKEN  '), {text: '유효하지 않은 등록 토큰입니다', error: true});
    assert.equal(await page.inputValue('#workspace-join-token'), '  NOT-A-TOKEN  ');
    const revoked = await ok(
        deskA, 'create_organization_enrollment', {role: 'member', max_uses: 5, expires_hours: 1});
    assert.match(revoked.enrollment_token, /^vxe_/);
    await ok(deskA, 'revoke_organization_enrollment', {enrollment_token: revoked.enrollment_token});
    assert.deepEqual(
        await join(revoked.enrollment_token), {text: '철회된 등록 토큰입니다', error: true});
    await requestsSeen(page, invocations);
    assert.equal(count(invocations, 'list_workspaces'), refreshes);
    assert.equal((await options(page)).length, 1);

    // Joined, the token trimmed: the joined workspace is current, the four views refreshed.
    const enrolment = await ok(
        deskA, 'create_organization_enrollment', {role: 'member', max_uses: 5, expires_hours: 1});
    const before = ['list_documents', 'get_audit', 'get_org', 'list_workspaces'].map(
        (n) => count(invocations, n));
    assert.deepEqual(
        await join('  ' + enrolment.enrollment_token + '  '),
        {text: 'Joined workspace', error: false});
    assert.deepEqual(
        ['list_documents', 'get_audit', 'get_org', 'list_workspaces'].map(
            (n, i) => count(invocations, n) - before[i]),
        [1, 1, 1, 1]);
    assert.equal(await page.inputValue('#workspace-join-token'), '');
    const listed = (await ok(deskB, 'list_workspaces')).workspaces;
    const names = {
      [workspaceA]: 'desk-a의 워크스페이스 · member',
      [workspaceB]: 'desk-b의 워크스페이스 · admin'
    };
    assert.deepEqual(
        await options(page),
        listed.map(
            (w) =>
                ({value: w.organization_id, text: names[w.organization_id], selected: w.current})));
    assert.equal(listed.find((w) => w.current).organization_id, workspaceA);
    assert.equal(await page.textContent('#org-info h2'), 'desk-a의 워크스페이스');
    const orgText = await page.textContent('#org-info');
    assert.match(orgText, /desk-a\s*admin/);
    assert.match(orgText, /desk-b\s*member/);
    await shot(page, 'workspaces-en');

    // Switched back to its own workspace.
    await clearToast(page);
    await page.selectOption('#workspace-select', workspaceB);
    assert.deepEqual(await waitForToast(page), {text: 'Workspace switched', error: false});
    assert.equal(await page.textContent('#org-info h2'), 'desk-b의 워크스페이스');
    assert.equal(await page.inputValue('#workspace-select'), workspaceB);
    assert.equal(
        (await ok(deskB, 'list_workspaces')).workspaces.find((w) => w.current).organization_id,
        workspaceB);

    // Revoked in the other workspace: switching there is refused, the choice stays, nothing is
    // refreshed; joining again is refused by the server.
    await ok(deskA, 'revoke_device', {device_id: deskB.deviceId});
    const orgs = count(invocations, 'get_org');
    await clearToast(page);
    await page.selectOption('#workspace-select', workspaceA);
    assert.deepEqual(
        await waitForToast(page), {text: '이 기기가 참여한 워크스페이스가 아닙니다', error: true});
    assert.equal(await page.inputValue('#workspace-select'), workspaceA);
    assert.equal(await page.textContent('#org-info h2'), 'desk-b의 워크스페이스');
    await requestsSeen(page, invocations);
    assert.equal(count(invocations, 'get_org'), orgs);
    assert.deepEqual(
        await join(enrolment.enrollment_token),
        {text: '이 워크스페이스에서 철회된 장치입니다', error: true});
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a device enrolled through the settings token starts in that workspace', async () => {
    const enrolment = await ok(
        deskA, 'create_organization_enrollment', {role: 'admin', max_uses: 1, expires_hours: 1});
    const deskC = await startDevice('desk-c', {
      server_mode: 'remote',
      remote_base_url: cloudUrl(),
      remote_enrollment_token: enrolment.enrollment_token
    });
    try {
      const {context, page} = await openApp(browser, deskC.baseUrl, {locale: 'ko-KR'});
      await page.click('.nav-btn[data-page="system"]');
      await page.waitForSelector('#workspace-control:not(.hidden)');
      assert.deepEqual(
          await options(page),
          [{value: workspaceA, text: 'desk-a의 워크스페이스 · admin', selected: true}]);
      await page.waitForFunction(
          () => document.querySelector('#org-info h2')?.textContent === 'desk-a의 워크스페이스');
      assert.match(await page.textContent('#system-info'), /원격/);
      assert.match(await page.textContent('#org-info'), /desk-c\s*admin/);
      await page.$eval('#org-info', (el) => el.scrollIntoView({block: 'center'}));
      await shot(page, 'workspaces-ko');
      await context.close();
    } finally {
      await deskC.stop();
    }
  });

  test('an unknown enrolment token in the settings: no device, the page says so', async () => {
    const deskD = await startDevice(
        'desk-d', {
          server_mode: 'remote',
          remote_base_url: cloudUrl(),
          remote_enrollment_token: 'vxe_00000000000000000000000000000000'
        },
        {ready: false});
    try {
      const {context, page} = await openApp(browser, deskD.baseUrl, {locale: 'en-US'});
      await until('the broker failed', () => deskD.output().includes('브로커 초기화 실패: '), 20000);
      assert.match(
          deskD.output(),
          /브로커 초기화 실패: .*유효하지 않은 등록 토큰 또는 초대 코드입니다/);
      await page.click('.nav-btn[data-page="system"]');
      await page.waitForFunction(
          () => document.getElementById('system-info').textContent ===
              'Broker initializing… Try again shortly.');
      assert.equal(
          await waitForToast(page, '브로커가 아직 초기화되지 않았습니다. 잠시 후 다시 시도하세요.')
              .then((t) => t.error),
          true);
      assert.equal(await page.isHidden('#workspace-control'), true);
      await context.close();
    } finally {
      await deskD.stop();
    }
  });
});
