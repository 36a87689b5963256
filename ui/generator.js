// Quillnest's page, the password generator: the kind, the options with their clamps, the value
// shown with its digits and symbols coloured, Copy and "Add as a new login…". While a new value
// is being made, Copy and "Add as a new login…" wait for it, so what is copied or saved is what
// is shown.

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

function generatorScreen(f) {
  let kind = 'password';
  let shown = '';     // the value on screen
  let sequence = 0;   // the newest request
  let making = false; // a value is being made: the buttons that use it wait
  const output = h('div', { class: 'gen-value', 'aria-live': 'polite' });
  const again = h('button', {
    type: 'button', class: 'icon', title: 'Generate a new one', 'aria-label': 'Generate a new one',
  }, '↻');
  const copy = h('button', { type: 'button', class: 'primary', disabled: true }, 'Copy');
  const add = S.mode === 'vault' &&
    h('button', { type: 'button', disabled: true }, 'Add as a new login…');
  const users = [copy, add].filter(Boolean);
  const settleButtons = () => {
    for (const b of users) b.disabled = making || shown === '';
  };

  const request = async () => {
    const mine = ++sequence;
    making = true;
    settleButtons();
    const args = kind === 'password'
      ? { kind, password: passwordOpts.args() }
      : { kind, passcode: passcodeOpts.args() };
    let value;
    try {
      value = await call('generate_password', args);
    } catch (failure) {
      if (mine === sequence && still(f)) {
        making = false;  // the value shown stays, and stays usable
        settleButtons();
      }
      throw failure;
    }
    if (mine !== sequence || !still(f)) return;
    making = false;
    shown = value;
    showGenerated(output, value);
    settleButtons();
  };
  const generate = () => withButton(again, null, request);
  const optionChanged = () => request().catch((failure) => {
    if (still(f)) toast(messageOf(failure));
  });
  const passwordOpts = passwordOptions(optionChanged);
  const passcodeOpts = passcodeOptions(optionChanged);
  const passcodeCard = h('div', { class: 'card', hidden: true }, passcodeOpts);
  again.addEventListener('click', generate);

  copy.addEventListener('click', () => withButton(copy, null, async () => {
    const seconds = await call('copy_generated', { password: shown });
    if (!still(f)) return;
    toast(fill('Copied. It will be cleared from the clipboard in {seconds} seconds.', { seconds }));
  }).then(settleButtons));

  // The main screen's edit dialog for a new login with the shown value as its password; once it
  // is saved the page goes back to the list.
  if (add) {
    add.addEventListener('click', async () => {
      if (making || !shown) return;
      const opened = await editEntry(null, shown, { opener: add });
      if (opened && await opened.result && still(f)) go({ name: 'home' });
    });
  }

  const choice = kindChoice(kind, (next) => {
    kind = next;
    passwordOpts.el.hidden = kind !== 'password';
    passcodeCard.hidden = kind !== 'passcode';
    generate();
  });
  generate();

  const screenEl = page('generator',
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
    add && h('div', { class: 'row' }, add));
  // Nothing here shows the state (the mode changes only with the lock state, which draws
  // another screen): a new state leaves the value and the options as they are.
  screenEl.update = () => {};
  return screenEl;
}
