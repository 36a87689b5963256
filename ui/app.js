// Quillnest's page, its state and the screen choice (loaded last; it starts the page).
//
// How a screen is chosen. `S` is the last state view read with get_state; `flow` is what the
// user is doing ({name: "home"} at first). render() asks chooseScreen(), which decides in this
// order:
//   1. A flow that works whatever the lock state: "excel-setup" (the spreadsheet wizard for
//      linking), "vault-create", "vault-open" (the locked-vault screen with a Back link) and
//      "restore".
//   2. Else the lock state: "setup" shows the mode chooser; "locked" the locked-vault screen in
//      vault mode and the locked-workbook screen otherwise; "error" the workbook-error screen.
//   3. Else (unlocked): "home" turns into the browser step until that step is done; then
//      "browser-step", "settings", "generator" and "import" (the wizard for importing) show
//      their screens, and anything else the main screen.
//
// Flows. Every navigation makes a new flow object, and a flow keeps its own progress in it (the
// wizard's file and preview, the restore's path). Whatever a flow awaits, it checks afterwards
// that it is still the flow on screen (`f === flow`); an answer that arrives after the user
// moved on is dropped, and one of a command that changed the program's state has the page read
// the state again instead.
//
// Redraws. A screen is drawn afresh (and its first data-autofocus element focused) only when
// the screen itself changes: another flow, another lock state, another file on a lock screen.
// The main screen and the browser step follow a new state in place, keeping what the user
// typed, selected, scrolled to and focused; other screens are rebuilt only after the user's own
// actions, keeping the focus. The program's "state-changed" event and the window's focus read
// the state through one queue (one get_state in flight, one behind it), and never redraw a form
// in progress or the screen behind an open dialog. A rebuild waits while a mouse button is held
// down: replacing the button under the pointer between press and release would lose the click.

let S = null;
let browserApps = null;
let browserStatuses = null;  // {flow, list}: the last browser_status answer on this visit

let flowCount = 0;

function startFlow(fields) {
  return Object.assign({ id: ++flowCount }, fields);
}

let flow = startFlow({ name: 'home' });

// After an awaited command: true while `f` is still the flow on screen (and not on its way out:
// a Cancel that waits for its command marks the flow `leaving`). Otherwise the answer is
// dropped; when the command changed the program's state, the page reads it again.
function still(f, changedState) {
  if (f === flow && !f.leaving) return true;
  if (changedState) onStateChanged();
  return false;
}

function go(next) {
  flow = startFlow(next);
  render();
}

// ---- Reading the state ---------------------------------------------------------------------

let stateRead = null;    // the get_state in flight
let stateQueued = null;  // the one read that starts after it

// A read that starts after this call: the one in flight may have started before whatever the
// caller wants to see, so the caller gets the read queued behind it (one, shared by all).
function readState() {
  if (!stateRead) {
    stateRead = call('get_state').finally(() => {
      stateRead = null;
    });
    return stateRead;
  }
  if (!stateQueued) {
    stateQueued = stateRead.catch(() => {}).then(() => {
      stateQueued = null;
      return readState();
    });
  }
  return stateQueued;
}

// Reads the state after the page's own action and shows it; the screen of the flow that asked
// is rebuilt from it (keeping the focus) when the user is still there.
async function refresh() {
  const f = flow;
  const next = await readState();
  applyState(next, f === flow);
}

// What the screen on show is: its key (see chooseScreen), its name, and its way of following a
// new state in place, when it has one.
let shown = null;

function applyState(next, own) {
  const before = S;
  if (next === before && !own) return;
  S = next;
  if (!before || before.lock !== next.lock) {
    if (before && next.lock !== 'unlocked') {
      // Whatever locked: a shown password goes with its dialog, the rows of the list go, and
      // the flow ends.
      mainList.selectedId = null;
      mainList.rows = new ListRows();
      closeModal();
      if (flow.name !== 'restore') flow = startFlow({ name: 'home' });
    }
    render();
    return;
  }
  if (own) {
    redraw();
    return;
  }
  // The program's news: only the browser step and the main screen follow it, and the main
  // screen not behind a dialog (it catches up when the dialog closes).
  if (!shown || !shown.update) return;
  if (shown.name === 'browser-step') shown.update();
  else if (shown.name === 'main' && flow.name === 'home') laterOrNow();
}

function laterOrNow() {
  if (modalOpen() || pointerHeld) shown.stale = true;
  else shown.update();
}

let pointerHeld = false;

function holdPointer() {
  pointerHeld = true;
}

// After the release the click is still to come: the screen catches up once it has landed.
function releasePointer() {
  if (!pointerHeld) return;
  pointerHeld = false;
  setTimeout(() => {
    if (!pointerHeld && !modalOpen()) afterDialog();
  }, 0);
}

// After a dialog closed or the pointer let go: the screen catches up with what changed meanwhile.
function afterDialog() {
  if (shown && shown.stale) {
    shown.stale = false;
    if (shown.rebuild) shown.rebuild();
    else if (shown.update) shown.update();
  }
}

// ---- Rendering -----------------------------------------------------------------------------

// The screen for the flow and the state: {key, name, build}. The key changes exactly when the
// screen does: the flow, or what a lock screen shows.
function chooseScreen() {
  const at = (name, build, detail) =>
    ({ key: flow.id + ':' + name + (detail ? ':' + detail : ''), name, build });
  switch (flow.name) {
    case 'excel-setup': return at('excel-setup', () => sheetWizard(flow, 'excel'));
    case 'vault-create': return at('vault-create', () => vaultCreate(flow));
    case 'vault-open': return at('locked-vault', () => lockedVault(flow, true));
    case 'restore': return at('restore', () => restoreFlow(flow));
    default: break;
  }
  switch (S.lock) {
    case 'setup': return at('chooser', () => chooser(flow), String(S.vault_exists));
    case 'locked':
      return S.mode === 'vault'
        ? at('locked-vault', () => lockedVault(flow, false))
        : at('locked-excel', () => lockedExcel(flow), S.excel ? S.excel.file_name : '');
    case 'error':
      return at('excel-error', () => excelError(flow),
        JSON.stringify(S.excel ? [S.excel.error, S.excel.path] : null));
    default: break;
  }
  if (flow.name === 'home' && !S.browser_step_done) flow = startFlow({ name: 'browser-step' });
  switch (flow.name) {
    case 'browser-step': return at('browser-step', () => browserStep(flow));
    case 'settings': return at('settings', () => settingsScreen(flow));
    case 'generator': return at('generator', () => generatorScreen(flow));
    case 'import': return at('import', () => sheetWizard(flow, 'import'));
    default: return at('main', () => mainScreen(flow));
  }
}

// Draws the screen afresh and focuses its first data-autofocus element.
function render() {
  const chosen = chooseScreen();
  const app = $('app');
  const el = chosen.build();
  replaceKids(app, el);
  shown = { key: chosen.key, name: chosen.name, update: el.update || null, rebuild: null,
            stale: false };
  if (!el.update) shown.rebuild = () => rebuild(chosen);
  document.scrollingElement.scrollTop = 0;
  showUpdateProgress();
  const target = app.querySelector('[data-autofocus]');
  if (target) target.focus();
  if (chosen.name === 'locked-vault' || chosen.name === 'locked-excel') warmMainScreenSoon();
}

// After the user's own action: the same screen follows the state in place or is rebuilt with
// the focus and the scroll position kept; another screen is drawn afresh.
function redraw() {
  const chosen = chooseScreen();
  if (!shown || chosen.key !== shown.key) {
    render();
    return;
  }
  if (modalOpen() || pointerHeld) {
    shown.stale = true;
  } else if (shown.update) {
    shown.update();
  } else {
    rebuild(chosen);
  }
}

function rebuild(chosen) {
  const app = $('app');
  const top = document.scrollingElement.scrollTop;
  keepFocus(app, () => replaceKids(app, chosen.build()));
  document.scrollingElement.scrollTop = top;
  showUpdateProgress();
}

// ---- Start screen --------------------------------------------------------------------------

function chooser(f) {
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
      h('button', { type: 'button', class: 'link', onclick: () => startOver(f) },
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

function lockedVault(f, fromChooser) {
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
    if (!still(f, true)) return;
    flow = startFlow({ name: 'home' });
    askListEarly();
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
      h('button', { type: 'button', class: 'link', onclick: () => forgotPassword(f) },
        'Forgot your master password?')),
    fromChooser && h('p', null,
      h('button', { type: 'button', class: 'link', onclick: () => go({ name: 'home' }) }, 'Back')),
    h('p', { class: 'small muted' },
      'Browser extensions can’t fill logins while Quillnest is locked. Unlock here, then use the extension again.'));
}

function forgotPassword(f) {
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
      h('button', { type: 'button', onclick: () => startOver(f) }, 'Start over…'),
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

async function startOver(f) {
  const confirmed = await confirmBox('Start over without your old vault?', [
    'Quillnest will set your current vault aside and go back to the start screen, where you can create a new vault or use your spreadsheet.',
    'The old vault file stays in the Quillnest folder under a new name. If you remember its password later, you can open it with “Restore a vault from a backup file”.',
  ], 'Set it aside and start over', true);
  if (!confirmed || !still(f)) return;
  try {
    const name = await call('vault_set_aside');
    if (!still(f, true)) return;
    flow = startFlow({ name: 'home' });
    mainList.selectedId = null;
    await refresh();
    toast(name ? say('Your old vault was kept as “{name}”.', { name }) : 'Ready to start over.');
  } catch (failure) {
    if (still(f)) toast(messageOf(failure));
  }
}

function lockedExcel(f) {
  const fileName = S.excel ? S.excel.file_name : 'your spreadsheet';
  const input = h('input', { type: 'password', autocomplete: 'off', 'data-autofocus': true });
  const err = errorLine();
  const open = h('button', { type: 'button', class: 'primary' }, 'Open spreadsheet');
  open.addEventListener('click', () => withButton(open, err, async () => {
    await call('excel_unlock', { password: input.value });
    input.value = '';
    if (!still(f, true)) return;
    askListEarly();
    await refresh();
  }));
  enterPresses(input, open);
  return page('locked-excel',
    h('div', { class: 'lockicon', 'aria-hidden': 'true' }, '🔒'),
    h('h1', null, 'Your spreadsheet is password-protected'),
    h('p', null, say('Type the password you use to open “{name}” in Excel. Quillnest doesn’t save it.',
      { name: fileName })),
    field('Spreadsheet password', input),
    err,
    h('div', { class: 'row' },
      open,
      h('span', { class: 'spacer' }),
      h('button', { type: 'button', class: 'link', onclick: () => switchMode(f) },
        'Use Quillnest differently')));
}

function excelError(f) {
  const err = errorLine();
  const retry = h('button', { type: 'button', class: 'primary' }, 'Try again');
  retry.addEventListener('click', () => withButton(retry, err, async () => {
    await call('excel_refresh');
    if (!still(f, true)) return;
    await refresh();
  }));
  return page('excel-error',
    h('h1', null, 'Quillnest can’t read your spreadsheet'),
    h('div', { class: 'notice error' }, (S.excel && S.excel.error) || ''),
    S.excel && h('p', { class: 'muted looking-for' }, say('Looking for: {path}', { path: S.excel.path })),
    err,
    h('div', { class: 'row' },
      retry,
      h('button', {
        type: 'button',
        onclick: () => go({ name: 'excel-setup', step: 'pick' }),
      }, 'Choose the file again'),
      h('span', { class: 'spacer' }),
      h('button', { type: 'button', class: 'link', onclick: () => switchMode(f) },
        'Use Quillnest differently')));
}

async function switchMode(f) {
  const confirmed = await confirmBox('Use Quillnest differently?', [
    'You’ll go back to the start screen to choose your spreadsheet or a vault.',
    'Nothing is deleted: your spreadsheet isn’t touched, and an existing vault stays on this computer.',
  ], 'Go to start screen', false);
  if (!confirmed || !still(f)) return;
  try {
    await call('reset_mode');
  } catch (failure) {
    return;
  }
  if (!still(f, true)) return;
  flow = startFlow({ name: 'home' });
  mainList.selectedId = null;
  try {
    await refresh();
  } catch (failure) {
    // The next read (an event, the window's focus) brings the page up to date.
  }
}

// ---- Events, focus and activity ------------------------------------------------------------

// "state-changed", and the window's focus: one read answers every event that came before it
// started, and its answer is applied once. The promise settles once the answer is applied: the
// program sends its next "state-changed" only then, so events never pile up behind the page.
let eventRead = null;
let eventApplied = null;

function onStateChanged() {
  const read = readState();
  if (read === eventRead) return eventApplied;
  eventRead = read;
  eventApplied = read.then((next) => applyState(next, false), () => {
    // A failed read leaves the page as it was.
  });
  return eventApplied;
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
  document.addEventListener('mousedown', holdPointer, { capture: true });
  for (const type of ['mouseup', 'dragend']) {
    window.addEventListener(type, releasePointer, { capture: true });
  }
  // The window's own blur only (a field's blur does not bubble): a release outside it is lost.
  window.addEventListener('blur', releasePointer);
  for (const type of ['keydown', 'mousedown', 'mousemove', 'wheel', 'touchstart']) {
    document.addEventListener(type, activity, { passive: true, capture: true });
  }
  // A spreadsheet changed in Excel, or an extension that connected meanwhile, shows at once.
  window.addEventListener('focus', () => {
    if ((flow.name === 'home' || flow.name === 'browser-step') && !modalOpen()) onStateChanged();
  });
  try {
    S = await readState();
  } catch (failure) {
    replaceKids($('app'), page('start-error',
      h('h1', null, 'Quillnest couldn’t start'),
      h('div', { class: 'notice error' }, messageOf(failure))));
    return;
  }
  render();
}

start();
