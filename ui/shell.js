// Quillnest's page, elements and shared pieces: the element builder, the command bridge, toasts,
// dialogs, fields and buttons every screen uses. The page's files are classic scripts that share
// one global scope and load in this order:
//   shell.js        this file
//   main-screen.js  the list of logins, the details, the edit dialog
//   setup.js        vault creation, restore, the strength meter and the passcode assistant
//   wizard.js       the spreadsheet wizard (linking a workbook, importing into the vault)
//   generator.js    the password generator
//   settings.js     the settings screen, the master password dialog, the browser step
//   app.js          the page's state, the screen choice, start and lock screens, events; starts
//
// Safety rules kept throughout: every element comes from h(); text goes in as text nodes or
// attributes of fixed names, never as markup; placeholders are filled by fill() or say(), whose
// replacer function keeps "$&" and "$'" in a value as they are. A text from data inside a
// sentence sits in a <bdi>, so a right-to-left override in a title or a file name cannot reorder
// the words around it.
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

// Fills {name} placeholders into one text (for attributes and plain messages). The replacer
// function matters: a plain replacement string would expand "$&", "$'" and "$`" inside file
// names and titles.
function fill(template, values) {
  return template.replace(/\{(\w+)\}/g, (whole, key) =>
    Object.prototype.hasOwnProperty.call(values, key) ? String(values[key]) : whole);
}

// A text from data, isolated for direction inside the sentence that shows it.
function isolated(text) {
  return h('bdi', null, String(text));
}

// Letters written right to left and the explicit direction controls: only a text holding one
// of them can reorder what stands beside it.
const BIDI_SENSITIVE = /[\u0590-\u08ff\u200e\u200f\u202a-\u202e\u2066-\u2069\ufb1d-\ufdff\ufe70-\ufefe]|\ud802[\udc00-\udfff]|\ud803[\udc00-\udfff]|\ud83a[\udc00-\udfff]|\ud83b[\udc00-\udfff]/;

// isolated() for the list's rows, which are painted by the thousand: plain text when the value
// holds nothing that could reorder its neighbours.
function isolatedIfNeeded(text) {
  const value = String(text);
  return BIDI_SENSITIVE.test(value) ? isolated(value) : value;
}

// fill() for what is shown: the same text, with each value in a <bdi> of its own.
function say(template, values) {
  const parts = [];
  let at = 0;
  template.replace(/\{(\w+)\}/g, (whole, key, offset) => {
    if (!Object.prototype.hasOwnProperty.call(values, key)) return whole;
    if (offset > at) parts.push(template.slice(at, offset));
    parts.push(isolated(values[key]));
    at = offset + whole.length;
    return whole;
  });
  if (at < template.length) parts.push(template.slice(at));
  return parts;
}

function freshId() {
  return 'f' + Math.random().toString(36).slice(2, 10);
}

// Settles once the next frame has been painted: a rAF callback runs before its frame's paint,
// a task it queues only after it.
function afterNextFrame() {
  return new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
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

// ---- Toasts --------------------------------------------------------------------------------
//
// The toast never takes a click (the style sheet lets clicks through it), and while a dialog is
// open the backdrop keeps a strip at the bottom free for it, so it never covers a dialog's
// buttons.

let toastTimer = null;

// `msg` is a text, or the parts say() gives.
function toast(msg) {
  const el = $('toast');
  replaceKids(el, msg);
  el.hidden = false;
  // A toast of more than two lines gets a taller strip below an open dialog.
  document.body.classList.toggle('toast-tall', el.offsetHeight > 84);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.hidden = true;
  }, TOAST_MS);
}

// ---- Focus ---------------------------------------------------------------------------------

// What the user can Tab to inside `root`, in document order. Of a group of radio buttons only
// the checked one (or the first) takes Tab, as the browser does.
function tabbables(root) {
  const found = [...root.querySelectorAll(
    'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])')];
  const groups = new Set();
  return found.filter((el) => {
    if (el.disabled || el.tabIndex < 0 || el.closest('[hidden], [inert]')) return false;
    if (el.getClientRects().length === 0) return false;
    if (el.type === 'radio' && el.name) {
      const group = [...root.querySelectorAll('input[type=radio]')]
        .filter((r) => r.name === el.name);
      const chosen = group.find((r) => r.checked) || group[0];
      if (el !== chosen || groups.has(el.name)) return false;
      groups.add(el.name);
    }
    return true;
  });
}

// The screen's first field: the element marked data-autofocus, else the first control.
function focusFirstField() {
  const app = $('app');
  const target = app.querySelector('[data-autofocus]') || tabbables(app)[0];
  if (target) target.focus({ preventScroll: true });
}

// A control's name for finding it again after its part of the screen is rebuilt: its kind and
// its label, and which of that name it is.
function controlName(el) {
  const label = el.getAttribute('data-key') || el.getAttribute('aria-label') ||
    (el.labels && el.labels[0] ? el.labels[0].textContent : '') || el.textContent;
  return el.tagName + '|' + (el.type || '') + '|' + label.trim();
}

// Runs `rebuild`, which replaces elements inside `container`. When the focus was on one of them,
// the control of the same name in the new content takes it again; when there is none, the
// screen's first field does.
function keepFocus(container, rebuild) {
  const active = document.activeElement;
  const inside = active && active !== document.body && container.contains(active);
  let name = null;
  let nth = 0;
  if (inside) {
    name = controlName(active);
    nth = tabbables(container).filter((el) => controlName(el) === name).indexOf(active);
  }
  rebuild();
  if (!inside || active.isConnected) return;
  const again = tabbables(container).filter((el) => controlName(el) === name);
  const target = again[Math.max(0, Math.min(nth, again.length - 1))];
  if (target) target.focus({ preventScroll: true });
  else focusFirstField();
}

// ---- Dialogs -------------------------------------------------------------------------------
//
// One dialog at most. While it is open the screen behind it is inert (nothing there can be
// focused or clicked), Tab and Shift+Tab cycle inside the dialog, and Escape closes it wherever
// the focus is. Closing gives the focus back to the element that opened the dialog, or to the
// screen's first field when that element is gone. A dialog that is replaced by another hands
// its opener on.

let dialog = null;  // { finish(value, giveFocusBack), opener }

function modalOpen() {
  return dialog !== null;
}

// Removes the open dialog (a lock, a new screen): it settles with null and gives no focus back.
function closeModal() {
  if (dialog) dialog.finish(null, false);
}

function giveFocusBack(opener) {
  if (opener && opener.isConnected && !opener.disabled && !opener.closest('[inert]') &&
      opener !== document.body) {
    opener.focus({ preventScroll: true });
  } else {
    focusFirstField();
  }
}

// `opener` is the element that opened the dialog, when it is not the one with the focus.
function modal(build, opener) {
  const replaced = dialog;
  const from = replaced ? replaced.opener : opener || document.activeElement;
  if (replaced) replaced.finish(null, false);
  return new Promise((resolve) => {
    const root = $('modal-root');
    const me = { opener: from };
    me.finish = (value, focusBack) => {
      if (dialog !== me) return;
      dialog = null;
      root.replaceChildren();
      $('app').inert = false;
      document.body.classList.remove('dialog-open');
      resolve(value);
      if (focusBack) giveFocusBack(from);
      afterDialog();
    };
    const close = (value) => me.finish(value, true);
    close.isOpen = () => dialog === me;
    dialog = me;
    const box = h('div', { class: 'modal', role: 'dialog', 'aria-modal': 'true' });
    put(box, build(close));
    const heading = box.querySelector('h2');
    if (heading) {
      heading.id = freshId();
      box.setAttribute('aria-labelledby', heading.id);
    }
    replaceKids(root, h('div', { class: 'modal-backdrop' }, box));
    $('app').inert = true;
    document.body.classList.add('dialog-open');
    const target = box.querySelector('[data-autofocus]') ||
      box.querySelector('input, select, textarea') ||
      box.querySelector('button.primary') ||
      box.querySelector('button');
    if (target) target.focus();
  });
}

// A dialog's content in three parts: the heading, the body (which scrolls inside the dialog when
// the window is short) and the foot (error line and buttons, always in view). While the body
// has more below what shows, it is marked "more-below" and the foot shows a shadow.
function dialogParts(title, body, foot) {
  const middle = h('div', { class: 'modal-body' }, body);
  const mark = () => {
    const more = middle.scrollTop + middle.clientHeight < middle.scrollHeight - 2;
    middle.classList.toggle('more-below', more);
  };
  middle.addEventListener('scroll', mark, { passive: true });
  const sizes = new ResizeObserver(mark);
  sizes.observe(middle);
  new MutationObserver(() => requestAnimationFrame(mark))
    .observe(middle, { subtree: true, childList: true, attributes: true, characterData: true });
  for (const kid of middle.children) sizes.observe(kid);
  requestAnimationFrame(mark);
  return [
    h('h2', null, title),
    middle,
    h('div', { class: 'modal-foot' }, foot),
  ];
}

// Escape and Tab for the open dialog, heard on the document so they work wherever the focus is.
document.addEventListener('keydown', (e) => {
  if (!dialog) return;
  const box = document.querySelector('#modal-root .modal');
  if (!box) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    dialog.finish(null, true);
    return;
  }
  if (e.key !== 'Tab') return;
  const inside = tabbables(box);
  if (inside.length === 0) {
    e.preventDefault();
    return;
  }
  const first = inside[0];
  const last = inside[inside.length - 1];
  const active = document.activeElement;
  if (!box.contains(active)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  } else if (e.shiftKey && (active === first || active === box)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && active === last) {
    e.preventDefault();
    first.focus();
  }
}, true);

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

// ---- Fields and buttons --------------------------------------------------------------------

const NO_ASSIST = {
  autocomplete: 'off',
  autocorrect: 'off',
  autocapitalize: 'off',
  spellcheck: 'false',
  writingsuggestions: 'false',
};

// The value of the password input as it is held.
const inputValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');

// Show puts what the input holds in a line under it, and the input stays a password input: the
// web engine hands the text of a focused plain-text input to the program's process (for input
// methods), where WebKit keeps copies the program cannot wipe and that would outlive a lock. A
// text that is not editable stays in the page.
function revealable(input, shown) {
  if (!input.id) input.id = freshId();
  for (const [key, value] of Object.entries(NO_ASSIST)) {
    if (key !== 'autocomplete') input.setAttribute(key, value);
  }
  const button = h('button', { type: 'button', class: 'reveal', 'aria-controls': input.id });
  const line = h('div', { class: 'pw-shown secret', id: freshId() });
  let on = false;
  const follow = () => {
    line.textContent = on ? inputValue.get.call(input) : '';
  };
  // Whoever sets the value (the generator, a clear after saving), the line follows.
  Object.defineProperty(input, 'value', {
    get() { return inputValue.get.call(this); },
    set(value) {
      inputValue.set.call(this, value);
      follow();
    },
    configurable: true,
  });
  input.addEventListener('input', follow);
  const show = (next) => {
    on = next;
    line.hidden = !on;
    follow();
    if (on) input.setAttribute('aria-describedby', line.id);
    else input.removeAttribute('aria-describedby');
    button.textContent = on ? 'Hide' : 'Show';
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    button.setAttribute('aria-label', on ? 'Hide password' : 'Show password');
  };
  show(Boolean(shown));
  button.addEventListener('click', () => {
    show(!on);
    input.focus();
  });
  return h('div', { class: 'pw-wrap' }, input, button, line);
}

function field(labelText, input, opts) {
  const options = opts || {};
  input.id = freshId();
  const control = input.type === 'password' ? revealable(input, options.shown) : input;
  return [h('label', { for: input.id }, labelText), control];
}

function labelledSelect(labelText, select) {
  select.id = freshId();
  return h('div', null, h('label', { for: select.id }, labelText), select);
}

function errorLine() {
  return h('div', { class: 'error-text', role: 'alert' });
}

// Enter in the input presses the button; a disabled button ignores it, so one call is sent.
function enterPresses(input, button) {
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      button.click();
    }
  });
}

// A failure is shown only while its button is still on screen: an answer that arrives after the
// user moved on lands nowhere.
async function withButton(btn, errEl, fn) {
  btn.disabled = true;
  if (errEl) errEl.textContent = '';
  try {
    await fn();
  } catch (failure) {
    if (!btn.isConnected) return;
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

// A kind chosen while a value is being made asks again at once: only the newest request's
// answer fills the input, so an older one that comes after it cannot put back the kind the user
// just left.
function generatorControls(kind, input, after) {
  let current = kind;
  let last = null;
  let sequence = 0;  // the newest request
  const button = h('button', { type: 'button', class: 'generate' }, 'Generate');
  const generate = () => withButton(button, null, async () => {
    const mine = ++sequence;
    const value = await call('generate_password', { kind: current });
    if (mine !== sequence || !input.isConnected) return;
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

// A successful install restarts the program, so the call returns only on failure, often after
// the banner that held the button was redrawn for the installing state: the message is a toast
// wherever the page is.
function installButton() {
  const button = h('button', { type: 'button', class: 'primary' }, 'Install and restart');
  button.addEventListener('click', () => {
    updateProgress = null;
    replaceKids(button, 'Installing… ', h('span', { 'data-update-progress': true }));
    withButton(button, null, async () => {
      try {
        await call('install_update');
      } catch (failure) {
        toast(messageOf(failure));
      }
    }).then(() => refresh()).catch(() => {});
  });
  return button;
}

function restartNote() {
  return S && S.mode === 'vault'
    ? 'Quillnest will close and open again, and you’ll unlock it with your master password.'
    : 'Quillnest will close and open again.';
}

function page(name, ...kids) {
  return h('div', { class: 'page', 'data-screen': name }, ...kids);
}
