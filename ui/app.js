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
        update.notes && h('div', { class: 'small update-notes' }, update.notes));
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
// over the stored one. Resolves to true once the login is saved.
async function editEntry(e, presetPassword) {
  let password = presetPassword || '';
  if (e && e.has_password) {
    try {
      password = await call('reveal_password', { id: e.id });
    } catch (failure) {
      toast(messageOf(failure));
      return false;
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
  return result.then((saved) => {
    secret.value = '';
    return saved === true;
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

// ---- Spreadsheet wizard (linking a workbook, importing into the vault) -----------------------

const FIELD_LABELS = [
  ['title', 'Name of account'],
  ['website', 'Website'],
  ['username', 'Username'],
  ['email', 'Email'],
  ['password', 'Password'],
  ['notes', 'Notes'],
  ['extra', 'Show as extra detail'],
  ['ignore', 'Don’t use'],
];

const PLAINTEXT_WARNING =
  'An ordinary Excel file stores passwords as plain text. Anyone who can open files on this computer, or gets a copy of the file, can read them. Quillnest only reads the file. It doesn’t encrypt it or change it.';

function stepLine(purpose, number) {
  return h('p', { class: 'steps' },
    fill('Step {n} of {of}', { n: number, of: purpose === 'excel' ? 2 : 3 }));
}

function sheetWizard(purpose) {
  const name = purpose === 'excel' ? 'excel-setup' : 'import';
  const err = errorLine();
  // A message carried over from a step that sent the wizard back to the start.
  if (view.error) {
    err.textContent = view.error;
    delete view.error;
  }
  const cancel = h('button', {
    type: 'button',
    onclick: async () => {
      try {
        await call('cancel_pending');
      } catch (failure) {
        return;
      }
      go({ name: purpose === 'excel' ? 'home' : 'settings' });
    },
  }, 'Cancel');
  let body;
  switch (view.step) {
    case 'password': body = wizardPassword(err, cancel); break;
    case 'map': body = mappingStep(purpose, err, cancel); break;
    case 'review': body = reviewStep(err, cancel); break;
    default: body = wizardPick(purpose, err, cancel); break;
  }
  return page(name,
    h('h1', null, purpose === 'excel' ? 'Use your Excel spreadsheet' : 'Import logins into your vault'),
    body);
}

// The wizard's last call: on success the main screen and `text` with the count. The chosen file
// is gone once accepting or importing was tried (the program takes it at the first step,
// whatever follows), so a failure starts the wizard again with its message.
async function finishWizard(command, args, text) {
  let n;
  try {
    n = await call(command, args);
  } catch (failure) {
    view = { name: view.name, step: 'pick', error: messageOf(failure) };
    render();
    return;
  }
  view = { name: 'home' };
  await refresh();
  toast(fill(text, { n }));
}

async function loadPreview(sheet, headerRow, columns) {
  const preview = await call('preview_mapping', { sheet, headerRow, columns });
  view.preview = preview;
  view.columns = preview.mapping.columns.map((c) => ({
    column: c.column, header: c.header, field: c.field,
  }));
  view.step = 'map';
  render();
}

function wizardPick(purpose, err, cancel) {
  const excel = purpose === 'excel';
  const choose = h('button', { type: 'button', class: 'primary', 'data-autofocus': true },
    excel ? 'Choose spreadsheet…' : 'Choose file…');
  choose.addEventListener('click', () => withButton(choose, err, async () => {
    const path = await call('pick_file', { purpose });
    if (!path) return;
    const info = await call('inspect_file', { path });
    view.path = path;
    view.info = info;
    view.fileName = info.file_name;
    if (info.needs_password) {
      view.step = 'password';
      render();
      return;
    }
    await loadPreview(info.sheets[0], null, null);
  }));
  return [
    stepLine(purpose, 1),
    excel
      ? [h('p', null,
        'Pick the Excel file (.xlsx or .xls) where you keep your passwords. Quillnest reads it and shows your logins. It never changes, moves or replaces the file. When you update the spreadsheet in Excel, press Refresh in Quillnest.'),
      h('div', { class: 'notice warn' }, PLAINTEXT_WARNING)]
      : h('p', null,
        'Pick an Excel (.xlsx or .xls) or CSV file. You’ll match up the columns and review every login before anything is added. The file itself isn’t changed.'),
    err,
    h('div', { class: 'row end' }, cancel, choose),
  ];
}

function wizardPassword(err, cancel) {
  const input = h('input', { type: 'password', autocomplete: 'off', 'data-autofocus': true });
  const open = h('button', { type: 'button', class: 'primary' }, 'Open');
  open.addEventListener('click', () => withButton(open, err, async () => {
    const info = await call('inspect_file', { path: view.path, password: input.value });
    view.info = info;
    view.fileName = info.file_name;
    input.value = '';
    await loadPreview(info.sheets[0], null, null);
  }));
  enterPresses(input, open);
  return [
    h('p', null, fill('“{name}” is encrypted with a password (Excel’s “Encrypt with Password”). Type the password you use to open it in Excel.',
      { name: view.fileName })),
    h('p', { class: 'muted' },
      'Quillnest decrypts it only in memory and never saves this password. You’ll be asked for it each time Quillnest starts.'),
    field('Spreadsheet password', input),
    err,
    h('div', { class: 'row end' }, cancel, open),
  ];
}

function hasEditingProtection(protection) {
  return Boolean(protection) && (protection.workbook_structure ||
    protection.protected_sheet_parts > 0 || protection.modify_password);
}

function labelledSelect(labelText, select) {
  select.id = freshId();
  return h('div', null, h('label', { for: select.id }, labelText), select);
}

function mappingStep(purpose, err, cancel) {
  const info = view.info;
  const preview = view.preview;
  // A failed load leaves the step as it was: its message shows and the control goes back.
  const reload = (control, restore, fn) => {
    err.textContent = '';
    control.disabled = true;
    fn().catch((failure) => {
      err.textContent = messageOf(failure);
      restore();
    }).finally(() => {
      control.disabled = false;
    });
  };

  const sheet = h('select', null, info.sheets.map((s) =>
    h('option', { value: s, selected: s === preview.sheet }, s)));
  sheet.addEventListener('change', () => reload(sheet, () => {
    sheet.value = preview.sheet;
  }, () => loadPreview(sheet.value, null, null)));

  const rowCount = Math.min(preview.max_row + 1, 30);
  const headerRow = h('select', null, Array.from({ length: rowCount }, (unused, i) =>
    h('option', { value: String(i), selected: i === preview.header_row }, 'Row ' + (i + 1))));
  const markHeaderRow = () => {
    if (preview.header_row < rowCount) headerRow.value = String(preview.header_row);
    else headerRow.selectedIndex = -1;
  };
  markHeaderRow();
  headerRow.addEventListener('change', () => reload(headerRow, markHeaderRow,
    () => loadPreview(preview.sheet, Number(headerRow.value), null)));

  const fieldOf = (column) => {
    const entry = view.columns.find((c) => c.column === column);
    return entry ? entry.field : 'ignore';
  };
  const mappingRows = preview.headers.map((header) => {
    const choice = h('select', { 'aria-label': fill('Use column {letters} as', { letters: header.letter }) },
      FIELD_LABELS.map(([value, label]) =>
        h('option', { value, selected: fieldOf(header.column) === value }, label)));
    choice.addEventListener('change', () => {
      const before = fieldOf(header.column);
      const entry = view.columns.find((c) => c.column === header.column);
      if (entry) entry.field = choice.value;
      else view.columns.push({ column: header.column, header: header.header, field: choice.value });
      reload(choice, () => {
        const back = view.columns.find((c) => c.column === header.column);
        if (back) back.field = before;
        choice.value = before;
      }, () => loadPreview(preview.sheet, preview.header_row, view.columns));
    });
    return h('tr', null,
      h('td', null, header.letter),
      h('td', null, header.header ? header.header : h('span', { class: 'muted' }, '(empty)')),
      h('td', null, choice));
  });

  const ready = !preview.mapping_error && preview.total > 0;
  const accept = h('button', { type: 'button', class: 'primary', disabled: !ready },
    purpose === 'excel' ? 'Use this spreadsheet' : 'Next: review');
  accept.addEventListener('click', () => withButton(accept, err, async () => {
    const mapping = { sheet: preview.sheet, header_row: preview.header_row, columns: view.columns };
    if (purpose === 'excel') {
      await finishWizard('excel_accept', { mapping },
        'Quillnest found {n} logins in your spreadsheet.');
    } else {
      view.review = await call('import_review', { mapping });
      view.step = 'review';
      render();
    }
  }));

  return [
    stepLine(purpose, 2),
    h('p', null, 'File: ' + view.fileName + (info.encrypted ? ' (encrypted)' : '')),
    hasEditingProtection(info.protection) && h('div', { class: 'notice warn' },
      'This workbook has editing protection (such as Protect Sheet, Protect Workbook, or a password to modify). That only stops changes in Excel. It isn’t encryption, so Quillnest can read the file as normal, and so could anyone else.'),
    h('div', { class: 'pair' },
      labelledSelect('Sheet', sheet),
      labelledSelect('Which row has the column names?', headerRow)),
    h('h2', null, 'Match your columns'),
    h('p', { class: 'muted' }, 'Quillnest guessed what each column holds. Change any that are wrong.'),
    h('div', { class: 'tablewrap' },
      h('table', { class: 'mapping' },
        h('thead', null, h('tr', null,
          h('th', null, 'Column'), h('th', null, 'Heading in your file'), h('th', null, 'Use as'))),
        h('tbody', null, mappingRows))),
    h('h2', null, 'Preview'),
    preview.mapping_error
      ? h('div', { class: 'notice error' }, preview.mapping_error)
      : h('p', null, fill('Quillnest found {total} logins. Here are the first few (passwords hidden):',
        { total: preview.total })),
    h('div', { class: 'tablewrap' },
      h('table', { class: 'preview' },
        h('thead', null, h('tr', null, ['Row', 'Name', 'Website', 'Username', 'Password', 'Notes']
          .map((head) => h('th', null, head)))),
        h('tbody', null, preview.rows.map((r) => h('tr', null,
          [r.row, r.title, r.website, r.username, r.password, r.notes]
            .map((cell) => h('td', null, cell))))))),
    purpose === 'excel' && !info.encrypted && h('div', { class: 'notice warn' }, PLAINTEXT_WARNING),
    err,
    h('div', { class: 'row end' }, cancel, accept),
  ];
}

function reviewStep(err, cancel) {
  const items = view.review;
  const boxes = [];
  const count = h('p', { class: 'muted' });
  const commit = h('button', { type: 'button', class: 'primary' });
  const follow = () => {
    const n = boxes.filter((b) => b.checked).length;
    count.textContent = fill('{n} of {total} selected', { n, total: items.length });
    commit.textContent = fill(n === 1 ? 'Import {n} login' : 'Import {n} logins', { n });
    commit.disabled = n === 0;
  };
  const rows = items.map((item) => {
    const box = h('input', {
      type: 'checkbox',
      checked: Boolean(item.selected),
      'aria-label': 'Import ' + item.title,
      onchange: follow,
    });
    boxes.push(box);
    return h('tr', null,
      h('td', null, box),
      h('td', null, item.row),
      h('td', null, item.title),
      h('td', null, item.website),
      h('td', null, item.username),
      h('td', null, (item.warnings || []).join(' ')));
  });
  follow();
  commit.addEventListener('click', () => withButton(commit, err, async () => {
    const indexes = items.filter((item, i) => boxes[i].checked).map((item) => item.index);
    await finishWizard('import_commit', { indexes },
      'Imported {n} logins into your vault. Your original file was not changed.');
  }).then(() => {
    if (commit.isConnected) follow();  // withButton enables it again even with nothing ticked
  }));
  return [
    stepLine('import', 3),
    h('p', null,
      'Tick the logins to add to your vault. Logins that look like ones you already have start unticked.'),
    count,
    h('div', { class: 'tablewrap' },
      h('table', { class: 'review' },
        h('thead', null, h('tr', null, ['Import', 'Row', 'Name', 'Website', 'Username', 'Notes']
          .map((head) => h('th', null, head)))),
        h('tbody', null, rows))),
    err,
    h('div', { class: 'row end' }, cancel, commit),
  ];
}

// ---- Password generator --------------------------------------------------------------------

// Digits and symbols each get their own colour; letters and spaces stay plain text.
function showGenerated(el, value) {
  const parts = [];
  let plain = '';
  for (const ch of String(value)) {
    const kind = /[0-9]/.test(ch) ? 'digit' : /[A-Za-z ]/.test(ch) ? null : 'symbol';
    if (kind === null) {
      plain += ch;
      continue;
    }
    if (plain) parts.push(plain);
    plain = '';
    parts.push(h('span', { class: kind }, ch));
  }
  if (plain) parts.push(plain);
  replaceKids(el, parts);
}

// Rounds the box's number into lo..hi and writes it back; a box without a number takes lo.
function clampNumber(input, lo, hi) {
  const typed = input.value.trim() === '' ? NaN : Number(input.value);
  const value = Number.isFinite(typed) ? Math.min(hi, Math.max(lo, Math.round(typed))) : lo;
  input.value = String(value);
  return value;
}

function passwordOptions(onChange) {
  const number = (value, lo, hi) => h('input', {
    type: 'number', inputmode: 'numeric', min: lo, max: hi, step: 1, value: String(value),
  });
  const length = number(20, 5, 128);
  const minNumbers = number(1, 0, 9);
  const minSymbols = number(1, 0, 9);
  const tick = (label) => {
    const box = h('input', { type: 'checkbox', checked: true });
    return { box, el: h('label', { class: 'check' }, box, label) };
  };
  const upper = tick('A-Z');
  const lower = tick('a-z');
  const digits = tick('0-9');
  const symbols = tick('!@#$%^&*?-_+=~');
  const avoid = tick('Avoid look-alike characters (like I, l and 1, or O and 0)');
  const kinds = [upper, lower, digits, symbols];

  const settle = () => {
    minNumbers.disabled = !digits.box.checked;
    minSymbols.disabled = !symbols.box.checked;
    let required = (upper.box.checked ? 1 : 0) + (lower.box.checked ? 1 : 0);
    if (!minNumbers.disabled) required += clampNumber(minNumbers, 0, 9);
    if (!minSymbols.disabled) required += clampNumber(minSymbols, 0, 9);
    clampNumber(length, Math.max(5, required), 128);
  };
  const changed = () => {
    settle();
    onChange();
  };
  for (const input of [length, minNumbers, minSymbols]) input.addEventListener('change', changed);
  for (const kind of kinds) {
    kind.box.addEventListener('change', () => {
      // At least one kind of character stays chosen.
      if (!kinds.some((k) => k.box.checked)) kind.box.checked = true;
      changed();
    });
  }
  avoid.box.addEventListener('change', changed);
  settle();

  return {
    el: h('div', { class: 'password-options' },
      h('div', { class: 'numbers' },
        h('div', null, field('Length', length),
          h('div', { class: 'small muted' }, 'Between 5 and 128 characters.')),
        h('div', null, field('Minimum numbers', minNumbers)),
        h('div', null, field('Minimum symbols', minSymbols))),
      h('h3', null, 'Include'),
      h('div', { class: 'includes' }, kinds.map((k) => k.el)),
      avoid.el),
    args: () => ({
      length: Number(length.value),
      uppercase: upper.box.checked,
      lowercase: lower.box.checked,
      numbers: digits.box.checked,
      symbols: symbols.box.checked,
      minNumbers: Number(minNumbers.value),
      minSymbols: Number(minSymbols.value),
      avoidAmbiguous: avoid.box.checked,
    }),
  };
}

// The generator's "Add as a new login…": the main screen's edit dialog for a new login with the
// generated value as its password; once it is saved the page goes back to the list.
async function addGeneratedLogin(password) {
  const saved = await editEntry(null, password);
  if (saved) go({ name: 'home' });
}

function generatorScreen() {
  let kind = 'password';
  let shown = '';
  let sequence = 0;
  const output = h('div', { class: 'gen-value', 'aria-live': 'polite' });
  const again = h('button', {
    type: 'button', class: 'icon', title: 'Generate a new one', 'aria-label': 'Generate a new one',
  }, '↻');
  const request = async () => {
    const mine = ++sequence;
    const args = kind === 'password'
      ? { kind, password: passwordOpts.args() }
      : { kind, passcode: passcodeOpts.args() };
    const value = await call('generate_password', args);
    if (mine !== sequence) return;
    shown = value;
    showGenerated(output, value);
  };
  const generate = () => withButton(again, null, request);
  const optionChanged = () => request().catch((failure) => toast(messageOf(failure)));
  const passwordOpts = passwordOptions(optionChanged);
  const passcodeOpts = passcodeOptions(optionChanged);
  const passcodeCard = h('div', { class: 'card', hidden: true }, passcodeOpts);
  again.addEventListener('click', generate);

  const copy = h('button', { type: 'button', class: 'primary' }, 'Copy');
  copy.addEventListener('click', () => withButton(copy, null, async () => {
    const seconds = await call('copy_generated', { password: shown });
    toast(fill('Copied. It will be cleared from the clipboard in {seconds} seconds.', { seconds }));
  }));

  const choice = kindChoice(kind, (next) => {
    kind = next;
    passwordOpts.el.hidden = kind !== 'password';
    passcodeCard.hidden = kind !== 'passcode';
    generate();
  });
  generate();

  return page('generator',
    h('button', { type: 'button', class: 'link', onclick: () => go({ name: 'home' }) },
      '← Back to my logins'),
    h('h1', null, 'Password generator'),
    h('p', null,
      'Make up a new random password or passcode, for a website or anything else. Nothing here is saved unless you add it as a login.'),
    choice,
    h('div', { class: 'gen-output' }, output, again, copy),
    h('h2', null, 'Options'),
    passwordOpts.el,
    passcodeCard,
    S.mode === 'vault' && h('div', { class: 'row' },
      h('button', { type: 'button', onclick: () => addGeneratedLogin(shown) },
        'Add as a new login…')));
}

// ---- Settings ------------------------------------------------------------------------------

const UPDATE_HOST = 'updates.quillnest.app';

function idleLabel(minutes) {
  const hours = minutes >= 60;
  const n = hours ? minutes / 60 : minutes;
  return n + (hours ? ' hour' : ' minute') + (n === 1 ? '' : 's');
}

// A preference choice: a change is saved, the state read again and "Saved." shown. When saving
// fails the message shows and the control goes back to the value the state last reported, so
// it never shows a value that was not saved.
function preference(control, key, read, stored) {
  control.addEventListener('change', async () => {
    try {
      await call('set_preferences', { [key]: read() });
    } catch (failure) {
      stored();
      toast(messageOf(failure));
      return;
    }
    try {
      await refresh();
      toast('Saved.');
    } catch (failure) {
      toast(messageOf(failure));
    }
  });
  return control;
}

function lockingCard() {
  const vault = S.mode === 'vault';
  const lockable = vault || Boolean(S.excel && S.excel.encrypted);
  let idle;
  if (lockable) {
    const select = h('select', null, S.idle_choices.map((m) =>
      h('option', { value: String(m), selected: m === S.idle_lock_minutes }, idleLabel(m))));
    const stored = () => {
      select.value = String(S.idle_lock_minutes);
    };
    preference(select, 'idle', () => Number(select.value), stored);
    idle = labelledSelect('Lock Quillnest after this long without use', select);
  } else {
    idle = h('p', { class: 'muted' },
      'A plain spreadsheet can’t be locked, because the file itself isn’t encrypted.');
  }
  const clip = h('select', null, S.clipboard_choices.map((s) =>
    h('option', { value: String(s), selected: s === S.clipboard_clear_seconds }, s + ' seconds')));
  preference(clip, 'clipboard', () => Number(clip.value), () => {
    clip.value = String(S.clipboard_clear_seconds);
  });
  return h('div', { class: 'card' },
    h('h2', null, 'Locking and the clipboard'),
    idle,
    labelledSelect('Clear copied passwords from the clipboard after', clip),
    vault && h('div', { class: 'row' },
      h('button', { type: 'button', onclick: changePassword }, 'Change master password')));
}

function backupCard() {
  const backup = h('button', { type: 'button', class: 'primary' }, 'Make a backup…');
  backup.addEventListener('click', () => withButton(backup, null, async () => {
    const path = await call('pick_backup_destination');
    if (!path) return;
    await call('backup_vault', { path });
    toast('Encrypted backup saved.');
  }));
  return h('div', { class: 'card' },
    h('h2', null, 'Backup and restore'),
    h('p', null,
      'A backup is an encrypted copy of your vault, protected by your current master password. Keep one somewhere safe, like a USB drive. It works on both Windows and Mac.'),
    h('div', { class: 'row' },
      backup,
      h('button', { type: 'button', onclick: () => go({ name: 'restore', step: 'pick' }) },
        'Restore from a backup…')));
}

function importCard() {
  return h('div', { class: 'card' },
    h('h2', null, 'Import from Excel or CSV'),
    h('p', null,
      'Copy logins from a spreadsheet into your vault. You’ll match up the columns and review the list before anything is added. The spreadsheet isn’t changed. You may want to delete it securely afterwards.'),
    h('div', { class: 'row' },
      h('button', { type: 'button', onclick: () => go({ name: 'import', step: 'pick' }) },
        'Import…')));
}

function browserStatusText(status) {
  if (!status.detected) return 'not found on this computer';
  return status.installed ? 'set up for the extension' : 'not set up';
}

function browserCard() {
  const area = h('div', { class: 'browser-status' }, h('p', { class: 'muted' }, 'Checking…'));
  const connectionButton = (label, cmd, message) => {
    const button = h('button', { type: 'button' }, label);
    button.addEventListener('click', () => withButton(button, null, async () => {
      try {
        await call(cmd);
      } catch (failure) {
        // A failed install leaves browser filling turned on (the next start tries again): the
        // card shows that, not the setting it had before.
        await refresh().catch(() => {});
        throw failure;
      }
      toast(message);
      await refresh();
    }));
    return button;
  };
  call('browser_status').then((list) => {
    const statuses = Array.isArray(list) ? list : [];
    replaceKids(area,
      h('h3', null, 'Browser connection'),
      statuses.length
        ? h('ul', { class: 'browser-list' }, statuses.map((s) =>
          h('li', null, s.browser + ': ' + browserStatusText(s))))
        : h('p', null, 'Not supported on this system.'),
      h('div', { class: 'row' },
        S.browser_integration
          ? connectionButton('Repair browser connection', 'browser_install',
            'Browser connection set up. Restart your browser if the extension still says Quillnest isn’t installed.')
          : connectionButton('Turn on browser filling', 'browser_install',
            'Browser connection set up. Restart your browser if the extension still says Quillnest isn’t installed.'),
        S.browser_integration &&
          connectionButton('Turn off browser filling', 'browser_remove', 'Browser filling is off.')));
  }, () => {
    // The area keeps "Checking…": the other controls of the card still work.
  });
  return h('div', { class: 'card' },
    h('h2', null, 'Browser extensions'),
    h('p', null,
      'The Quillnest extension for Chrome, Edge or Firefox shows logins that match the website you’re on, and fills one in only when you press Fill. It never asks for your master password.'),
    extensionButtons(),
    extensionConnectedLine(),
    area);
}

function updateStatusText(update) {
  const u = update || { state: 'unknown' };
  switch (u.state) {
    case 'checking': return 'Checking for updates…';
    case 'up_to_date': return fill('It’s up to date (checked at {time}).', { time: timeOf(u.checked_at) });
    case 'available': return fill('Version {version} is available. ', { version: u.version }) + restartNote();
    case 'installing': return fill('Installing version {version}…', { version: u.version });
    case 'failed': return u.message || '';
    default: return '';
  }
}

function updatesCard() {
  const u = S.update || { state: 'unknown' };
  const status = updateStatusText(u);
  const box = h('input', { type: 'checkbox', checked: Boolean(S.auto_update_check) });
  preference(box, 'updates', () => box.checked, () => {
    box.checked = Boolean(S.auto_update_check);
  });
  const check = h('button', { type: 'button' }, 'Check now');
  check.addEventListener('click', () => withButton(check, null, async () => {
    const version = await call('check_for_update');
    await refresh();
    toast(version ? fill('Quillnest {version} is available.', { version }) : 'Quillnest is up to date.');
  }));
  return h('div', { class: 'card' },
    h('h2', null, 'Updates'),
    h('p', { class: 'update-status' },
      fill('This is Quillnest {version}.', { version: S.app_version }) + (status ? ' ' + status : '')),
    u.notes && h('p', { class: 'small update-notes' }, u.notes),
    h('label', { class: 'check' }, box, 'Check for updates automatically'),
    h('p', { class: 'small muted' },
      'Quillnest looks for a newer version at ' + UPDATE_HOST +
      ' about twice a day. That check sends nothing about you or your logins. An update is installed only when you press Install, and only if it carries Quillnest’ signature.'),
    h('div', { class: 'row' },
      check,
      (u.state === 'available' || u.state === 'failed') && installButton()));
}

function modeCard() {
  return h('div', { class: 'card' },
    h('h2', null, 'How Quillnest works'),
    h('p', null, S.mode === 'vault'
      ? 'You’re using an encrypted vault on this computer.'
      : fill('You’re using your spreadsheet “{name}”. Quillnest only reads it.',
        { name: S.excel ? S.excel.file_name : '' })),
    h('div', { class: 'row' },
      h('button', { type: 'button', onclick: switchMode }, 'Use Quillnest differently…')));
}

function settingsScreen() {
  const vault = S.mode === 'vault';
  return page('settings',
    h('button', { type: 'button', class: 'link', onclick: () => go({ name: 'home' }) },
      '← Back to my logins'),
    h('h1', null, 'Settings'),
    lockingCard(),
    vault && backupCard(),
    vault && importCard(),
    browserCard(),
    updatesCard(),
    modeCard(),
    h('p', { class: 'small muted' },
      fill('Quillnest {version} (preview build) · {platform}',
        { version: S.app_version, platform: S.platform })));
}

function changePassword() {
  return modal((close) => {
    const current = h('input', { type: 'password', autocomplete: 'current-password' });
    const next = h('input', { type: 'password', autocomplete: 'new-password' });
    const again = h('input', { type: 'password', autocomplete: 'new-password' });
    const meter = strengthMeter(next);
    const note = writeItDownNote();
    const helper = masterPasscodeHelper(next, () => {
      note.hidden = false;
      meter.update();
    });
    const err = errorLine();
    const save = h('button', { type: 'button', class: 'primary' }, 'Change password');
    save.addEventListener('click', () => withButton(save, err, async () => {
      if (next.value !== again.value) throw new Error('The new passwords don’t match.');
      await call('change_master_password', { current: current.value, newPassword: next.value });
      current.value = '';
      next.value = '';
      again.value = '';
      close(true);
      toast('Master password changed. Older backups still use the password they were made with.');
    }));
    return [
      h('h2', null, 'Change master password'),
      field('Current master password', current),
      helper,
      field('New master password', next, { shown: true }),
      meter,
      note,
      field('Type the new one again', again, { shown: true }),
      err,
      h('div', { class: 'row end' },
        h('button', { type: 'button', onclick: () => close(false) }, 'Cancel'),
        save),
    ];
  });
}

// ---- Browser step and the extension pieces -------------------------------------------------

function extensionButtons() {
  const box = h('div', { class: 'extension-buttons' },
    h('p', { class: 'muted' }, 'Looking for browsers…'));
  const show = (apps) => {
    const found = apps.filter((app) => app && app.found);
    if (!found.length) {
      replaceKids(box, h('p', null,
        'Quillnest didn’t find Chrome, Edge or Firefox on this computer. You can add the extension later from Settings.'));
      return;
    }
    replaceKids(box, found.map((app) => {
      const label = fill('Add to {name}', { name: app.name });
      if (!app.store_url) {
        return h('div', { class: 'row' },
          h('button', { type: 'button', disabled: true }, label),
          h('span', { class: 'small muted' },
            fill('Not in {name}’s add-on store yet.', { name: app.name })));
      }
      const button = h('button', { type: 'button', class: 'primary' }, label);
      button.addEventListener('click', () => withButton(button, null, async () => {
        try {
          await call('browser_open_store', { browser: app.id });
        } finally {
          // With browser filling off, opening a store page turns it on first.
          await refresh().catch(() => {});
        }
        toast(fill('Opened the extension’s store page in {name}.', { name: app.name }));
      }));
      return h('div', { class: 'row' }, button);
    }));
  };
  if (browserApps) {
    show(browserApps);
  } else {
    call('browser_apps').then((apps) => (Array.isArray(apps) ? apps : []), () => [])
      .then((apps) => {
        browserApps = apps;
        show(apps);
      });
  }
  return box;
}

function extensionConnectedLine() {
  const seen = S.extensions_seen || [];
  const names = [];
  if (seen.includes('chrome')) names.push('Chrome or Edge');
  if (seen.includes('firefox')) names.push('Firefox');
  if (names.length) {
    return h('div', { class: 'notice ok connection' },
      fill('✓ Connected. The extension in {names} is talking to Quillnest.',
        { names: names.join(' and ') }));
  }
  return h('p', { class: 'muted connection' },
    'Waiting for the extension. After you add it, click its Quillnest button once so it can connect.');
}

function browserStep() {
  const seen = (S.extensions_seen || []).length > 0;
  const finish = h('button', { type: 'button', class: seen ? 'primary' : null },
    seen ? 'Done' : 'Skip for now');
  finish.addEventListener('click', () => withButton(finish, null, async () => {
    await call('finish_browser_step');
    view = { name: 'home' };
    await refresh();
  }));
  return page('browser-step',
    h('h1', null, 'Add Quillnest to your browser'),
    h('p', null,
      'The Quillnest extension fills your logins into websites when you ask. It gets them from this app, so it works only while Quillnest is open and unlocked. It never asks for your master password.'),
    h('div', { class: 'card' },
      extensionButtons(),
      h('ol', null,
        h('li', null, 'On the store page, click ', h('strong', null, 'Add to Chrome'),
          '. In Edge, first click ', h('strong', null, 'Allow extensions from other stores'),
          ' if Edge asks, then ', h('strong', null, 'Get'), '.'),
        h('li', null,
          'Pin it: click the puzzle-piece button next to the address bar, then the pin next to Quillnest.'),
        h('li', null, 'Click the Quillnest button once. This page will say when it’s connected.'))),
    extensionConnectedLine(),
    h('div', { class: 'row end' }, finish));
}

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
