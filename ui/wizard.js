// Quillnest's page, the spreadsheet wizard: linking a workbook ("excel-setup") and importing a
// workbook or CSV file into the vault ("import"). The flow object keeps the wizard's progress:
// `step` ("pick", "password", "map", "review"), `path`, `fileName`, `info` (the inspection),
// `preview` with the working copy of its `columns`, and `review`.
//
// The program keeps the chosen file (decrypted, when it was encrypted) until it is accepted,
// imported or cancelled. A wizard's commands that set, read or take it run one after another
// (`f.queue`), so its own late inspection can never land after a newer one. A command whose turn
// comes once the user has left that wizard (Cancel pressed, or any other way) is never sent: an
// accept or an import queued behind a slow preview would otherwise take the file of a wizard
// opened since. Its caller hears NOT_SENT and stops there. Cancel does not wait in that line:
// cancel_pending answers at once, and the program lets go of the file of an inspection still on
// its way when that inspection ends (as it does after a lock, and for an inspection overtaken by
// a newer one), so the wizard leaves at once and a wizard opened right after it keeps its own
// file. An inspection that answers after the user left the wizard some other way is dropped with
// cancel_pending, unless a newer one has been asked for.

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

let chosenFiles = 0;  // inspections asked for; the newest one's file is the program's

// What chosenFileCall answers for a command it did not send.
const NOT_SENT = Symbol('not sent');

// A command on the chosen file of wizard `f`, after the ones `f` sent before it, sent only if
// `f` is still the wizard on screen, and not leaving, when its turn comes; otherwise it answers
// NOT_SENT.
function chosenFileCall(f, cmd, args) {
  const run = (f.queue || Promise.resolve()).then(() => (still(f) ? call(cmd, args) : NOT_SENT));
  f.queue = run.catch(() => {});
  return run;
}

// inspect_file for flow `f`: the inspection, or null when the user left the wizard meanwhile.
async function inspect(f, args) {
  const number = ++chosenFiles;
  const info = await chosenFileCall(f, 'inspect_file', args);
  if (info === NOT_SENT) return null;  // nothing was read, so there is nothing to drop
  if (still(f)) return info;
  if (number === chosenFiles) call('cancel_pending').catch(() => {});
  return null;
}

function stepLine(purpose, number) {
  return h('p', { class: 'steps' },
    fill('Step {n} of {of}', { n: number, of: purpose === 'excel' ? 2 : 3 }));
}

function sheetWizard(f, purpose) {
  const name = purpose === 'excel' ? 'excel-setup' : 'import';
  const err = errorLine();
  // A message carried over from a step that sent the wizard back to the start.
  if (f.error) {
    err.textContent = f.error;
    delete f.error;
  }
  // Cancel ends the wizard for every answer still on its way and every command still in its
  // line, and leaves as soon as cancel_pending answers, which it does at once, whatever the
  // wizard still waits for; only a failed cancel_pending brings it back.
  const cancel = h('button', {
    type: 'button',
    onclick: async () => {
      f.leaving = true;
      try {
        await call('cancel_pending');
      } catch (failure) {
        f.leaving = false;
        return;
      }
      if (f === flow) go({ name: purpose === 'excel' ? 'home' : 'settings' });
    },
  }, 'Cancel');
  let body;
  switch (f.step) {
    case 'password': body = wizardPassword(f, err, cancel); break;
    case 'map': body = mappingStep(f, purpose, err, cancel); break;
    case 'review': body = reviewStep(f, err, cancel); break;
    default: body = wizardPick(f, purpose, err, cancel); break;
  }
  return page(name,
    h('h1', null, purpose === 'excel' ? 'Use your Excel spreadsheet' : 'Import logins into your vault'),
    body);
}

// The wizard's last call: on success the main screen and `text` with the count. The chosen file
// is gone once accepting or importing was tried (the program takes it at the first step,
// whatever follows), so a failure starts the wizard again with its message.
async function finishWizard(f, command, args, text) {
  let n;
  try {
    n = await chosenFileCall(f, command, args);
  } catch (failure) {
    if (still(f)) go({ name: f.name, step: 'pick', error: messageOf(failure) });
    return;
  }
  if (n === NOT_SENT) return;
  mainList.edits += 1;
  if (!still(f, true)) return;
  flow = startFlow({ name: 'home' });
  await refresh();
  toast(fill(text, { n }));
}

// Loads a preview into the flow and shows the map step; false when the user left meanwhile.
async function loadPreview(f, sheet, headerRow, columns) {
  const preview = await chosenFileCall(f, 'preview_mapping', { sheet, headerRow, columns });
  if (preview === NOT_SENT || !still(f)) return false;
  f.preview = preview;
  f.columns = preview.mapping.columns.map((c) => ({
    column: c.column, header: c.header, field: c.field,
  }));
  f.step = 'map';
  render();
  return true;
}

function wizardPick(f, purpose, err, cancel) {
  const excel = purpose === 'excel';
  const choose = h('button', { type: 'button', class: 'primary', 'data-autofocus': true },
    excel ? 'Choose spreadsheet…' : 'Choose file…');
  choose.addEventListener('click', () => withButton(choose, err, async () => {
    const path = await call('pick_file', { purpose });
    if (!path || !still(f)) return;
    const info = await inspect(f, { path });
    if (!info) return;
    f.path = path;
    f.info = info;
    f.fileName = info.file_name;
    if (info.needs_password) {
      f.step = 'password';
      render();
      return;
    }
    await loadPreview(f, info.sheets[0], null, null);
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

function wizardPassword(f, err, cancel) {
  const input = h('input', { type: 'password', autocomplete: 'off', 'data-autofocus': true });
  const open = h('button', { type: 'button', class: 'primary' }, 'Open');
  open.addEventListener('click', () => withButton(open, err, async () => {
    const password = input.value;
    const info = await inspect(f, { path: f.path, password });
    if (!info) return;
    f.info = info;
    f.fileName = info.file_name;
    input.value = '';
    await loadPreview(f, info.sheets[0], null, null);
  }));
  enterPresses(input, open);
  return [
    h('p', null, say('“{name}” is encrypted with a password (Excel’s “Encrypt with Password”). Type the password you use to open it in Excel.',
      { name: f.fileName })),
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

// A table whose columns keep the widths the style sheet gives them: a cell's text breaks between
// words, and a word is split only when it is longer than its cell.
function fixedTable(kind, heads, rows) {
  return h('div', { class: 'tablewrap' },
    h('table', { class: kind },
      h('thead', null, h('tr', null, heads.map((head) => h('th', null, head)))),
      h('tbody', null, rows)));
}

function mappingStep(f, purpose, err, cancel) {
  const info = f.info;
  const preview = f.preview;
  // A failed load leaves the step as it was: its message shows and the control goes back.
  const reload = (control, restore, fn) => {
    err.textContent = '';
    control.disabled = true;
    fn().catch((failure) => {
      if (!still(f)) return;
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
  }, () => loadPreview(f, sheet.value, null, null)));

  const rowCount = Math.min(preview.max_row + 1, 30);
  const headerRow = h('select', null, Array.from({ length: rowCount }, (unused, i) =>
    h('option', { value: String(i), selected: i === preview.header_row }, 'Row ' + (i + 1))));
  const markHeaderRow = () => {
    if (preview.header_row < rowCount) headerRow.value = String(preview.header_row);
    else headerRow.selectedIndex = -1;
  };
  markHeaderRow();
  headerRow.addEventListener('change', () => reload(headerRow, markHeaderRow,
    () => loadPreview(f, preview.sheet, Number(headerRow.value), null)));

  const fieldOf = (column) => {
    const entry = f.columns.find((c) => c.column === column);
    return entry ? entry.field : 'ignore';
  };
  const mappingRows = preview.headers.map((header) => {
    const choice = h('select', { 'aria-label': fill('Use column {letters} as', { letters: header.letter }) },
      FIELD_LABELS.map(([value, label]) =>
        h('option', { value, selected: fieldOf(header.column) === value }, label)));
    choice.addEventListener('change', () => {
      const before = fieldOf(header.column);
      const entry = f.columns.find((c) => c.column === header.column);
      if (entry) entry.field = choice.value;
      else f.columns.push({ column: header.column, header: header.header, field: choice.value });
      reload(choice, () => {
        const back = f.columns.find((c) => c.column === header.column);
        if (back) back.field = before;
        choice.value = before;
      }, () => loadPreview(f, preview.sheet, preview.header_row, f.columns));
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
    const mapping = { sheet: preview.sheet, header_row: preview.header_row, columns: f.columns };
    if (purpose === 'excel') {
      await finishWizard(f, 'excel_accept', { mapping },
        'Quillnest found {n} logins in your spreadsheet.');
    } else {
      const review = await chosenFileCall(f, 'import_review', { mapping });
      if (review === NOT_SENT || !still(f)) return;
      f.review = review;
      f.step = 'review';
      render();
    }
  }));

  return [
    stepLine(purpose, 2),
    h('p', null, say('File: {name}', { name: f.fileName }), info.encrypted ? ' (encrypted)' : ''),
    hasEditingProtection(info.protection) && h('div', { class: 'notice warn' },
      'This workbook has editing protection (such as Protect Sheet, Protect Workbook, or a password to modify). That only stops changes in Excel. It isn’t encryption, so Quillnest can read the file as normal, and so could anyone else.'),
    h('div', { class: 'pair' },
      labelledSelect('Sheet', sheet),
      labelledSelect('Which row has the column names?', headerRow)),
    h('h2', null, 'Match your columns'),
    h('p', { class: 'muted' }, 'Quillnest guessed what each column holds. Change any that are wrong.'),
    fixedTable('mapping', ['Column', 'Heading in your file', 'Use as'], mappingRows),
    h('h2', null, 'Preview'),
    preview.mapping_error
      ? h('div', { class: 'notice error' }, preview.mapping_error)
      : h('p', null, fill('Quillnest found {total} logins. Here are the first few (passwords hidden):',
        { total: preview.total })),
    fixedTable('preview', ['Row', 'Name', 'Website', 'Username', 'Password', 'Notes'],
      preview.rows.map((r) => h('tr', null,
        [r.row, r.title, r.website, r.username, r.password, r.notes]
          .map((cell) => h('td', null, cell))))),
    purpose === 'excel' && !info.encrypted && h('div', { class: 'notice warn' }, PLAINTEXT_WARNING),
    err,
    h('div', { class: 'row end' }, cancel, accept),
  ];
}

function reviewStep(f, err, cancel) {
  const items = f.review;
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
    await finishWizard(f, 'import_commit', { indexes },
      'Imported {n} logins into your vault. Your original file was not changed.');
  }).then(() => {
    if (commit.isConnected) follow();  // withButton enables it again even with nothing ticked
  }));
  return [
    stepLine('import', 3),
    h('p', null,
      'Tick the logins to add to your vault. Logins that look like ones you already have start unticked.'),
    count,
    fixedTable('review', ['Import', 'Row', 'Name', 'Website', 'Username', 'Notes'], rows),
    err,
    h('div', { class: 'row end' }, cancel, commit),
  ];
}
