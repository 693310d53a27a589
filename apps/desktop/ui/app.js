// The page script: the frame (bridge, toast, navigation, start-up, activation dialog), the seal
// wizard, the documents page, the viewers, the audit page and the system page. Runs after
// i18n.js, on the web view's one script thread.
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

// The toast's height, for the band at the window's foot that a dialog leaves it (style.css): a
// message of several lines widens the band, so that it never covers a dialog's buttons.
function measureToast() {
  const el = $('#toast');
  const height = el.classList.contains('hidden') ? 0 : el.getBoundingClientRect().height;
  document.documentElement.style.setProperty('--toast-height', Math.ceil(height) + 'px');
}

let toastTimer = null;
function toast(message, isError = false) {
  const el = $('#toast');
  el.textContent = message;
  el.className = isError ? 'error' : '';
  measureToast();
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
    // One view at a time: an open one is closed, and reported, before the new one opens.
    if (typeof window.svIsOpen === 'function' && window.svIsOpen()) {
      await runPageOp('closeSecureView');
    }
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

// A later start of the program handed its package to this window: it is offered as at a start
// with that package.
async function offerHandedPackage() {
  try {
    const pkg = await invoke('get_startup_package', {});
    if (pkg && typeof pkg === 'object' && pkg.document_id) openActivationModal(pkg);
  } catch (failure) {
    toast(failureText(failure), true);
  }
}

function wireFrame() {
  // However the toast changes size (hidden, another message, the window's width), the band follows.
  if (typeof ResizeObserver === 'function') new ResizeObserver(measureToast).observe($('#toast'));
  window.addEventListener('vantrope-package', offerHandedPackage);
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
  // The label names the document: the next one starts without the last one's.
  $('#policy-label').value = '';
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
      '<h2>' + esc(tr('dynamic.sealCompleteTitle')) + ' — <span class="state LOCKED">' +
          esc(stateLabel('LOCKED')) + '</span></h2>',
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
  result.classList.remove('refused');
  result.classList.add('hidden');
  $('#invite-modal').classList.remove('hidden');
}

function closeInviteModal() {
  $('#invite-modal').classList.add('hidden');
  inviteTarget = null;
}

// The result line below the fields: in a short window it would open out of sight.
function showInviteResult(markup, refused) {
  const result = $('#invite-result');
  result.innerHTML = markup;
  result.classList.toggle('refused', refused);
  result.classList.remove('hidden');
  result.scrollIntoView({behavior: 'smooth', block: 'nearest'});
}

async function createInvitation() {
  const target = inviteTarget;
  if (!target) return;
  let answer;
  try {
    answer = await call('create_device_invitation', {
      document_id: target.document_id,
      max_uses: Number($('#invite-max-uses').value),
      code_expires_hours: Number($('#invite-code-hours').value),
      access_duration_hours: Number($('#invite-access-hours').value),
      max_views: Number($('#invite-max-views').value),
    });
  } catch (failure) {
    // The toast passes; the dialog, where the user is looking, keeps the refusal.
    showInviteResult('<div>' + esc(failureText(failure)) + '</div>', true);
    throw failure;
  }
  const openUrl = answer.recipient_open_url || RECIPIENT_OPEN_URL;
  const code = answer.enrollment_token;
  showInviteResult(
      '<div>' + esc(code) + ' · ' + esc(tr('dynamic.inviteExpires')) + ': ' +
          esc(fmtTime(answer.expires_at)) + ' · ' + esc(openUrl) +
          '</div><div class="row"><button type="button" id="invite-email" class="btn">' +
          esc(tr('dynamic.emailSend')) + '</button></div>',
      false);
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
// Secure viewer

const SV_DEFAULT_ASPECT = 0.77;

const sv = {
  token: null,
  pageCount: 0,
  aspects: [],
  zoom: 1,
  timer: null,
  observer: null,
  loaded: new Set(),
  hits: [],
  hitIndex: -1,
  capped: false
};

function svIsOpen() {
  return !$('#secure-viewer').classList.contains('hidden');
}

function svAspect(page) {
  const aspect = sv.aspects[page];
  return typeof aspect === 'number' && aspect > 0 ? aspect : SV_DEFAULT_ASPECT;
}

function svSlot(page) {
  return $('#sv-scroll').querySelector('.sv-page[data-page="' + page + '"]');
}

function svPlaceholder(page, text) {
  const el = document.createElement('div');
  el.className = 'sv-placeholder';
  el.style.aspectRatio = String(svAspect(page));
  el.textContent = text;
  return el;
}

function svPageUrl(page, width, alternate) {
  const path = sv.token + '/' + page + '?w=' + width;
  const windowsForm = 'http://sealview.localhost/' + path;
  const nativeForm = 'sealview://localhost/' + path;
  const windowsFirst = navigator.userAgent.includes('Windows');
  return windowsFirst !== Boolean(alternate) ? windowsForm : nativeForm;
}

function svPageWidth() {
  const clientWidth = $('#sv-scroll').clientWidth || 1000;
  const base = Math.min(1000, clientWidth * 0.94);
  const ratio = window.devicePixelRatio || 1;
  return Math.round(Math.min(2200, Math.max(320, base * sv.zoom * ratio)));
}

function svRenderPage(slot) {
  if (!slot || !sv.token) return;
  const page = Number(slot.getAttribute('data-page'));
  if (sv.loaded.has(page)) return;
  sv.loaded.add(page);
  const width = svPageWidth();
  const img = document.createElement('img');
  img.draggable = false;
  img.alt = 'page ' + (page + 1);
  // The page keeps its height while its image loads, so that nothing below it moves.
  img.style.aspectRatio = 'auto ' + svAspect(page);
  let failures = 0;
  img.addEventListener('error', () => {
    failures += 1;
    if (failures === 1) {
      img.src = svPageUrl(page, width, true);
      return;
    }
    sv.loaded.delete(page);
    slot.replaceChildren(svPlaceholder(page, tr('viewer.pageFailed')));
  });
  img.addEventListener('load', () => svPaintHits(page));
  img.src = svPageUrl(page, width, false);
  const badge = document.createElement('span');
  badge.className = 'sv-page-num';
  badge.textContent = (page + 1) + ' / ' + sv.pageCount;
  slot.replaceChildren(img, badge);
}

function svBuildPages() {
  const scroll = $('#sv-scroll');
  scroll.replaceChildren();
  scroll.style.setProperty('--sv-zoom', String(sv.zoom));
  sv.loaded.clear();
  if (sv.observer) sv.observer.disconnect();
  sv.observer = new IntersectionObserver((entries) => {
    entries.forEach((entry) => {
      if (entry.isIntersecting) svRenderPage(entry.target);
    });
  }, {root: scroll, rootMargin: '600px 0px'});
  for (let page = 0; page < sv.pageCount; page++) {
    const slot = document.createElement('div');
    slot.className = 'sv-page';
    slot.setAttribute('data-page', String(page));
    slot.appendChild(svPlaceholder(page, String(page + 1)));
    scroll.appendChild(slot);
    sv.observer.observe(slot);
  }
}

function svPaintHits(page) {
  const slot = svSlot(page);
  if (!slot) return;
  slot.querySelectorAll('.sv-hit').forEach((el) => el.remove());
  const img = slot.querySelector('img');
  if (!img || !img.complete || !img.naturalHeight) return;
  const slotBox = slot.getBoundingClientRect();
  const imgBox = img.getBoundingClientRect();
  if (!imgBox.height) return;
  sv.hits.forEach((hit, index) => {
    if (hit.page !== page) return;
    const el = document.createElement('div');
    el.className = index === sv.hitIndex ? 'sv-hit current' : 'sv-hit';
    el.setAttribute('data-hit', String(index));
    el.style.left = (imgBox.left - slotBox.left + hit.left * imgBox.width) + 'px';
    el.style.top = (imgBox.top - slotBox.top + hit.top * imgBox.height) + 'px';
    el.style.width = Math.max(3, hit.width * imgBox.width) + 'px';
    el.style.height = Math.max(3, hit.height * imgBox.height) + 'px';
    slot.appendChild(el);
  });
}

function svRepaintAllHits() {
  const pages = new Set(sv.hits.map((hit) => hit.page));
  pages.forEach((page) => svPaintHits(page));
}

function svClearHits() {
  $('#sv-scroll').querySelectorAll('.sv-hit').forEach((el) => el.remove());
}

function svCounterText() {
  return (sv.hitIndex + 1) + '/' + sv.hits.length + (sv.capped ? '+' : '');
}

async function svSearch() {
  if (!svIsOpen() || !sv.token) return;
  const query = $('#sv-query').value.trim();
  if (!query) {
    sv.hits = [];
    sv.hitIndex = -1;
    $('#sv-search-count').textContent = '';
    svClearHits();
    return;
  }
  const answer = await call('search_secure_view', {view_token: sv.token, query});
  sv.hits = Array.isArray(answer && answer.hits) ? answer.hits : [];
  sv.capped = Boolean(answer && answer.capped === true);
  sv.hitIndex = sv.hits.length ? 0 : -1;
  svClearHits();
  $('#sv-search-count').textContent = sv.hits.length ? svCounterText() : tr('viewer.noMatch');
  const pages = Array.isArray(answer && answer.pages) ? answer.pages : [];
  pages.forEach((page) => svRenderPage(svSlot(page)));
  svRepaintAllHits();
  if (sv.hits.length) svGoToHit(0);
}

function svGoToHit(index) {
  if (!sv.hits.length) return;
  sv.hitIndex = ((index % sv.hits.length) + sv.hits.length) % sv.hits.length;
  $('#sv-search-count').textContent = svCounterText();
  const hit = sv.hits[sv.hitIndex];
  const slot = svSlot(hit.page);
  svRenderPage(slot);
  svRepaintAllHits();
  const scroll = $('#sv-scroll');
  const drawn = scroll.querySelector('.sv-hit[data-hit="' + sv.hitIndex + '"]');
  if (drawn) {
    drawn.scrollIntoView({behavior: 'smooth', block: 'center'});
  } else if (slot) {
    // The slot's top in the scroll area's content, wherever the area stands now.
    const slotTop =
        slot.getBoundingClientRect().top - scroll.getBoundingClientRect().top + scroll.scrollTop;
    const top = slotTop + hit.top * slot.offsetHeight - scroll.clientHeight / 2;
    scroll.scrollTo({top: Math.max(0, top), behavior: 'smooth'});
  }
}

const svClamp = (value, low, high) => Math.min(high, Math.max(low, value));

// The reader's place: the current hit while it stands in the view, else the middle of the view;
// a point of one page, in fractions of its slot, and where that point stands in the view. Only a
// hit is kept in place sideways; otherwise the sideways scroll is left as it was.
function svPlace() {
  const scroll = $('#sv-scroll');
  const view = scroll.getBoundingClientRect();
  const placeOf = (slot, x, y) => {
    const box = slot.getBoundingClientRect();
    return {
      page: Number(slot.getAttribute('data-page')),
      fx: x === null || !box.width ? null : svClamp((x - box.left) / box.width, 0, 1),
      fy: box.height ? svClamp((y - box.top) / box.height, 0, 1) : 0,
      vx: x === null ? null : svClamp(x - view.left, 0, scroll.clientWidth),
      vy: svClamp(y - view.top, 0, scroll.clientHeight),
    };
  };
  const hit = sv.hits[sv.hitIndex];
  const hitSlot = hit && svSlot(hit.page);
  if (hitSlot) {
    const box = hitSlot.getBoundingClientRect();
    const y = box.top + (hit.top + hit.height / 2) * box.height;
    if (y >= view.top && y <= view.top + scroll.clientHeight) {
      return placeOf(hitSlot, box.left + (hit.left + hit.width / 2) * box.width, y);
    }
  }
  const y = view.top + scroll.clientHeight / 2;
  let nearest = null;
  let distance = Infinity;
  scroll.querySelectorAll('.sv-page').forEach((slot) => {
    const box = slot.getBoundingClientRect();
    const d = y < box.top ? box.top - y : (y > box.bottom ? y - box.bottom : 0);
    if (d < distance) {
      distance = d;
      nearest = slot;
    }
  });
  return nearest ? placeOf(nearest, null, y) : null;
}

function svRestorePlace(place) {
  const slot = place && svSlot(place.page);
  if (!slot) return;
  const scroll = $('#sv-scroll');
  const view = scroll.getBoundingClientRect();
  const box = slot.getBoundingClientRect();
  scroll.scrollTop += box.top + place.fy * box.height - view.top - place.vy;
  if (place.fx !== null) {
    scroll.scrollLeft += box.left + place.fx * box.width - view.left - place.vx;
  }
}

// The rebuild drops every page; the reader's place is put back where it stood in the view, so
// that the page and the current hit stay in sight and the hit is painted as its page loads.
function svZoom(delta) {
  if (!svIsOpen()) return;
  const place = svPlace();
  sv.zoom = Math.min(2.5, Math.max(0.6, Math.round((sv.zoom + delta) * 100) / 100));
  svBuildPages();
  svRestorePlace(place);
}

function svLeaseText(left) {
  return Math.floor(left / 60) + ':' + String(left % 60).padStart(2, '0');
}

function svStartCountdown(expiresAt) {
  if (sv.timer) clearInterval(sv.timer);
  const end = new Date(expiresAt).getTime();
  sv.timer = setInterval(() => {
    const left = Math.max(0, Math.floor((end - Date.now()) / 1000)) || 0;
    const badge = $('#sv-lease');
    badge.textContent = svLeaseText(left);
    badge.classList.toggle('warn', left <= 60);
    if (left === 0) {
      closeSecureView();
      toast(tr('dynamic.leaseExpired'), true);
    }
  }, 500);
}

// The search box is as wide as its placeholder in every language, within the style sheet's
// bounds. An engine without `field-sizing` (WebKitGTK 2.50, the window's) gets the width that it
// lays the placeholder's text out in, with the room it keeps for the box's clear button: the
// text is put in the box for the measure and the box's own content is put back.
function svFitSearchBox() {
  if (window.CSS && CSS.supports('field-sizing', 'content')) return;
  const box = $('#sv-query');
  // Measured only where it is drawn: the viewer fits it again when it opens.
  if (box.getClientRects().length === 0) return;
  const style = getComputedStyle(box);
  const {value, selectionStart, selectionEnd} = box;
  box.style.width = '';
  box.value = box.placeholder;
  const borders = (parseFloat(style.borderLeftWidth) || 0) + (parseFloat(style.borderRightWidth) || 0);
  const width = box.scrollWidth + borders;
  box.value = value;
  box.setSelectionRange(selectionStart, selectionEnd);
  box.style.width = Math.ceil(width) + 'px';
}

document.addEventListener('localechange', svFitSearchBox);

async function openSecureView(d) {
  const answer = await call('open_secure_view', {document_id: d.document_id});
  sv.token = answer.view_token;
  sv.pageCount = Number(answer.page_count) || 0;
  sv.aspects = Array.isArray(answer.aspect_ratios) ? answer.aspect_ratios : [];
  sv.zoom = 1;
  sv.hits = [];
  sv.hitIndex = -1;
  sv.capped = false;
  $('#sv-query').value = '';
  $('#sv-search-count').textContent = '';
  $('#sv-title').textContent = answer.label || d.label || answer.file_name || '';
  $('#sv-mark').textContent = answer.watermark || '';
  $('#sv-pages').textContent =
      tr(sv.pageCount === 1 ? 'viewer.pageCountOne' : 'viewer.pageCount', {count: sv.pageCount});
  $('#sv-lease').textContent = '';
  $('#sv-lease').classList.remove('warn');
  const guard = $('#sv-guard');
  if (answer.capture_guard_requested === true) {
    const active = answer.capture_guard_active === true;
    guard.textContent = tr(active ? 'viewer.captureGuardOn' : 'viewer.captureGuardFailed');
    guard.className = active ? 'sv-guard' : 'sv-guard warn';
    if (!active && typeof answer.capture_guard_error === 'string') {
      toast(answer.capture_guard_error, true);
    }
  } else {
    guard.className = 'sv-guard hidden';
  }
  $('#secure-viewer').classList.remove('hidden');
  svFitSearchBox();
  svBuildPages();
  // The scroll area keeps its offset while hidden: each opening starts at the first page.
  $('#sv-scroll').scrollTo(0, 0);
  svStartCountdown(answer.expires_at);
  runPageOp('refreshDocs');
}

async function closeSecureView() {
  const token = sv.token;
  if (sv.timer) clearInterval(sv.timer);
  sv.timer = null;
  if (sv.observer) sv.observer.disconnect();
  sv.observer = null;
  sv.token = null;
  sv.loaded.clear();
  sv.hits = [];
  sv.hitIndex = -1;
  $('#sv-scroll').replaceChildren();
  $('#secure-viewer').classList.add('hidden');
  if (!token) return;
  try {
    const answer = await call('close_secure_view', {view_token: token});
    if (answer && answer.pages_viewed !== undefined && answer.pages_viewed !== null) {
      toast(tr('viewer.closed', {
        viewed: answer.pages_viewed,
        total: answer.page_count,
        searches: answer.searches === undefined || answer.searches === null ? 0 : answer.searches
      }));
    }
  } catch (failure) {
    // The error toast is the whole answer.
  }
  runPageOp('refreshDocs');
}

function svKeyGuard(event) {
  const key = String(event.key || '').toLowerCase();
  const ctrl = event.ctrlKey;
  if (key === 'f12' || (ctrl && event.shiftKey && ['i', 'j', 'c'].includes(key))) {
    event.preventDefault();
    return;
  }
  if (!svIsOpen()) return;
  const query = $('#sv-query');
  const inSearch = document.activeElement === query;
  if (key === 'escape') {
    event.preventDefault();
    if (inSearch) {
      query.blur();
    } else {
      closeSecureView();
    }
    return;
  }
  if (ctrl && key === 'f') {
    event.preventDefault();
    query.focus();
    return;
  }
  if (ctrl && ['s', 'p', 'r', 'u'].includes(key)) {
    event.preventDefault();
    toast(tr('viewer.blocked'), true);
    return;
  }
  if (ctrl && ['c', 'x', 'a'].includes(key)) {
    if (!inSearch) {
      event.preventDefault();
      toast(tr('viewer.blocked'), true);
    }
    return;
  }
  if (key === 'printscreen') {
    toast(tr('viewer.captureWarning'), true);
    return;
  }
  if (inSearch || ctrl) return;
  if (key === '+' || key === '=') svZoom(0.25);
  if (key === '-') svZoom(-0.25);
}

function wireSecureViewer() {
  onEvent($('#sv-close'), 'click', closeSecureView);
  onEvent($('#sv-find'), 'click', svSearch);
  onEvent($('#sv-find-prev'), 'click', () => svGoToHit(sv.hitIndex - 1));
  onEvent($('#sv-find-next'), 'click', () => svGoToHit(sv.hitIndex + 1));
  onEvent($('#sv-zoom-in'), 'click', () => svZoom(0.25));
  onEvent($('#sv-zoom-out'), 'click', () => svZoom(-0.25));
  $('#sv-query').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    if (sv.hits.length && $('#sv-query').value.trim()) {
      svGoToHit(sv.hitIndex + 1);
    } else {
      svSearch().catch(() => {});
    }
  });
  document.addEventListener('keydown', svKeyGuard);
  document.addEventListener('contextmenu', (event) => {
    if (svIsOpen()) event.preventDefault();
  });
  document.addEventListener('dragstart', (event) => {
    if (svIsOpen()) event.preventDefault();
  });
  window.addEventListener('resize', () => {
    if (svIsOpen() && sv.hits.length) svRepaintAllHits();
  });
  window.addEventListener('beforeunload', () => {
    if (sv.token) invoke('close_secure_view', {view_token: sv.token}).catch(() => {});
  });
}

// ---------------------------------------------------------------------------------------------
// Human view and sealed view dialogs

const COPY_DISABLED_TEXT = 'Copy is disabled in the secure preview';

let currentSession = null;
let leaseTimer = null;

function renderBlocks(blocks) {
  const paragraphs = (Array.isArray(blocks) ? blocks : []).map((block) => {
    const segments = Array.isArray(block && block.segments) ? block.segments : [];
    const inner = segments.map((segment) => {
      if (!segment.sealed) return esc(segment.text);
      if (segment.resolved) {
        const title = [segment.atom_type, segment.risk, segment.token].map(esc).join(' · ');
        return '<span class="atom-resolved" title="' + title + '">' + esc(segment.text) + '</span>';
      }
      return '<span class="atom-sealed" title="' + esc(tr('dynamic.sealedAtom')) + '">' +
          esc(segment.text) + '</span>';
    });
    return '<p>' + inner.join('') + '</p>';
  });
  return '<div class="paper">' + paragraphs.join('') + '</div>';
}

function stopLeaseTimer() {
  if (leaseTimer) clearInterval(leaseTimer);
  leaseTimer = null;
}

async function openHumanView(d) {
  const answer = await call('open_human_view', {document_id: d.document_id});
  currentSession = answer.session_id;
  $('#viewer-title').textContent = tr('dynamic.humanTitle', {label: d.label || ''});
  $('#viewer-body').innerHTML = '<div class="viewer-watermark">' + esc(answer.watermark) +
      '</div>' + renderBlocks(answer.blocks);
  $('#viewer-foot').textContent = tr('dynamic.humanFoot');
  const badge = $('#viewer-lease');
  badge.textContent = '';
  badge.classList.remove('hidden');
  stopLeaseTimer();
  const end = new Date(answer.expires_at).getTime();
  leaseTimer = setInterval(() => {
    const left = Math.max(0, Math.floor((end - Date.now()) / 1000)) || 0;
    badge.textContent = tr('dynamic.lease', {time: svLeaseText(left)});
    if (left === 0) {
      closeViewer();
      toast(tr('dynamic.leaseExpired'), true);
    }
  }, 500);
  $('#viewer-modal').classList.remove('hidden');
  runPageOp('refreshDocs');
}

async function openSealedView(d) {
  const answer = await call('view_sealed', {document_id: d.document_id});
  currentSession = null;
  stopLeaseTimer();
  $('#viewer-title').textContent = tr('dynamic.sealedTitle', {label: d.label || ''});
  $('#viewer-lease').classList.add('hidden');
  $('#viewer-body').innerHTML = renderBlocks(answer.blocks);
  $('#viewer-foot').textContent = tr('dynamic.sealedFoot');
  $('#viewer-modal').classList.remove('hidden');
}

async function closeViewer() {
  $('#viewer-modal').classList.add('hidden');
  $('#viewer-body').replaceChildren();
  stopLeaseTimer();
  const session = currentSession;
  if (!session) return;
  currentSession = null;
  try {
    await call('close_session', {session_id: session});
  } catch (failure) {
    // The error toast is the whole answer.
  }
  runPageOp('refreshDocs');
}

function wireViewerDialog() {
  onEvent($('#viewer-close'), 'click', closeViewer);
  const body = $('#viewer-body');
  ['copy', 'cut', 'dragstart', 'contextmenu'].forEach((type) => {
    body.addEventListener(type, (event) => {
      if (!currentSession) return;
      event.preventDefault();
      toast(COPY_DISABLED_TEXT, true);
    });
  });
  document.addEventListener('keydown', (event) => {
    if (!currentSession || !(event.ctrlKey || event.metaKey)) return;
    const key = String(event.key || '').toLowerCase();
    if (key !== 'c' && key !== 'x') return;
    event.preventDefault();
    toast(COPY_DISABLED_TEXT, true);
  });
}

// ---------------------------------------------------------------------------------------------
// Audit page

const DANGER_EVENTS = ['fuse_locked', 'revoked', 'key_destroyed', 'tamper_reported'];

function evClass(name) {
  const event = String(name || '');
  if (event.startsWith('human_view')) return 'human';
  if (event.startsWith('ai_') || event.startsWith('lease_issued_ai')) return 'ai';
  if (DANGER_EVENTS.includes(event)) return 'danger';
  return '';
}

async function refreshAudit() {
  const answer = await call('get_audit', {document_id: null});
  const events = (Array.isArray(answer && answer.events) ? answer.events : []).slice().reverse();
  const list = $('#audit-list');
  if (!events.length) {
    list.innerHTML = '<div class="card hint">' + esc(tr('dynamic.noAudit')) + '</div>';
    return;
  }
  const rows = events.map((event) => {
    const cls = evClass(event.event);
    return '<div class="audit-row"><div class="time">' + esc(fmtTime(event.at)) + '</div>' +
        '<div class="ev' + (cls ? ' ' + cls : '') + '">' + esc(event.event) + '</div>' +
        '<div class="detail">' + esc(event.document_id || '') + ' ' + esc(event.detail || '') +
        '</div></div>';
  });
  list.innerHTML = '<div class="card audit-card">' + rows.join('') + '</div>';
}

function wireAuditPage() {
  onEvent($('#btn-refresh-audit'), 'click', refreshAudit);
}

// ---------------------------------------------------------------------------------------------
// System page

function kvRow(label, value) {
  return '<div class="k">' + esc(label) + '</div><div class="v">' + esc(value) + '</div>';
}

async function refreshSystem() {
  const card = $('#system-info');
  let info;
  try {
    info = await call('bootstrap_info');
  } catch (failure) {
    card.innerHTML = '<p class="hint">' + esc(tr('dynamic.brokerLoading')) + '</p>';
    return;
  }
  const mode =
      $('#set-mode').value === 'remote' ? tr('dynamic.remoteMode') : tr('dynamic.localMode');
  card.innerHTML = '<div class="kicker">' + esc(tr('dynamic.state')) + '</div>' +
      '<div class="row"><h2>' + esc(tr('dynamic.localBroker')) + '</h2>' +
      '<span class="conn-badge"><span class="conn-dot" aria-hidden="true"></span>' + esc(mode) +
      '</span></div><div class="kv">' + kvRow(tr('dynamic.deviceId'), info.device_id) +
      kvRow(tr('dynamic.policyServer'), info.base_url) +
      kvRow(tr('dynamic.serverPublicKey'), info.server_pubkey_b64) +
      kvRow(tr('dynamic.dataDirectory'), info.data_dir) +
      kvRow(tr('modal.ai.title'), info.ai_processing || 'disabled') + '</div>';
  runPageOp('refreshOrg');
  runPageOp('refreshWorkspaces');
}

async function loadSettingsUI() {
  const answer = await call('get_settings');
  const settings = (answer && answer.settings) || {};
  $('#set-mode').value = settings.server_mode || 'embedded';
  $('#set-url').value = settings.remote_base_url || '';
  $('#set-enrollment-token').value = settings.remote_enrollment_token || '';
}

async function saveSettings() {
  const answer = await call('save_settings', {
    settings: {
      server_mode: $('#set-mode').value,
      remote_base_url: $('#set-url').value.trim(),
      remote_enrollment_token: $('#set-enrollment-token').value.trim(),
      remote_ai: {enabled: false, endpoint: '', api_key: ''},
    },
  });
  $('#settings-note').textContent =
      tr(answer && answer.restart_needed === true ? 'dynamic.savedRestart' : 'dynamic.saved');
  await runPageOp('loadSettingsUI');
  toast(tr('dynamic.settingsSaved'));
}

async function exportBackup() {
  const field = $('#backup-pass');
  const answer = await call('export_key_backup', {passphrase: field.value});
  // The backup is written: its pass phrase does not stay on the page for the next one to read.
  field.value = '';
  toast(tr('dynamic.backupDone', {count: answer.documents, path: answer.path}));
}

async function importBackup() {
  const answer = await call('import_key_backup', {passphrase: $('#backup-pass').value});
  toast(tr('dynamic.restoreDone', {count: answer.restored_keys}));
  runPageOp('refreshDocs');
}

async function refreshOrg() {
  const area = $('#org-info');
  let answer;
  try {
    answer = await call('get_org');
  } catch (failure) {
    answer = null;
  }
  if (!answer || !Array.isArray(answer.devices) || !answer.config) {
    area.innerHTML = '<p class="hint">' + esc(tr('dynamic.orgError')) + '</p>';
    return;
  }
  const org = answer.organization || {};
  const parts = [
    '<div class="row"><h2>' + esc(org.name || org.organization_id || '') + '</h2>' +
        '<span class="tag">' + esc(org.kind || 'workspace') + '</span></div>',
    '<div class="kv">' +
        kvRow(tr('dynamic.destroyApprovals'), answer.config.destroy_approvals_required) +
        kvRow(tr('dynamic.signatureRequired'),
              tr(answer.config.require_signature ? 'common.yes' : 'common.no')) +
        '</div>',
  ];
  answer.devices.forEach((device) => {
    parts.push(
        '<div class="path-label"><span class="status-dot" aria-hidden="true"></span>' +
        esc(device.device_name) + ' <span class="tag">' + esc(device.role) + '</span> ' +
        '<span class="mono">' + esc(device.device_id) + '</span></div>');
  });
  (Array.isArray(answer.pending_destroys) ? answer.pending_destroys : []).forEach((pending) => {
    const approvals = Array.isArray(pending.approvals) ? pending.approvals.length : 0;
    parts.push(
        '<div class="warn-line">' +
        esc(
            tr('dynamic.pendingDestroy',
               {id: pending.document_id, current: approvals, required: pending.required})) +
        '</div>');
  });
  area.innerHTML = parts.join('');
}

async function refreshWorkspaces() {
  const control = $('#workspace-control');
  const select = $('#workspace-select');
  let answer;
  try {
    answer = await call('list_workspaces');
  } catch (failure) {
    control.classList.add('hidden');
    return;
  }
  const workspaces = Array.isArray(answer && answer.workspaces) ? answer.workspaces : [];
  select.innerHTML = workspaces
                         .map(
                             (w) => '<option value="' + esc(w.organization_id) + '"' +
                                 (w.current === true ? ' selected' : '') + '>' + esc(w.name) +
                                 ' · ' + esc(w.role) + '</option>')
                         .join('');
  control.classList.toggle('hidden', workspaces.length === 0);
}

// The four views that follow the current workspace; each failure has shown its toast.
async function refreshWorkspaceViews() {
  await Promise.all([refreshDocs(), refreshAudit(), refreshOrg(), refreshWorkspaces()]);
}

async function switchWorkspace() {
  await call('switch_workspace', {organization_id: $('#workspace-select').value});
  await refreshWorkspaceViews();
  toast(tr('workspace.switched'));
}

async function joinWorkspace() {
  const field = $('#workspace-join-token');
  await call('join_workspace', {enrollment_token: field.value.trim()});
  field.value = '';
  await refreshWorkspaceViews();
  toast(tr('workspace.joined'));
}

function wireSystemPage() {
  onEvent($('#btn-save-settings'), 'click', saveSettings);
  onEvent($('#btn-backup-export'), 'click', exportBackup);
  onEvent($('#btn-backup-import'), 'click', importBackup);
  onEvent($('#btn-workspace-join'), 'click', joinWorkspace);
  onEvent($('#workspace-select'), 'change', switchWorkspace);
}

// ---------------------------------------------------------------------------------------------

wireFrame();
wireSealWizard();
wireDocsPage();
wireSecureViewer();
wireViewerDialog();
wireAuditPage();
wireSystemPage();
startupFlow();
