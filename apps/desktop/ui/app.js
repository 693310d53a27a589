// The page script: the frame (bridge, toast, navigation, start-up, activation dialog), the seal
// wizard and the documents page. Runs after i18n.js, on the web view's one script thread.
'use strict';

// ---------------------------------------------------------------------------------------------
// Frame

// The shell injects the bridge before the page's scripts run; it is taken once, here.
const invoke = (() => {
  const bridge = window.vantrope;
  if (bridge && typeof bridge.invoke === 'function') return bridge.invoke.bind(bridge);
  return () => Promise.reject('The command bridge is not available');
})();

const $ = (selector) => document.querySelector(selector);
const $$ = (selector) => Array.from(document.querySelectorAll(selector));
const tr = (key, values) => I18N.t(key, values);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const HTML_ENTITIES = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  '\'': '&#39;'
};
function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => HTML_ENTITIES[c]);
}

// A command's error is its text; anything else thrown is shown as text too.
function failureText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

let toastTimer = null;
function toast(message, isError = false) {
  const el = $('#toast');
  el.textContent = message;
  el.className = isError ? 'error' : '';
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(
      () => {
        el.classList.add('hidden');
        toastTimer = null;
      },
      isError ? 6000 : 3500,
  );
}

async function call(name, args = {}) {
  try {
    return await invoke(name, args);
  } catch (failure) {
    toast(failureText(failure), true);
    throw failure;
  }
}

function stateLabel(state) {
  const key = 'state.' + state;
  const text = tr(key);
  return text === key ? String(state) : text;
}

function fmtTime(value) {
  if (!value) return '';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return date.toLocaleString(I18N.getLocaleTag(), {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
  });
}

// A failed command has already shown its toast through call(); the action just ends.
function onEvent(el, type, handler) {
  if (!el) return;
  el.addEventListener(type, (event) => {
    Promise.resolve().then(() => handler(event)).catch(() => {});
  });
}

// Operations of the pages that are not built into this script yet are skipped.
function runPageOp(name, ...args) {
  const op = window[name];
  if (typeof op !== 'function') return Promise.resolve(undefined);
  return Promise.resolve().then(() => op(...args)).catch(() => undefined);
}

const PAGE_REFRESH = {
  seal: null,
  docs: 'refreshDocs',
  audit: 'refreshAudit',
  system: 'refreshSystem'
};

function showPage(button) {
  const page = button.getAttribute('data-page');
  $$('.nav-btn').forEach((b) => b.classList.remove('active'));
  button.classList.add('active');
  $$('.page').forEach((section) => section.classList.remove('active'));
  const section = document.getElementById('page-' + page);
  if (section) section.classList.add('active');
  $('#current-page-title').textContent = tr('nav.' + page);
  if (PAGE_REFRESH[page]) runPageOp(PAGE_REFRESH[page]);
}

function goToPage(page) {
  const button = $$('.nav-btn').find((b) => b.getAttribute('data-page') === page);
  if (button) button.click();
}

function activePage() {
  const button = $('.nav-btn.active');
  return button ? button.getAttribute('data-page') : null;
}

document.addEventListener('localechange', () => {
  const page = activePage();
  if (!page) return;
  $('#current-page-title').textContent = tr('nav.' + page);
  if (page !== 'seal' && PAGE_REFRESH[page]) runPageOp(PAGE_REFRESH[page]);
});

// Activation dialog

let activationTarget = null;

function openActivationModal(pkg) {
  activationTarget = pkg;
  const name = pkg.label ? pkg.label : pkg.original_file_name;
  $('#activation-title').textContent = tr('activation.title') + ' · ' + (name || '');
  $('#activation-file').textContent =
      (pkg.original_file_name || '') + ' · ' + (pkg.document_id || '');
  $('#activation-app').textContent = tr('activation.defaultApp');
  $('#activation-code').value = '';
  $('#activation-modal').classList.remove('hidden');
  setTimeout(() => $('#activation-code').focus(), 50);
}

function closeActivationModal() {
  $('#activation-modal').classList.add('hidden');
  activationTarget = null;
}

async function activateTarget() {
  const target = activationTarget;
  if (!target) return;
  const button = $('#activation-open');
  button.disabled = true;
  try {
    const answer = await call('activate_sealed_package', {
      path: target.path,
      invitation_code: $('#activation-code').value.trim(),
    });
    const label = (answer && answer.label) || target.label || target.original_file_name;
    closeActivationModal();
    runPageOp('loadSettingsUI');
    await runPageOp('openSecureView', {document_id: answer && answer.document_id, label});
    if (typeof window.svIsOpen === 'function' && window.svIsOpen()) toast(tr('activation.opened'));
  } finally {
    button.disabled = false;
  }
}

async function openReceivedPackage() {
  const pkg = await call('choose_sealed_package');
  if (pkg) openActivationModal(pkg);
}

// Start-up: the start-up package first, otherwise wait for the broker.
async function startupFlow() {
  try {
    const pkg = await invoke('get_startup_package', {});
    if (pkg && typeof pkg === 'object' && pkg.document_id) {
      openActivationModal(pkg);
      return;
    }
  } catch (failure) {
    toast(failureText(failure), true);
  }
  for (let attempt = 0; attempt < 50; attempt++) {
    try {
      await invoke('bootstrap_info', {});
    } catch (failure) {
      await sleep(200);
      continue;
    }
    runPageOp('loadSettingsUI');
    toast(tr('dynamic.ready'));
    return;
  }
  toast(tr('dynamic.bootFailed'), true);
}

function wireFrame() {
  $$('.nav-btn').forEach((button) => button.addEventListener('click', () => showPage(button)));
  onEvent($('#activation-close'), 'click', closeActivationModal);
  onEvent($('#activation-cancel'), 'click', closeActivationModal);
  onEvent($('#activation-open'), 'click', activateTarget);
  $('#activation-code').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      $('#activation-open').click();
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Seal wizard

const RECIPIENT_OPEN_URL = 'https://vantrope.app/open';

const wizard = {
  path: null,
  fileName: ''
};

function lastPathComponent(path) {
  const parts = String(path).split(/[\\/]/);
  return parts[parts.length - 1];
}

async function revealInFolder(path) {
  if (!path) return;
  try {
    await call('reveal_in_folder', {path});
  } catch (failure) {
    // The error toast is the whole answer.
  }
}

async function copyText(text, doneKey) {
  try {
    await navigator.clipboard.writeText(text);
    toast(tr(doneKey || 'dynamic.copied'));
  } catch (failure) {
    toast(text);
  }
}

function shareTermsLabel(hours, views, devices) {
  return [
    hours > 0 ? tr('dynamic.termHours', {hours}) : tr('share.noLimit'),
    views > 0 ? tr('dynamic.termViews', {count: views}) : tr('share.noLimit'),
    tr('dynamic.termDevices', {count: devices}),
  ].join(' · ');
}

async function composeInviteEmail({label, code, expiresAt, terms, openUrl, packagePath}) {
  const subject = tr('email.subject', {label});
  const body = tr('email.body', {
    label,
    code,
    openUrl: openUrl || RECIPIENT_OPEN_URL,
    expires: expiresAt ? fmtTime(expiresAt) : tr('invite.unlimited'),
    terms,
  });
  await call('open_mailto', {subject, body});
  if (packagePath) await revealInFolder(packagePath);
  toast(tr('dynamic.emailPrepared'));
}

async function startAnalysis(path) {
  $('#picked-path').textContent = path;
  await call('analyze_document', {path});
  wizard.path = path;
  wizard.fileName = lastPathComponent(path);
  $('#seal-target').textContent = wizard.fileName;
  $('#lock-summary').classList.remove('hidden');
  $('#seal-step3').classList.remove('hidden');
  $('#seal-result').classList.add('hidden');
  $('#seal-step3').scrollIntoView({behavior: 'smooth', block: 'center'});
  toast(tr('dynamic.readyToSeal', {file: wizard.fileName}));
}

async function pickDocument() {
  const path = await call('pick_file');
  if (!path) return;
  await startAnalysis(path);
}

async function createSample(kind, doneKey) {
  const path = await call('create_sample', {kind});
  toast(tr(doneKey));
  await startAnalysis(path);
}

function sealResultMarkup(answer, code, invitation, terms) {
  const parts = [];
  parts.push(
      '<h2>' + esc(tr('dynamic.sealCompleteTitle')) +
          ' — <span class="state LOCKED">LOCKED</span></h2>',
  );
  if (code) {
    parts.push(
        '<div class="invite-code-box">' +
            '<div class="invite-code-label">' + esc(tr('dynamic.inviteCode')) +
            '<span class="hint">' + esc(terms) + '</span></div>' +
            '<div class="invite-code-value" id="result-code">' + esc(code) + '</div>' +
            '<div class="row">' +
            '<button type="button" id="btn-copy-code" class="btn primary">' +
            esc(tr('dynamic.copyCode')) + '</button>' +
            '<button type="button" id="btn-email-send" class="btn">' +
            esc(tr('dynamic.emailSend')) + '</button>' +
            '<button type="button" id="btn-open-folder" class="btn">' +
            esc(tr('dynamic.openFolder')) + '</button>' +
            '</div></div>' +
            '<div class="warning-box"><span>①②</span><span>' + esc(tr('dynamic.sendBoth')) +
            '</span></div>',
    );
  } else {
    let line = '⚠ ' + tr('dynamic.noInviteCode');
    if (invitation.error) line += ' — ' + invitation.error;
    parts.push('<div class="warn-line">' + esc(line) + '</div>');
  }
  const digest = String(answer.digest || '');
  parts.push(
      '<div class="kv">' +
          '<div class="k">' + esc(tr('dynamic.deliveryFile')) + '</div><div class="v">' +
          esc(answer.package_path) + '</div>' +
          '<div class="k">' + esc(tr('dynamic.documentId')) + '</div><div class="v">' +
          esc(answer.document_id) + '</div>' +
          '<div class="k">' + esc(tr('dynamic.integrityId')) + '</div><div class="v">' +
          esc(digest.slice(0, 32) + '…') + '</div></div>',
  );
  parts.push(
      '<div class="warning-box"><span>✓</span><span>' + esc(tr('dynamic.fullSealChosen')) +
      '</span></div>');
  if (answer.conversion_notice_code) {
    parts.push(
        '<div class="warning-box"><span>⚠</span><span>' + esc(tr(answer.conversion_notice_code)) +
            '</span></div>',
    );
  }
  if (answer.render_fidelity === 'native-app') {
    parts.push(
        '<div class="warning-box"><span>◎</span><span>' + esc(tr('dynamic.fidelityNativeApp')) +
            '</span></div>',
    );
  }
  for (const warning of Array.isArray(answer.warnings) ? answer.warnings : []) {
    parts.push('<div class="warn-line">' + esc('⚠ ' + warning) + '</div>');
  }
  parts.push(
      '<div class="row mt-12"><button type="button" id="goto-docs" class="btn">' +
          esc(tr('dynamic.goDocs')) + '</button></div>',
  );
  return parts.join('');
}

async function sealDocument() {
  if (wizard.path === null) return;
  const hours = Number($('#share-access').value);
  const views = Number($('#share-views').value);
  const devices = Number($('#share-devices').value);
  const labelText = $('#policy-label').value;
  const button = $('#btn-seal');
  button.disabled = true;
  try {
    const answer = await call('seal_document', {
      path: wizard.path,
      selections: [],
      policy: {
        human_view_allowed: $('#policy-human').checked,
        ai_allowed: false,
        post_ai_state: 'LOCKED',
        capture_guard: $('#policy-capture-guard').checked,
      },
      label: labelText === '' ? null : labelText,
      mode: 'full',
      share: {access_hours: hours, max_views: views, max_devices: devices, code_hours: 168},
    });
    const invitation = answer.invitation || {};
    const code = invitation.enrollment_token || '';
    const terms = shareTermsLabel(hours, views, devices);
    const card = $('#seal-result');
    card.innerHTML = sealResultMarkup(answer, code, invitation, terms);
    card.classList.remove('hidden');
    if (code) {
      onEvent($('#btn-copy-code'), 'click', () => copyText(code, 'dynamic.codeCopied'));
      onEvent($('#btn-open-folder'), 'click', () => revealInFolder(answer.package_path));
      onEvent(
          $('#btn-email-send'),
          'click',
          () => composeInviteEmail({
            label: answer.label,
            code,
            expiresAt: invitation.expires_at,
            terms,
            openUrl: invitation.recipient_open_url,
            packagePath: answer.package_path,
          }),
      );
    }
    onEvent($('#goto-docs'), 'click', () => goToPage('docs'));
    card.scrollIntoView({behavior: 'smooth', block: 'start'});
    toast(tr('dynamic.sealDone'));
    if (code) await copyText(code, 'dynamic.codeCopied');
  } finally {
    button.disabled = false;
  }
}

function wireSealWizard() {
  onEvent($('#btn-open-received-home'), 'click', openReceivedPackage);
  onEvent($('#btn-start-seal'), 'click', () => {
    $('#seal-step1').scrollIntoView({behavior: 'smooth', block: 'center'});
    setTimeout(() => $('#btn-pick').focus(), 350);
  });
  onEvent($('#btn-pick'), 'click', pickDocument);
  onEvent($('#btn-sample'), 'click', () => createSample('docx', 'dynamic.sampleDocx'));
  onEvent($('#btn-sample-pdf'), 'click', () => createSample('pdf', 'dynamic.samplePdf'));
  onEvent($('#btn-seal'), 'click', sealDocument);
}

// ---------------------------------------------------------------------------------------------
// Documents page

const HUMAN_STATES = ['LOCKED', 'SEALED', 'CONSUMED', 'OPEN_HUMAN', 'OPEN_AI'];
const UNLOCK_STATES = ['LOCKED', 'CONSUMED', 'OPEN_HUMAN', 'OPEN_AI', 'TAMPERED'];

let inviteTarget = null;
let destroyTarget = null;

function accessLine(access, remainingViews) {
  if (access.owner) return tr('dynamic.accessOwner');
  if (access.allowed === false) return tr('dynamic.accessDenied') + ': ' + (access.error || '');
  const expiry = access.expires_at ?
      tr('dynamic.accessExpires') + ' ' + fmtTime(access.expires_at) :
      tr('dynamic.accessNoExpiry');
  const views = remainingViews === null ?
      tr('dynamic.accessUnlimitedViews') :
      tr('dynamic.accessRemainingViews', {count: remainingViews});
  return expiry + ' · ' + views;
}

function sealScopeLabel(entry) {
  return entry.atom_count > 1 ? tr('dynamic.scopeSelective', {count: entry.atom_count}) :
                                tr('dynamic.scopeFull');
}

function menuButton(act, text, {cls = '', disabled = false} = {}) {
  return (
      '<button type="button" data-act="' + act + '"' + (cls ? ' class="' + cls + '"' : '') +
      (disabled ? ' disabled' : '') + '>' + esc(text) + '</button>');
}

function docCardMarkup(entry) {
  const access = entry.current_access || {};
  const state = String(entry.state || '');
  const canHuman = HUMAN_STATES.includes(state) && access.allowed !== false;
  const remainingViews =
      access.max_views > 0 ? Math.max(0, access.max_views - (access.views_used || 0)) : null;
  const policy = entry.policy || {};
  const head = '<div class="doc-head"><span class="doc-label">' + esc(entry.label) +
      '</span><span class="state ' + esc(state) + '" title="' + esc(state) + '">' +
      esc(stateLabel(state)) + '</span>' +
      (entry.key_share_present !== true ?
           '<span class="tag risk3">' + esc(tr('dynamic.noServerKey')) + '</span>' :
           '') +
      '</div>';
  const meta = '<div class="doc-meta">' + esc(entry.file_name) + ' · ' +
      esc(sealScopeLabel(entry)) + ' · ' + fmtTime(entry.created_at) + '<br />' +
      esc(accessLine(access, remainingViews)) + '</div>';
  const menu = [
    menuButton('reveal', tr('dynamic.openFolder')),
    menuButton('verify', tr('dynamic.action.verify')),
    menuButton('sealed-view', tr('dynamic.action.sealed')),
  ];
  if (policy.native_edit_allowed) {
    menu.push(menuButton('human-native', tr('dynamic.action.humanNative'), {disabled: !canHuman}));
  }
  if (UNLOCK_STATES.includes(state)) menu.push(menuButton('unlock', tr('dynamic.action.unlock')));
  menu.push('<hr />');
  menu.push(
      menuButton('revoke', tr('dynamic.action.revoke'), {
        cls: 'warn',
        disabled: state === 'REVOKED' || state === 'DESTROYED_KEY',
      }),
  );
  menu.push(
      menuButton('destroy', tr('dynamic.action.destroy'), {
        cls: 'danger',
        disabled: entry.key_share_present !== true,
      }),
  );
  const actions = '<div class="doc-actions">' +
      '<button type="button" class="btn sm primary" data-act="human"' +
      (canHuman ? '' : ' disabled') + '>' + esc(tr('dynamic.action.human')) + '</button>' +
      '<button type="button" class="btn sm" data-act="invite">' + esc(tr('dynamic.action.invite')) +
      '</button>' +
      '<div class="doc-more"><button type="button" class="btn sm icon" data-act="more" title="' +
      esc(tr('dynamic.action.more')) + '" aria-haspopup="true" aria-expanded="false">⋯</button>' +
      '<div class="doc-menu hidden">' + menu.join('') + '</div></div></div>';
  return head + meta + actions;
}

function closeAllMenus() {
  $$('.doc-menu').forEach((menu) => menu.classList.add('hidden'));
  $$('[data-act="more"]').forEach((button) => button.setAttribute('aria-expanded', 'false'));
}

async function refreshDocs() {
  const answer = await call('list_documents');
  const documents = (answer && answer.documents) || [];
  const list = $('#doc-list');
  if (documents.length === 0) {
    list.innerHTML = '<div class="card hint">' + esc(tr('dynamic.noDocs')) + '</div>';
    return;
  }
  list.innerHTML = '';
  for (const entry of documents) {
    const card = document.createElement('div');
    card.className = 'doc-card';
    card.innerHTML = docCardMarkup(entry);
    card.querySelectorAll('[data-act]').forEach((button) => {
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        const act = button.getAttribute('data-act');
        if (act === 'more') {
          const menu = card.querySelector('.doc-menu');
          const wasOpen = !menu.classList.contains('hidden');
          closeAllMenus();
          if (!wasOpen) {
            menu.classList.remove('hidden');
            button.setAttribute('aria-expanded', 'true');
          }
          return;
        }
        closeAllMenus();
        Promise.resolve().then(() => runDocAction(act, entry)).catch(() => {});
      });
    });
    list.appendChild(card);
  }
}

async function runDocAction(act, entry) {
  switch (act) {
    case 'human':
      return runPageOp('openSecureView', entry);
    case 'human-native':
      return runPageOp('openHumanView', entry);
    case 'sealed-view':
      return runPageOp('openSealedView', entry);
    case 'verify': {
      const answer = await call('verify_integrity', {document_id: entry.document_id});
      if (answer.ok === true)
        toast(tr('dynamic.verifyOk'));
      else
        toast(tr('dynamic.verifyFail', {reason: (answer.reasons || []).join(' / ')}), true);
      return refreshDocs();
    }
    case 'invite':
      return openInviteModal(entry);
    case 'reveal':
      return revealInFolder(entry.package_path || entry.sealed_path);
    case 'unlock':
      await call('unlock_document', {document_id: entry.document_id});
      toast(tr('dynamic.unlocked'));
      return refreshDocs();
    case 'revoke':
      await call('revoke_document', {document_id: entry.document_id});
      toast(tr('dynamic.revoked'));
      return refreshDocs();
    case 'destroy':
      return openDestroyModal(entry);
    default:
      return undefined;
  }
}

function openInviteModal(entry) {
  inviteTarget = entry;
  $('#invite-title').textContent = tr('invite.title') + ' · ' + (entry.label || '');
  $('#invite-max-uses').value = '1';
  $('#invite-code-hours').value = '24';
  $('#invite-access-hours').value = '0';
  $('#invite-max-views').value = '0';
  const result = $('#invite-result');
  result.innerHTML = '';
  result.classList.add('hidden');
  $('#invite-modal').classList.remove('hidden');
}

function closeInviteModal() {
  $('#invite-modal').classList.add('hidden');
  inviteTarget = null;
}

async function createInvitation() {
  const target = inviteTarget;
  if (!target) return;
  const answer = await call('create_device_invitation', {
    document_id: target.document_id,
    max_uses: Number($('#invite-max-uses').value),
    code_expires_hours: Number($('#invite-code-hours').value),
    access_duration_hours: Number($('#invite-access-hours').value),
    max_views: Number($('#invite-max-views').value),
  });
  const openUrl = answer.recipient_open_url || RECIPIENT_OPEN_URL;
  const code = answer.enrollment_token;
  const result = $('#invite-result');
  result.innerHTML = '<div>' + esc(code) + ' · ' + esc(tr('dynamic.inviteExpires')) + ': ' +
      esc(fmtTime(answer.expires_at)) + ' · ' + esc(openUrl) +
      '</div><div class="row"><button type="button" id="invite-email" class="btn">' +
      esc(tr('dynamic.emailSend')) + '</button></div>';
  result.classList.remove('hidden');
  onEvent(
      $('#invite-email'),
      'click',
      () => composeInviteEmail({
        label: (target && target.label) || '',
        code,
        expiresAt: answer.expires_at,
        terms: shareTermsLabel(
            Number($('#invite-access-hours').value),
            Number($('#invite-max-views').value),
            Number($('#invite-max-uses').value),
            ),
        openUrl,
        packagePath: target.package_path || target.sealed_path,
      }),
  );
  try {
    await navigator.clipboard.writeText(code + '\n' + openUrl);
  } catch (failure) {
    // A refused clipboard changes nothing: the code is on screen.
  }
  toast(tr('dynamic.inviteCreated'));
}

function openDestroyModal(entry) {
  destroyTarget = entry;
  $('#destroy-confirm').value = '';
  $('#destroy-modal').classList.remove('hidden');
}

// The policy server accepts only its own phrase; the phrase of the page's language stands for it.
const DESTROY_CONFIRMATION = '영구 폐기';

async function destroyKey() {
  const target = destroyTarget;
  if (!target) return;
  const typed = $('#destroy-confirm').value.trim();
  const confirmation = typed === tr('modal.destroy.phrase') ? DESTROY_CONFIRMATION : typed;
  const answer = await call('destroy_policy_key', {document_id: target.document_id, confirmation});
  $('#destroy-modal').classList.add('hidden');
  if (answer && answer.pending) {
    toast(tr('dynamic.approvalPending', {approvals: answer.approvals, required: answer.required}));
  } else {
    toast(tr('dynamic.keyDestroyed'));
  }
  await refreshDocs();
}

function wireDocsPage() {
  onEvent($('#btn-import-doc'), 'click', openReceivedPackage);
  onEvent($('#btn-refresh-docs'), 'click', refreshDocs);
  onEvent($('#invite-close'), 'click', closeInviteModal);
  onEvent($('#invite-cancel'), 'click', closeInviteModal);
  onEvent($('#invite-create'), 'click', createInvitation);
  onEvent($('#destroy-cancel'), 'click', () => $('#destroy-modal').classList.add('hidden'));
  onEvent($('#destroy-go'), 'click', destroyKey);
  document.addEventListener('click', closeAllMenus);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeAllMenus();
  });
}

// ---------------------------------------------------------------------------------------------

wireFrame();
wireSealWizard();
wireDocsPage();
startupFlow();
