// Quillnest's page: everything the user sees, drawn from the state the program reports.
//
// How a screen is chosen. `S` is the last state view read with get_state; `view` is the flow the
// user is in ({name: "home"} at first). render() asks screen(), which decides in this order:
//   1. A flow that works whatever the lock state: "excel-setup" (the spreadsheet wizard for
//      linking), "vault-create", "vault-open" (the locked-vault screen with a Back link) and
//      "restore".
//   2. Else the lock state: "setup" shows the mode chooser; "locked" the locked-vault screen in
//      vault mode and the locked-workbook screen otherwise; "error" the workbook-error screen.
//   3. Else (unlocked): "home" turns into the browser step until that step is done; then
//      "browser-step", "settings", "generator" and "import" (the wizard for importing) show
//      their screens, and anything else the main screen.
// The page holds no data of its own: after each action it reads the state again, and the
// program's "state-changed" event makes it read and redraw, never under a form in progress.
//
// Safety rules kept throughout: every element comes from h(); text goes in as text nodes or
// attributes of fixed names, never as markup; placeholders are filled by fill(), whose replacer
// function keeps "$&" and "$'" in a value as they are.
'use strict';

const TOAST_MS = 5000;
const ACTIVITY_MS = 20000;
const MAKER_DOMAIN = 'quillnest.app';
const SOMETHING_WRONG = 'Something went wrong.';

const shellBridge = window.__QUILLNEST__;
const invoke = shellBridge
  ? shellBridge.core.invoke
  : () => Promise.reject(new Error(SOMETHING_WRONG));
const listen = shellBridge ? shellBridge.event.listen : () => Promise.resolve(() => {});

// ---- Page state ----------------------------------------------------------------------------

let S = null;
let view = { name: 'home' };
let selectedId = null;
let query = '';
let browserApps = null;

// ---- Building elements ---------------------------------------------------------------------

const $ = (id) => document.getElementById(id);

function put(el, ...kids) {
  for (const kid of kids.flat(Infinity)) {
    if (kid === null || kid === undefined || kid === false) continue;
    el.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return el;
}

function replaceKids(el, ...kids) {
  el.replaceChildren();
  return put(el, ...kids);
}

function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === false || value === null || value === undefined) continue;
    if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key === 'class') el.className = value;
    else if (key === 'value') el.value = value;
    else if (value === true) el.setAttribute(key, '');
    else el.setAttribute(key, String(value));
  }
  return put(el, ...kids);
}

// Fills {name} placeholders. The replacer function matters: a plain replacement string would
// expand "$&", "$'" and "$`" inside file names and titles.
function fill(template, values) {
  return template.replace(/\{(\w+)\}/g, (whole, key) =>
    Object.prototype.hasOwnProperty.call(values, key) ? String(values[key]) : whole);
}

function freshId() {
  return 'f' + Math.random().toString(36).slice(2, 10);
}

// ---- Commands ------------------------------------------------------------------------------

function messageOf(failure) {
  if (typeof failure === 'string' && failure) return failure;
  if (failure && typeof failure.message === 'string' && failure.message) return failure.message;
  return SOMETHING_WRONG;
}

async function call(cmd, args) {
  try {
    return await invoke(cmd, args || {});
  } catch (failure) {
    throw new Error(messageOf(failure));
  }
}

// ---- Shared pieces -------------------------------------------------------------------------

let toastTimer = null;

function toast(msg) {
  const el = $('toast');
  el.textContent = String(msg);
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.hidden = true;
  }, TOAST_MS);
}

// The open dialog's settle function; a dialog that is replaced or removed settles with null.
let openDialog = null;

function modalOpen() {
  return openDialog !== null;
}

function closeModal() {
  if (openDialog) openDialog(null);
}

function modal(build) {
  closeModal();
  return new Promise((resolve) => {
    const root = $('modal-root');
    const settle = (value) => {
      if (openDialog !== settle) return;
      openDialog = null;
      root.replaceChildren();
      resolve(value);
    };
    openDialog = settle;
    const box = h('div', {
      class: 'modal',
      role: 'dialog',
      'aria-modal': 'true',
      onkeydown: (e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          settle(null);
        }
      },
    });
    put(box, build(settle));
    replaceKids(root, h('div', { class: 'modal-backdrop' }, box));
    const target = box.querySelector('[data-autofocus]') ||
      box.querySelector('input, select, textarea') ||
      box.querySelector('button.primary') ||
      box.querySelector('button');
    if (target) target.focus();
  });
}

function confirmBox(title, text, okLabel, danger) {
  const texts = Array.isArray(text) ? text : [text];
  return modal((close) => [
    h('h2', null, title),
    texts.map((t) => h('p', null, t)),
    h('div', { class: 'row end' },
      h('button', { type: 'button', onclick: () => close(false) }, 'Cancel'),
      h('button', {
        type: 'button',
        class: danger ? 'primary danger' : 'primary',
        onclick: () => close(true),
      }, okLabel)),
  ]).then((answer) => answer === true);
}

const NO_ASSIST = {
  autocomplete: 'off',
  autocorrect: 'off',
  autocapitalize: 'off',
  spellcheck: 'false',
  writingsuggestions: 'false',
};

function revealable(input, shown) {
  if (!input.id) input.id = freshId();
  for (const [key, value] of Object.entries(NO_ASSIST)) {
    if (key !== 'autocomplete') input.setAttribute(key, value);
  }
  const button = h('button', { type: 'button', class: 'reveal', 'aria-controls': input.id });
  const show = (on) => {
    input.type = on ? 'text' : 'password';
    button.textContent = on ? 'Hide' : 'Show';
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    button.setAttribute('aria-label', on ? 'Hide password' : 'Show password');
  };
  show(Boolean(shown));
  button.addEventListener('click', () => {
    show(input.type === 'password');
    input.focus();
  });
  return h('div', { class: 'pw-wrap' }, input, button);
}

function field(labelText, input, opts) {
  const options = opts || {};
  input.id = freshId();
  const control = input.type === 'password' ? revealable(input, options.shown) : input;
  return [h('label', { for: input.id }, labelText), control];
}

function errorLine() {
  return h('div', { class: 'error-text', role: 'alert' });
}

async function withButton(btn, errEl, fn) {
  btn.disabled = true;
  if (errEl) errEl.textContent = '';
  try {
    await fn();
  } catch (failure) {
    if (errEl) errEl.textContent = messageOf(failure);
    else toast(messageOf(failure));
  } finally {
    btn.disabled = false;
  }
}

function timeOf(rfc) {
  try {
    const date = new Date(rfc);
    if (Number.isNaN(date.getTime())) return '';
    return date.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  } catch (failure) {
    return '';
  }
}

function kindChoice(kind, onChange) {
  const name = freshId();
  const pill = (value, label, tip) =>
    h('label', { class: 'pill', title: tip },
      h('input', {
        type: 'radio',
        name,
        value,
        checked: kind === value,
        onchange: (e) => {
          if (e.target.checked) onChange(value);
        },
      }),
      label);
  return h('div', { class: 'pills', role: 'radiogroup', 'aria-label': 'Kind to generate' },
    pill('password', 'Password',
      'Random letters, numbers and symbols, like “Tq5z!Lm8&Ds3+Hy6Gc2W”. Best for website logins, since Quillnest fills them in for you.'),
    pill('passcode', 'Passcode',
      'Random words with spaces between them, like “cedar 82 lemon saddle?”. Easier to type and remember.'));
}

function generatorControls(kind, input, after) {
  let current = kind;
  let last = null;
  const button = h('button', { type: 'button', class: 'generate' }, 'Generate');
  const generate = () => withButton(button, null, async () => {
    const value = await call('generate_password', { kind: current });
    input.value = value;
    last = value;
    button.textContent = '↻ Generate another';
    if (after) after();
  });
  button.addEventListener('click', generate);
  const choice = kindChoice(kind, (next) => {
    current = next;
    if (last !== null && input.value === last) generate();
  });
  return h('div', { class: 'row' }, choice, button);
}

function installButton() {
  const button = h('button', { type: 'button', class: 'primary' }, 'Install and restart');
  button.addEventListener('click', () => {
    updateProgress = null;
    replaceKids(button, 'Installing… ', h('span', { 'data-update-progress': true }));
    withButton(button, null, () => call('install_update'))
      .then(() => refresh())
      .catch(() => {});
  });
  return button;
}

function restartNote() {
  return S && S.mode === 'vault'
    ? 'Quillnest will close and open again, and you’ll unlock it with your master password.'
    : 'Quillnest will close and open again.';
}

// ---- Rendering -----------------------------------------------------------------------------

function page(name, ...kids) {
  return h('div', { class: 'page', 'data-screen': name }, ...kids);
}

function go(next) {
  view = next;
  render();
}

async function refresh() {
  S = await call('get_state');
  render();
}

function render() {
  const app = $('app');
  replaceKids(app, screen());
  showUpdateProgress();
  const target = app.querySelector('[data-autofocus]');
  if (target) target.focus();
}

function screen() {
  switch (view.name) {
    case 'excel-setup': return sheetWizard('excel');
    case 'vault-create': return vaultCreate();
    case 'vault-open': return lockedVault(true);
    case 'restore': return restoreFlow();
    default: break;
  }
  switch (S.lock) {
    case 'setup': return chooser();
    case 'locked': return S.mode === 'vault' ? lockedVault(false) : lockedExcel();
    case 'error': return excelError();
    default: break;
  }
  if (view.name === 'home' && !S.browser_step_done) view = { name: 'browser-step' };
  switch (view.name) {
    case 'browser-step': return browserStep();
    case 'settings': return settingsScreen();
    case 'generator': return generatorScreen();
    case 'import': return sheetWizard('import');
    default: return mainScreen();
  }
}

// ---- Start screen --------------------------------------------------------------------------

function chooser() {
  const excelCard = h('div', { class: 'card choice' },
    h('h2', null, 'Use my Excel spreadsheet'),
    h('p', null,
      'Search and use the logins in your existing spreadsheet. The file stays exactly as it is.'),
    h('button', {
      type: 'button',
      class: 'primary',
      onclick: () => go({ name: 'excel-setup', step: 'pick' }),
    }, 'Choose my spreadsheet'));
  const vaultCard = S.vault_exists
    ? h('div', { class: 'card choice' },
      h('h2', null, 'Open my encrypted vault'),
      h('p', null, 'There is already an Quillnest vault on this computer.'),
      h('button', {
        type: 'button',
        class: 'primary',
        onclick: () => go({ name: 'vault-open' }),
      }, 'Open my vault'),
      h('button', { type: 'button', class: 'link', onclick: startOver },
        'Forgot its password? Start a new vault'))
    : h('div', { class: 'card choice' },
      h('h2', null, 'Create an encrypted vault'),
      h('p', null,
        'Lock your logins with a master password. You can import your spreadsheet afterwards.'),
      h('button', {
        type: 'button',
        class: 'primary',
        onclick: () => go({ name: 'vault-create' }),
      }, 'Create a vault'));
  return page('chooser',
    h('h1', null, 'How would you like to use Quillnest?'),
    h('div', { class: 'choices' }, excelCard, vaultCard),
    h('p', null,
      h('button', {
        type: 'button',
        class: 'link',
        onclick: () => go({ name: 'restore', step: 'pick' }),
      }, 'Restore a vault from a backup file')));
}

// ---- Lock screens --------------------------------------------------------------------------

// Enter in the input presses the button; a disabled button ignores it, so one call is sent.
function enterPresses(input, button) {
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      button.click();
    }
  });
}

function lockedVault(fromChooser) {
  const input = h('input', {
    type: 'password',
    autocomplete: 'current-password',
    'data-autofocus': true,
  });
  const err = errorLine();
  const unlock = h('button', { type: 'button', class: 'primary' }, 'Unlock');
  unlock.addEventListener('click', () => withButton(unlock, err, async () => {
    await call('vault_unlock', { password: input.value });
    input.value = '';
    view = { name: 'home' };
    await refresh();
  }));
  enterPresses(input, unlock);
  return page('locked-vault',
    h('div', { class: 'lockicon', 'aria-hidden': 'true' }, '🔒'),
    h('h1', null, 'Quillnest is locked'),
    h('p', null, 'Type your master password to open your vault.'),
    field('Master password', input),
    err,
    h('div', { class: 'row' },
      unlock,
      h('span', { class: 'spacer' }),
      h('button', { type: 'button', class: 'link', onclick: forgotPassword },
        'Forgot your master password?')),
    fromChooser && h('p', null,
      h('button', { type: 'button', class: 'link', onclick: () => go({ name: 'home' }) }, 'Back')),
    h('p', { class: 'small muted' },
      'Browser extensions can’t fill logins while Quillnest is locked. Unlock here, then use the extension again.'));
}

function forgotPassword() {
  modal((close) => [
    h('h2', null, 'If you’ve forgotten your master password'),
    h('p', null,
      'The master password can’t be reset or recovered by Quillnest, by ' + MAKER_DOMAIN +
      ', or by anyone else. That’s what keeps your vault private.'),
    h('p', null,
      'If you have a backup and remember the password you used when you made it, you can restore it.'),
    h('p', null,
      'Or you can start over with a new, empty vault or your spreadsheet. Your old vault isn’t deleted: it’s kept on this computer under a new name, in case you remember the password later.'),
    h('div', { class: 'row end' },
      h('button', {
        type: 'button',
        onclick: () => {
          close(null);
          startOver();
        },
      }, 'Start over…'),
      h('button', {
        type: 'button',
        onclick: () => {
          close(null);
          go({ name: 'restore', step: 'pick' });
        },
      }, 'Restore a backup…'),
      h('button', {
        type: 'button',
        class: 'primary',
        'data-autofocus': true,
        onclick: () => close(null),
      }, 'Keep trying')),
  ]);
}

async function startOver() {
  const confirmed = await confirmBox('Start over without your old vault?', [
    'Quillnest will set your current vault aside and go back to the start screen, where you can create a new vault or use your spreadsheet.',
    'The old vault file stays in the Quillnest folder under a new name. If you remember its password later, you can open it with “Restore a vault from a backup file”.',
  ], 'Set it aside and start over', true);
  if (!confirmed) return;
  try {
    const name = await call('vault_set_aside');
    view = { name: 'home' };
    selectedId = null;
    await refresh();
    toast(name ? fill('Your old vault was kept as “{name}”.', { name }) : 'Ready to start over.');
  } catch (failure) {
    toast(messageOf(failure));
  }
}

function lockedExcel() {
  const fileName = S.excel ? S.excel.file_name : 'your spreadsheet';
  const input = h('input', { type: 'password', autocomplete: 'off', 'data-autofocus': true });
  const err = errorLine();
  const open = h('button', { type: 'button', class: 'primary' }, 'Open spreadsheet');
  open.addEventListener('click', () => withButton(open, err, async () => {
    await call('excel_unlock', { password: input.value });
    input.value = '';
    await refresh();
  }));
  enterPresses(input, open);
  return page('locked-excel',
    h('div', { class: 'lockicon', 'aria-hidden': 'true' }, '🔒'),
    h('h1', null, 'Your spreadsheet is password-protected'),
    h('p', null, fill('Type the password you use to open “{name}” in Excel. Quillnest doesn’t save it.',
      { name: fileName })),
    field('Spreadsheet password', input),
    err,
    h('div', { class: 'row' },
      open,
      h('span', { class: 'spacer' }),
      h('button', { type: 'button', class: 'link', onclick: switchMode },
        'Use Quillnest differently')));
}

function excelError() {
  const err = errorLine();
  const retry = h('button', { type: 'button', class: 'primary' }, 'Try again');
  retry.addEventListener('click', () => withButton(retry, err, async () => {
    await call('excel_refresh');
    await refresh();
  }));
  return page('excel-error',
    h('h1', null, 'Quillnest can’t read your spreadsheet'),
    h('div', { class: 'notice error' }, (S.excel && S.excel.error) || ''),
    S.excel && h('p', { class: 'muted' }, 'Looking for: ' + S.excel.path),
    err,
    h('div', { class: 'row' },
      retry,
      h('button', {
        type: 'button',
        onclick: () => go({ name: 'excel-setup', step: 'pick' }),
      }, 'Choose the file again'),
      h('span', { class: 'spacer' }),
      h('button', { type: 'button', class: 'link', onclick: switchMode },
        'Use Quillnest differently')));
}

async function switchMode() {
  const confirmed = await confirmBox('Use Quillnest differently?', [
    'You’ll go back to the start screen to choose your spreadsheet or a vault.',
    'Nothing is deleted: your spreadsheet isn’t touched, and an existing vault stays on this computer.',
  ], 'Go to start screen', false);
  if (!confirmed) return;
  try {
    await call('reset_mode');
  } catch (failure) {
    return;
  }
  view = { name: 'home' };
  selectedId = null;
  try {
    await refresh();
  } catch (failure) {
    // The next read (an event, the window's focus) brings the page up to date.
  }
}

// ---- Screens of the flows that follow (vault creation, wizard, restore, main screen, settings,
// generator, browser step) ------------------------------------------------------------------

function laterScreen(name, back) {
  return page(name,
    back && h('div', { class: 'row' },
      h('button', { type: 'button', class: 'link', onclick: () => go({ name: 'home' }) }, 'Back')));
}

function vaultCreate() { return laterScreen('vault-create', true); }
function sheetWizard(purpose) {
  return laterScreen(purpose === 'excel' ? 'excel-setup' : 'import', true);
}
function restoreFlow() { return laterScreen('restore', true); }
function browserStep() { return laterScreen('browser-step', false); }
function settingsScreen() { return laterScreen('settings', true); }
function generatorScreen() { return laterScreen('generator', true); }
function mainScreen() { return laterScreen('main', false); }

// ---- Events, focus and activity ------------------------------------------------------------

async function onStateChanged() {
  const before = S ? S.lock : null;
  let next;
  try {
    next = await call('get_state');
  } catch (failure) {
    return;
  }
  S = next;
  if (S.lock !== before) {
    if (S.lock !== 'unlocked') {
      selectedId = null;
      closeModal();  // a revealed password goes with its dialog
      if (view.name !== 'restore') view = { name: 'home' };
    }
    render();
    return;
  }
  if (view.name === 'browser-step') {
    render();
    return;
  }
  if (!modalOpen() && view.name === 'home' && document.querySelector('#app .statusline')) {
    render();
  }
}

// The last percentage of the download in progress (from the click on an install button on).
// The status turning to installing redraws the screen, often after the first events: a new
// progress element shows it at once.
let updateProgress = null;

function onUpdateProgress(event) {
  updateProgress = Number(event.payload);
  showUpdateProgress();
}

function showUpdateProgress() {
  if (updateProgress === null) return;
  const text = String(updateProgress) + '%';
  for (const el of document.querySelectorAll('[data-update-progress]')) el.textContent = text;
}

let lastPing = -Infinity;

function activity() {
  const now = performance.now();
  if (now - lastPing <= ACTIVITY_MS) return;
  lastPing = now;
  call('activity').catch(() => {});
}

async function start() {
  listen('state-changed', onStateChanged);
  listen('update-progress', onUpdateProgress);
  for (const type of ['keydown', 'mousedown', 'mousemove', 'wheel', 'touchstart']) {
    document.addEventListener(type, activity, { passive: true, capture: true });
  }
  window.addEventListener('focus', () => {
    if ((view.name === 'home' || view.name === 'browser-step') && !modalOpen()) {
      refresh().catch(() => {});
    }
  });
  try {
    S = await call('get_state');
  } catch (failure) {
    replaceKids($('app'), page('start-error',
      h('h1', null, 'Quillnest couldn’t start'),
      h('div', { class: 'notice error' }, messageOf(failure))));
    return;
  }
  render();
}

start();
