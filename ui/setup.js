// Quillnest's page, vault creation and restore: the new-vault screen with its strength meter,
// passcode assistant and write-it-down note (the settings' master password dialog uses them
// too), and restoring a vault from a backup file.

// A bar of five segments and a live text rating `input`; `update()` rates it again. Only the
// answer to the latest request is applied, and only while the input is on screen.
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
    if (mine !== seq || !input.isConnected) return;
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

// Only the latest request's passcode is used, and only while `input` is on screen.
function masterPasscodeHelper(input, after) {
  let seq = 0;
  let opened = false;
  const generate = async () => {
    const mine = ++seq;
    const value = await call('generate_password', { kind: 'passcode', passcode: options.args() });
    if (mine !== seq || !input.isConnected) return;
    input.value = value;
    if (after) after();
  };
  const failed = (failure) => {
    if (input.isConnected) toast(messageOf(failure));
  };
  const options = passcodeOptions(() => generate().catch(failed));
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
      generate().catch(failed);
    }
  });
  return h('div', { class: 'passcode-helper' }, toggle, panel);
}

function writeItDownNote() {
  return h('div', { class: 'notice ok', hidden: true },
    'Write this password down now and keep the paper somewhere safe at home. Quillnest can’t ' +
    'show it to you again later.');
}

// ---- Vault creation ------------------------------------------------------------------------

function vaultCreate(f) {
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
    if (!still(f, true)) return;
    flow = startFlow({ name: 'home' });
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
      h('span', null,
        'I understand that if I forget my master password, my vault can’t be opened, and ' +
        'nobody (including Quillnest) can reset it.')),
    err,
    h('div', { class: 'row end' },
      h('button', { type: 'button', onclick: () => go({ name: 'home' }) }, 'Back'),
      create));
}

// ---- Restore -------------------------------------------------------------------------------

// The flow keeps its step ("pick" or "password") and the chosen path.
function restoreFlow(f) {
  const cancel = () => go({ name: S.lock === 'setup' ? 'home' : 'settings' });
  const err = errorLine();
  if (f.step !== 'password') {
    const choose = h('button', { type: 'button', class: 'primary', 'data-autofocus': true },
      'Choose backup file…');
    choose.addEventListener('click', () => withButton(choose, err, async () => {
      const path = await call('pick_file', { purpose: 'backup' });
      if (!path || !still(f)) return;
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
  const path = f.path;
  const input = h('input', { type: 'password', autocomplete: 'off', 'data-autofocus': true });
  const restore = h('button', { type: 'button', class: 'primary danger' }, 'Restore this backup');
  // The confirmation comes first, with the button still enabled, so that the focus can go back
  // to it when the question is declined.
  restore.addEventListener('click', async () => {
    err.textContent = '';
    const confirmed = await confirmBox('Replace your vault with this backup?', [
      'Your vault will be replaced with the logins in the backup. Your current vault (if there ' +
      'is one) is first saved as a separate file next to it.',
      'After restoring, use the backup’s master password to unlock.',
    ], 'Restore', true);
    if (!confirmed || !still(f)) return;
    await withButton(restore, err, async () => {
      const kept = await call('restore_vault', { path, password: input.value });
      input.value = '';
      if (!still(f, true)) return;
      flow = startFlow({ name: 'home' });
      mainList.selectedId = null;
      mainList.edits += 1;
      await refresh();
      toast(kept ? say('Backup restored. Your previous vault was kept at {path}', { path: kept })
        : 'Backup restored.');
    });
  });
  enterPresses(input, restore);
  return page('restore',
    h('h1', null, 'Restore from a backup'),
    h('p', { class: 'backup-path' }, say('Backup: {path}', { path })),
    field('Master password for this backup', input),
    err,
    h('div', { class: 'row end' },
      h('button', { type: 'button', onclick: cancel }, 'Cancel'),
      restore));
}
