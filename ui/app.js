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

// ---- Main screen ---------------------------------------------------------------------------
//
// The list is built once per answer of list_entries, and only as far as the user has scrolled:
// the first LIST_PAGE rows at once, more as the list nears its end. A keystroke sends its query
// at once; an answer that a newer keystroke has overtaken is dropped, never painted over newer
// results. Each painted answer leaves a performance measure "quillnest-search" from the
// keystroke to the frame that shows it.

const BULLETS = '••••••••••';
const REVEAL_MS = 20000;
const LIST_PAGE = 50;

let listSeq = 0;
let detailSeq = 0;
let revealTimer = null;

function endReveal() {
  clearTimeout(revealTimer);
  revealTimer = null;
}

function mainScreen() {
  const vault = S.mode === 'vault';
  const excel = S.excel;
  const fileName = excel ? excel.file_name : '';
  const lockable = vault || Boolean(excel && excel.encrypted);

  const lockButton = h('button', { type: 'button' }, 'Lock');
  lockButton.addEventListener('click', async () => {
    try {
      await call('lock');
    } catch (failure) {
      return;
    }
    selectedId = null;
    refresh().catch(() => {});
  });
  const refreshButton = h('button', { type: 'button' }, 'Refresh');
  refreshButton.addEventListener('click', () => withButton(refreshButton, null, async () => {
    const n = await call('excel_refresh');
    await refresh();
    toast(fill('Read {n} logins from your spreadsheet. {note}',
      { n, note: (S.excel && S.excel.refresh_note) || '' }));
  }));

  const topbar = h('div', { class: 'topbar' },
    h('span', { class: 'brand' }, 'Quillnest'),
    vault
      ? h('span', { class: 'badge' }, 'Encrypted vault')
      : h('span', { class: 'badge plain', title: 'Excel: ' + fileName }, 'Excel: ' + fileName),
    h('span', { class: 'spacer' }),
    !vault && refreshButton,
    vault && h('button', { type: 'button', onclick: () => editEntry(null) }, '+ Add login'),
    h('button', { type: 'button', onclick: () => go({ name: 'generator' }) },
      'Password generator'),
    h('button', { type: 'button', onclick: () => go({ name: 'settings' }) }, 'Settings'),
    lockable && lockButton);

  const list = h('ul', { class: 'list', 'aria-label': 'Logins' });
  const detail = h('div', { class: 'detail' });
  const search = h('input', {
    type: 'search',
    placeholder: 'Search by name, website or username',
    'aria-label': 'Search logins',
    'data-autofocus': true,
    ...NO_ASSIST,
    value: query,
  });
  const rows = listView(list, detail);
  search.addEventListener('input', (e) => {
    query = search.value;
    rows.refill(e.timeStamp);
  });
  search.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      rows.focusRow(0);
    }
  });

  const screenEl = h('div', { class: 'page wide', 'data-screen': 'main' },
    topbar,
    h('div', { class: 'statusline' }, statusText()),
    S.notice && h('div', { class: 'notice warn inset' },
      S.notice, ' ',
      h('button', {
        type: 'button',
        class: 'link',
        onclick: async () => {
          try {
            await call('dismiss_notice');
            await refresh();
          } catch (failure) {
            // The notice stays until the next read of the state.
          }
        },
      }, 'OK')),
    updateBanner(),
    h('div', { class: 'main' },
      h('div', { class: 'listpane' }, h('div', { class: 'searchbox' }, search), list),
      detail));
  rows.refill(null);
  return screenEl;
}

function statusText() {
  let text;
  if (S.mode === 'vault') {
    text = fill('{n} logins in your encrypted vault. It locks after {m} minutes without use.',
      { n: S.entry_count, m: S.idle_lock_minutes });
  } else {
    const excel = S.excel || {};
    text = fill('Reading “{file}” (sheet “{sheet}”): {count} logins, last read at {time}. ' +
      'Quillnest only reads this file and never changes it.', {
      file: excel.file_name || '',
      sheet: excel.sheet || '',
      count: excel.count || 0,
      time: excel.loaded_at ? timeOf(excel.loaded_at) : '',
    });
    if (!excel.encrypted) text += ' The file itself isn’t encrypted.';
  }
  const last = S.last_browser;
  if (last) {
    text += fill(' Last browser request: {action} “{title}” on {site} at {time}.', {
      action: last.action === 'copy' ? 'copied' : 'filled',
      title: last.title,
      site: last.site,
      time: timeOf(last.at),
    });
  }
  return text;
}

function updateBanner() {
  const update = S.update || {};
  switch (update.state) {
    case 'installing':
      return h('div', { class: 'notice ok inset' },
        fill('Installing Quillnest {version}… ', { version: update.version }),
        h('span', { 'data-update-progress': true }), ' ', restartNote());
    case 'available':
      return h('div', { class: 'notice ok inset' },
        fill('A new version of Quillnest ({version}) is ready to install. ',
          { version: update.version }) + restartNote(),
        ' ', installButton(),
        update.notes && h('div', { class: 'small' }, update.notes));
    case 'failed':
      return h('div', { class: 'notice error inset' }, update.message, ' ', installButton());
    default:
      return null;
  }
}

// The list pane's rows and the detail pane beside them.
function listView(list, detail) {
  let rows = [];
  let shown = 0;

  const buttons = () => list.querySelectorAll('button[data-id]');

  const rowItem = (row) => {
    const sub = [row.site, row.username].filter((t) => t).join(' · ');
    const selected = row.id === selectedId;
    return h('li', null,
      h('button', {
        type: 'button',
        'data-id': row.id,
        class: selected ? 'selected' : null,
        'aria-current': selected ? 'true' : null,
      },
      h('span', { class: 't' }, row.title),
      h('span', { class: 's' }, sub)));
  };

  const more = () => {
    if (shown >= rows.length) return false;
    const end = Math.min(rows.length, shown + LIST_PAGE);
    const items = [];
    for (let i = shown; i < end; i += 1) items.push(rowItem(rows[i]));
    list.append(...items);
    shown = end;
    return true;
  };

  const mark = () => {
    for (const b of buttons()) {
      const on = b.getAttribute('data-id') === selectedId;
      b.classList.toggle('selected', on);
      if (on) b.setAttribute('aria-current', 'true');
      else b.removeAttribute('aria-current');
    }
  };

  const focusRow = (index) => {
    const all = buttons();
    if (index >= all.length && more()) return focusRow(index);
    const target = all[Math.max(0, Math.min(index, all.length - 1))];
    if (target) target.focus();
    return undefined;
  };

  list.addEventListener('click', (e) => {
    const button = e.target.closest('button[data-id]');
    if (!button) return;
    selectedId = button.getAttribute('data-id');
    mark();
    showDetail(detail, true);
  });
  list.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const all = [...buttons()];
    const at = all.indexOf(document.activeElement);
    if (at < 0) return;
    e.preventDefault();
    focusRow(at + (e.key === 'ArrowDown' ? 1 : -1));
  });
  list.addEventListener('scroll', () => {
    if (list.scrollTop + list.clientHeight * 2 >= list.scrollHeight) more();
  }, { passive: true });

  const refill = async (keyTime) => {
    const seq = ++listSeq;
    let answer;
    try {
      answer = await call('list_entries', { query });
    } catch (failure) {
      if (seq !== listSeq) return;
      rows = [];
      shown = 0;
      replaceKids(list, h('li', { class: 'empty' }, messageOf(failure)));
      return;
    }
    if (seq !== listSeq) return;  // a newer keystroke's answer is on its way
    rows = answer;
    shown = 0;
    list.replaceChildren();
    list.scrollTop = 0;
    if (rows.length === 0) {
      let text;
      if (query.trim() !== '') text = 'No logins match your search.';
      else if (S.mode === 'vault') {
        text = 'Your vault is empty. Press “+ Add login”, or import your spreadsheet from Settings.';
      } else text = 'No logins were found in the spreadsheet.';
      list.append(h('li', { class: 'empty' }, text));
    } else {
      more();
    }
    if (keyTime !== null) {
      requestAnimationFrame(() => {
        try {
          performance.measure('quillnest-search', { start: keyTime, end: performance.now() });
        } catch (failure) {
          // Timing is a measurement aid only.
        }
      });
    }
    if (detail.getAttribute('data-shows') !== (selectedId || '')) showDetail(detail, false);
  };

  return { refill, focusRow };
}

function fieldRow(label, ...values) {
  return h('div', { class: 'field' }, h('div', { class: 'k' }, label), ...values);
}

async function showDetail(pane, fresh) {
  const seq = ++detailSeq;
  endReveal();
  const id = selectedId;
  pane.setAttribute('data-shows', id || '');
  if (!id) {
    replaceKids(pane, h('p', { class: 'empty' }, 'Choose a login on the left, or search for one.'));
    return;
  }
  let e;
  try {
    e = await call('get_entry', { id });
  } catch (failure) {
    if (seq !== detailSeq) return;
    selectedId = null;
    pane.setAttribute('data-shows', '');
    for (const b of document.querySelectorAll('.list button.selected')) {
      b.classList.remove('selected');
      b.removeAttribute('aria-current');
    }
    replaceKids(pane, h('p', { class: 'empty' }, messageOf(failure)));
    return;
  }
  if (seq !== detailSeq) return;
  replaceKids(pane, detailParts(e));
  if (fresh) pane.scrollTop = 0;
}

function detailParts(e) {
  const username = e.username || e.email;
  const parts = [h('h1', null, e.title)];

  if (e.websites.length > 0) {
    parts.push(fieldRow(e.websites.length > 1 ? 'Websites' : 'Website',
      e.websites.map((site) => h('div', { class: 'v' }, site)),
      e.web_hosts.length > 0 && h('div', { class: 'row' },
        h('button', {
          type: 'button',
          onclick: () => call('open_website', { id: e.id }).catch((f) => toast(messageOf(f))),
        }, 'Open website'))));
  }

  parts.push(fieldRow('Username',
    h('div', { class: 'v' }, username || '(none)'),
    username && h('div', { class: 'row' }, copyButton(e.id, 'username', 'Copy username', false))));
  if (e.username && e.email) parts.push(fieldRow('Email', h('div', { class: 'v' }, e.email)));

  if (e.has_password) {
    const value = h('div', { class: 'v secret' }, BULLETS);
    const show = h('button', { type: 'button', class: 'reveal-password' }, 'Show');
    const hide = () => {
      endReveal();
      value.textContent = BULLETS;
      show.textContent = 'Show';
    };
    show.addEventListener('click', async () => {
      if (show.textContent === 'Hide') {
        hide();
        return;
      }
      let secret;
      try {
        secret = await call('reveal_password', { id: e.id });
      } catch (failure) {
        toast(messageOf(failure));
        return;
      }
      if (!value.isConnected) return;
      endReveal();
      value.textContent = secret;
      show.textContent = 'Hide';
      revealTimer = setTimeout(hide, REVEAL_MS);
    });
    parts.push(fieldRow('Password', value,
      h('div', { class: 'row' }, show, copyButton(e.id, 'password', 'Copy password', true))));
  } else {
    parts.push(fieldRow('Password', h('div', { class: 'v' }, '(none)')));
  }

  if (e.notes) parts.push(fieldRow('Notes', h('div', { class: 'v' }, e.notes)));
  for (const [label, value] of e.extras) parts.push(fieldRow(label, h('div', { class: 'v' }, value)));

  if (e.web_hosts.length === 0) {
    parts.push(h('p', { class: 'muted' },
      'This login has no web address, so the browser extension can’t offer it.' +
      (e.editable ? ' Press Edit to add one.' : '')));
  }
  if (e.editable) {
    const edit = h('button', { type: 'button' }, 'Edit');
    edit.addEventListener('click', () => withButton(edit, null, () => editEntry(e)));
    parts.push(h('div', { class: 'row' },
      edit,
      h('button', { type: 'button', class: 'danger', onclick: () => deleteEntry(e) }, 'Delete')));
  } else {
    parts.push(h('p', { class: 'muted' }, fill(
      'From row {row} of your spreadsheet. To change it, edit the spreadsheet in Excel, save it, ' +
      'then press Refresh.', { row: e.row })));
  }
  return parts;
}

function copyButton(id, fieldName, label, primary) {
  const button = h('button', { type: 'button', class: primary ? 'primary' : null }, label);
  button.addEventListener('click', () => withButton(button, null, async () => {
    const seconds = await call('copy_field', { id, field: fieldName });
    toast(fill('{label} copied. It will be cleared from the clipboard in {seconds} seconds.',
      { label: fieldName === 'password' ? 'Password' : 'Username', seconds }));
  }));
  return button;
}

async function deleteEntry(e) {
  const confirmed = await confirmBox(fill('Delete “{title}”?', { title: e.title }),
    'This removes the login from your vault. This can’t be undone unless you restore a backup.',
    'Delete', true);
  if (!confirmed) return;
  try {
    await call('delete_entry', { id: e.id });
    selectedId = null;
    await refresh();
    toast('Login deleted.');
  } catch (failure) {
    toast(messageOf(failure));
  }
}

// The edit dialog. An existing login's password is fetched first; when that fails the dialog
// does not open and the message shows as a toast, so Save can never write an empty password
// over the stored one.
async function editEntry(e, presetPassword) {
  let password = presetPassword || '';
  if (e && e.has_password) {
    try {
      password = await call('reveal_password', { id: e.id });
    } catch (failure) {
      toast(messageOf(failure));
      return;
    }
  }

  const title = h('input', { type: 'text', value: e ? e.title : '' });
  const websites = h('textarea', {
    placeholder: 'example.com',
    ...NO_ASSIST,
    value: e ? e.websites.join('\n') : '',
  });
  const username = h('input', { type: 'text', ...NO_ASSIST, value: e ? e.username : '' });
  const secret = h('input', { type: 'password', autocomplete: 'new-password', value: password });
  password = '';
  const notes = h('textarea', { value: e ? e.notes : '' });
  const filled = h('p', { class: 'small muted', role: 'status', 'aria-live': 'polite' });
  const err = errorLine();
  const save = h('button', { type: 'button', class: 'primary' }, 'Save');

  const result = modal((close) => {
    save.addEventListener('click', () => withButton(save, err, async () => {
      const id = await call('save_entry', {
        entry: {
          id: e ? e.id : null,
          title: title.value,
          websites: websites.value.split('\n'),
          username: username.value,
          password: secret.value,
          notes: notes.value,
        },
      });
      secret.value = '';
      selectedId = id;
      close(true);
      await refresh();
      toast('Saved.');
    }));
    return [
      h('h2', null, e ? 'Edit login' : 'Add a login'),
      field('Name', title),
      field('Website (one per line)', websites),
      h('p', { class: 'small muted' },
        'The browser extension offers this login only on these exact websites.'),
      field('Username or email', username),
      field('Password', secret),
      generatorControls('password', secret, () => {
        filled.textContent =
          'New password filled in. Press Show to see it. It’s kept when you press Save.';
      }),
      filled,
      field('Notes', notes),
      err,
      h('div', { class: 'row end' },
        h('button', { type: 'button', onclick: () => close(false) }, 'Cancel'),
        save),
    ];
  });
  result.then(() => {
    secret.value = '';
  });
}

// ---- Vault creation and restore --------------------------------------------------------------

// A bar of five segments and a live text rating `input`; `update()` rates it again. Only the
// answer to the latest request is applied.
function strengthMeter(input) {
  const bar = h('div', { class: 'strength', 'aria-hidden': 'true' },
    h('span'), h('span'), h('span'), h('span'), h('span'));
  const text = h('div', { class: 'strength-text', 'aria-live': 'polite' },
    'Use at least 10 characters.');
  let seq = 0;
  const update = async () => {
    const mine = ++seq;
    let rating;
    try {
      rating = await call('password_strength', { password: input.value });
    } catch (failure) {
      return;
    }
    if (mine !== seq) return;
    bar.className = rating.score === null ? 'strength' : 'strength s' + rating.score;
    text.textContent = rating.label ? rating.label + '. ' + rating.hint : rating.hint;
  };
  input.addEventListener('input', update);
  const meter = h('div', { class: 'strength-meter' }, bar, text);
  meter.update = update;
  return meter;
}

function passcodeOptions(onChange) {
  const words = h('input', { type: 'range', min: '3', max: '8', step: '1', value: '3' });
  const count = h('span', null, '3');
  const number = h('input', { type: 'checkbox', checked: true });
  const symbol = h('input', { type: 'checkbox', checked: true });
  words.addEventListener('input', () => {
    count.textContent = words.value;
    onChange();
  });
  number.addEventListener('change', onChange);
  symbol.addEventListener('change', onChange);
  const el = h('div', { class: 'passcode-options' },
    h('label', { class: 'check' }, 'Number of words: ', count, words),
    h('label', { class: 'check' }, number, 'Include a number'),
    h('label', { class: 'check' }, symbol, 'Include a symbol'));
  el.args = () => ({ words: Number(words.value), number: number.checked, symbol: symbol.checked });
  return el;
}

function masterPasscodeHelper(input, after) {
  let seq = 0;
  let opened = false;
  const generate = async () => {
    const mine = ++seq;
    const value = await call('generate_password', { kind: 'passcode', passcode: options.args() });
    if (mine !== seq) return;
    input.value = value;
    if (after) after();
  };
  const options = passcodeOptions(() => generate().catch((f) => toast(messageOf(f))));
  const again = h('button', { type: 'button', class: 'generate' }, '↻ Generate another passcode');
  again.addEventListener('click', () => withButton(again, null, generate));
  const panel = h('div', { class: 'card passcode-panel', hidden: true },
    h('p', { class: 'passcode-help' },
      'A passcode is random words with spaces between them, like “cedar 82 lemon saddle?”. ' +
      'It’s strong, and easier to remember and type than random letters. Each new one goes ' +
      'into the Master password box below.'),
    options,
    h('div', { class: 'row' }, again));
  const toggle = h('button', { type: 'button', class: 'link', 'aria-expanded': 'false' },
    'Need help generating your password?');
  toggle.addEventListener('click', () => {
    panel.hidden = !panel.hidden;
    toggle.setAttribute('aria-expanded', panel.hidden ? 'false' : 'true');
    if (!panel.hidden && !opened) {
      opened = true;
      generate().catch((f) => toast(messageOf(f)));
    }
  });
  return h('div', { class: 'passcode-helper' }, toggle, panel);
}

function writeItDownNote() {
  return h('div', { class: 'notice ok', hidden: true },
    'Write this password down now and keep the paper somewhere safe at home. Quillnest can’t ' +
    'show it to you again later.');
}

function vaultCreate() {
  const password = h('input', {
    type: 'password',
    autocomplete: 'new-password',
    'data-autofocus': true,
  });
  const again = h('input', { type: 'password', autocomplete: 'new-password' });
  const meter = strengthMeter(password);
  const note = writeItDownNote();
  const helper = masterPasscodeHelper(password, () => {
    note.hidden = false;
    meter.update();
  });
  const understood = h('input', { type: 'checkbox' });
  const err = errorLine();
  const create = h('button', { type: 'button', class: 'primary' }, 'Create my vault');
  create.addEventListener('click', () => withButton(create, err, async () => {
    if (password.value !== again.value) throw new Error('The two passwords don’t match.');
    if (!understood.checked) throw new Error('Please tick the box to confirm you understand.');
    await call('vault_create', { password: password.value });
    password.value = '';
    again.value = '';
    view = { name: 'home' };
    await refresh();
    toast('Your vault is ready. Add logins, or import them from your spreadsheet in Settings.');
  }));
  return page('vault-create',
    h('h1', null, 'Create your encrypted vault'),
    h('p', null,
      'Choose a master password. You’ll type it every time you open Quillnest. Don’t use a ' +
      'password you use anywhere else.'),
    helper,
    field('Master password', password, { shown: true }),
    meter,
    note,
    field('Type it again', again, { shown: true }),
    h('label', { class: 'check acknowledge' }, understood,
      'I understand that if I forget my master password, my vault can’t be opened, and nobody ' +
      '(including Quillnest) can reset it.'),
    err,
    h('div', { class: 'row end' },
      h('button', { type: 'button', onclick: () => go({ name: 'home' }) }, 'Back'),
      create));
}

function restoreFlow() {
  const cancel = () => go({ name: S.lock === 'setup' ? 'home' : 'settings' });
  const err = errorLine();
  if (view.step !== 'password') {
    const choose = h('button', { type: 'button', class: 'primary', 'data-autofocus': true },
      'Choose backup file…');
    choose.addEventListener('click', () => withButton(choose, err, async () => {
      const path = await call('pick_file', { purpose: 'backup' });
      if (!path) return;
      go({ name: 'restore', step: 'password', path });
    }));
    return page('restore',
      h('h1', null, 'Restore from a backup'),
      h('p', null,
        'Choose an Quillnest backup file (.quillnest). You’ll need the master password you ' +
        'were using when the backup was made.'),
      err,
      h('div', { class: 'row end' },
        h('button', { type: 'button', onclick: cancel }, 'Cancel'),
        choose));
  }
  const path = view.path;
  const input = h('input', { type: 'password', autocomplete: 'off', 'data-autofocus': true });
  const restore = h('button', { type: 'button', class: 'primary danger' }, 'Restore this backup');
  restore.addEventListener('click', () => withButton(restore, err, async () => {
    const confirmed = await confirmBox('Replace your vault with this backup?', [
      'Your vault will be replaced with the logins in the backup. Your current vault (if there ' +
      'is one) is first saved as a separate file next to it.',
      'After restoring, use the backup’s master password to unlock.',
    ], 'Restore', true);
    if (!confirmed) return;
    const kept = await call('restore_vault', { path, password: input.value });
    input.value = '';
    view = { name: 'home' };
    selectedId = null;
    await refresh();
    toast(kept ? 'Backup restored. Your previous vault was kept at ' + kept : 'Backup restored.');
  }));
  enterPresses(input, restore);
  return page('restore',
    h('h1', null, 'Restore from a backup'),
    h('p', { class: 'backup-path' }, 'Backup: ' + path),
    field('Master password for this backup', input),
    err,
    h('div', { class: 'row end' },
      h('button', { type: 'button', onclick: cancel }, 'Cancel'),
      restore));
}

// ---- Screens of the flows that follow (wizard, settings, generator, browser step) -----------

function laterScreen(name, back) {
  return page(name,
    back && h('div', { class: 'row' },
      h('button', { type: 'button', class: 'link', onclick: () => go({ name: 'home' }) }, 'Back')));
}

function sheetWizard(purpose) {
  return laterScreen(purpose === 'excel' ? 'excel-setup' : 'import', true);
}
function browserStep() { return laterScreen('browser-step', false); }
function settingsScreen() { return laterScreen('settings', true); }
function generatorScreen() { return laterScreen('generator', true); }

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
