// Quillnest's page, the main screen: the top bar, the status line, the notice and the update
// banner, the list of logins with its search box, the details of the selected login, and the
// edit dialog.
//
// The list is a model kept apart from the elements that show it (`mainList`): the query, the
// rows of the last answer, what they reflect (`key`), the selection. The elements are a view of
// it that paints only the rows in view (see listView), and selection, scroll position and focus
// are kept by login id and row index, never by holding on to a row's element.
//
// A keystroke sends its query at once; an answer that a newer keystroke has overtaken is
// dropped, never painted over newer results. Each painted answer leaves a performance measure
// "quillnest-search" from the keystroke to the frame that shows it. The list is asked for again
// only when it may have changed: another lock state, mode, source or load time, or the page's
// own edit; a browser request that only changes the status line leaves it alone.

const BULLETS = '••••••••••';
const REVEAL_MS = 20000;
const LIST_FIRST = 100;
const LIST_PART = 5000;
const LIST_MARGIN = 8;

// The list's rows in little memory: each part of an answer as one text, its rows written back
// to back as JSON arrays [id, title, site, username], with where each ends. A row is parsed
// again only when it is painted. 100,000 logins take about 10 MB so, against some 30 MB as
// parsed rows (an object and four strings each), and a new list leaves a few texts behind for
// the garbage collector instead of half a million objects.
class ListRows {
  constructor() {
    this.parts = [];  // {first: index of its first row, text, ends: Uint32Array}
    this.length = 0;
  }

  // Adds the EntrySummary rows of one answer.
  append(rows) {
    if (rows.length === 0) return;
    const pieces = rows.map((row) =>
      JSON.stringify([String(row.id), row.title, row.site, row.username]));
    const ends = new Uint32Array(pieces.length);
    let at = 0;
    pieces.forEach((piece, i) => {
      at += piece.length;
      ends[i] = at;
    });
    this.parts.push({ first: this.length, text: pieces.join(''), ends });
    this.length += pieces.length;
  }

  // The part holding row `index`.
  partOf(index) {
    let low = 0;
    let high = this.parts.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (this.parts[middle].first <= index) low = middle;
      else high = middle - 1;
    }
    return this.parts[low];
  }

  // Row `index` (0 <= index < length): {id, title, site, username}.
  at(index) {
    const part = this.partOf(index);
    const i = index - part.first;
    const [id, title, site, username] =
      JSON.parse(part.text.slice(i > 0 ? part.ends[i - 1] : 0, part.ends[i]));
    return { id, title, site, username };
  }

  // The index of the row with this id, or -1. A row's text starts with "[" and its id's JSON;
  // inside a string a quote is always escaped, so '["' is found nowhere but at a row's start.
  indexOf(id) {
    const needle = '[' + JSON.stringify(String(id)) + ',';
    for (const part of this.parts) {
      const at = part.text.indexOf(needle);
      if (at < 0) continue;
      let low = 0;
      let high = part.ends.length - 1;
      while (low < high) {
        const middle = (low + high) >> 1;
        if (part.ends[middle] > at) high = middle;
        else low = middle + 1;
      }
      return part.first + low;
    }
    return -1;
  }
}

// The first part of the list, asked for once an unlock has succeeded, while the page reads the
// state and draws the main screen: that screen's first refill takes it (same flow, same query)
// rather than asking once the screen is drawn, so the rows come with the screen's first frame.
// Any other screen leaves it, and the next refill drops it.
function askListEarly() {
  const query = mainList.query;
  const answer = call('list_entries', { query, offset: 0, limit: LIST_FIRST });
  answer.catch(() => {});  // a failure is the refill's to show
  mainList.early = { flow: flow.id, query, answer };
}

// The main screen's first layout loads the fonts and resolves the styles it is the first to
// use, about 50 ms at 1120x800; the next ones take a few. A lock screen lays out a hidden,
// inert copy of that screen's frame once, after its own first frame and while the user types,
// so the unlock's frame has only its own work left. The copy is taken out again in the same
// task: it is never painted and never reaches the accessibility tree.
let mainScreenWarm = false;

function warmMainScreenSoon() {
  if (mainScreenWarm) return;
  mainScreenWarm = true;
  afterNextFrame().then(() => {
    const frame = h('div', { class: 'page wide', inert: true, 'aria-hidden': 'true' },
      h('div', { class: 'topbar' },
        h('span', { class: 'identity' },
          h('span', { class: 'brand' }, 'Quillnest'),
          h('span', { class: 'badge' }, 'Encrypted vault')),
        h('span', { class: 'spacer' }),
        h('button', { type: 'button' }, 'Settings')),
      h('div', { class: 'statusline' }, 'Logins'),
      h('div', { class: 'main' },
        h('div', { class: 'listpane' },
          h('div', { class: 'searchbox' },
            h('input', { type: 'search', placeholder: 'Search by name, website or username' })),
          h('ul', { class: 'list' },
            h('li', null, h('button', { type: 'button', class: 'selected' },
              h('span', { class: 't' }, 'Login'),
              h('span', { class: 's' }, 'example.com · name'))))),
        h('div', { class: 'detail' }, h('p', { class: 'empty' }, 'Login'))));
    // Placed through the CSSOM, which the content policy allows.
    frame.style.position = 'fixed';
    frame.style.visibility = 'hidden';
    frame.style.inset = '0';
    document.body.append(frame);
    frame.getBoundingClientRect();
    frame.remove();
  });
}

const mainList = {
  early: null,        // {flow, query, answer}: see askListEarly
  query: '',
  rows: new ListRows(), // the rows of the last answer, as far as they have come
  complete: true,     // whether all of them have
  key: null,          // what those rows reflect (listKey() when they were asked for)
  selectedId: null,
  edits: 0,           // the page's own changes to the logins
  seq: 0,             // the newest list_entries request
};

// What the list depends on besides the query.
function listKey() {
  const excel = S.excel || {};
  return JSON.stringify([S.lock, S.mode, excel.path || null, excel.loaded_at || null,
    S.entry_count, mainList.edits]);
}

let revealTimer = null;

function endReveal() {
  clearTimeout(revealTimer);
  revealTimer = null;
}

function mainScreen(f) {
  const list = h('ul', { class: 'list', 'aria-label': 'Logins' });
  const detail = h('div', { class: 'detail' });
  const search = h('input', {
    type: 'search',
    placeholder: 'Search by name, website or username',
    'aria-label': 'Search logins',
    'data-autofocus': true,
    ...NO_ASSIST,
    value: mainList.query,
  });
  const rows = listView(f, list, detail, search);
  search.addEventListener('input', (e) => {
    mainList.query = search.value;
    rows.refill(e.timeStamp, false);
  });
  search.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      rows.focusRow(0);
    }
  });

  // The parts above the list, each redrawn only when what it shows changed.
  const slots = {
    topbar: { el: null, key: null, make: () => topBar(f) },
    status: { el: null, key: null, make: () => h('div', { class: 'statusline' }, statusText()) },
    notice: { el: null, key: null, make: noticeBar },
    banner: { el: null, key: null, make: updateBanner },
  };
  const keys = {
    topbar: () => JSON.stringify([S.mode, S.excel && S.excel.file_name,
      S.excel && S.excel.encrypted]),
    status: () => JSON.stringify([S.mode, S.entry_count, S.idle_lock_minutes, S.excel,
      S.last_browser]),
    notice: () => JSON.stringify(S.notice || null),
    banner: () => JSON.stringify([S.update, S.mode]),
  };
  const anchor = {};
  for (const name of Object.keys(slots)) {
    anchor[name] = document.createComment(name);
    slots[name].key = keys[name]();
    slots[name].el = slots[name].make();
  }

  const screenEl = h('div', { class: 'page wide', 'data-screen': 'main' },
    anchor.topbar, slots.topbar.el,
    anchor.status, slots.status.el,
    anchor.notice, slots.notice.el,
    anchor.banner, slots.banner.el,
    h('div', { class: 'main' },
      h('div', { class: 'listpane' }, h('div', { class: 'searchbox' }, search), list),
      detail));

  // A new state on the same screen: the parts that show it follow, the list only when it may
  // have changed (see listKey); the query, the selection, the scroll position and the focus stay.
  screenEl.update = () => {
    for (const name of Object.keys(slots)) {
      const slot = slots[name];
      const key = keys[name]();
      if (key === slot.key) continue;
      slot.key = key;
      keepFocus(screenEl, () => {
        const next = slot.make();
        if (slot.el) slot.el.remove();
        if (next) anchor[name].after(next);
        slot.el = next;
      });
    }
    if (listKey() !== mainList.key) rows.refill(null, true);
  };

  rows.refill(null, false);
  return screenEl;
}

function topBar(f) {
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
    mainList.selectedId = null;
    refresh().catch(() => {});
  });
  // A failed refresh has closed the workbook and recorded why: the page reads the state and
  // shows the error screen, never the logins the state no longer holds; the message is a toast.
  const refreshButton = h('button', { type: 'button' }, 'Refresh');
  refreshButton.addEventListener('click', () => withButton(refreshButton, null, async () => {
    let n;
    try {
      n = await call('excel_refresh');
    } catch (failure) {
      // Not a late answer: the error screen that the state now asks for ends this flow, and
      // the message still belongs to the user's press.
      if (!still(f, true)) return;
      await refresh().catch(() => {});
      toast(messageOf(failure));
      return;
    }
    if (!still(f, true)) return;
    await refresh();
    if (!still(f)) return;
    toast(fill('Read {n} logins from your spreadsheet. {note}',
      { n, note: (S.excel && S.excel.refresh_note) || '' }));
  }));

  return h('div', { class: 'topbar' },
    h('span', { class: 'identity' },
      h('span', { class: 'brand' }, 'Quillnest'),
      vault
        ? h('span', { class: 'badge' }, 'Encrypted vault')
        : h('span', { class: 'badge plain', title: 'Excel: ' + fileName },
          'Excel: ', isolated(fileName))),
    h('span', { class: 'spacer' }),
    !vault && refreshButton,
    vault && h('button', { type: 'button', onclick: () => editEntry(null) }, '+ Add login'),
    h('button', { type: 'button', onclick: () => go({ name: 'generator' }) },
      'Password generator'),
    h('button', { type: 'button', onclick: () => go({ name: 'settings' }) }, 'Settings'),
    lockable && lockButton);
}

function statusText() {
  let text;
  if (S.mode === 'vault') {
    text = say('{n} logins in your encrypted vault. It locks after {m} minutes without use.',
      { n: S.entry_count, m: S.idle_lock_minutes });
  } else {
    const excel = S.excel || {};
    text = say('Reading “{file}” (sheet “{sheet}”): {count} logins, last read at {time}. ' +
      'Quillnest only reads this file and never changes it.', {
      file: excel.file_name || '',
      sheet: excel.sheet || '',
      count: excel.count || 0,
      time: excel.loaded_at ? timeOf(excel.loaded_at) : '',
    });
    if (!excel.encrypted) text.push(' The file itself isn’t encrypted.');
  }
  const last = S.last_browser;
  if (last) {
    text.push(say(' Last browser request: {action} “{title}” on {site} at {time}.', {
      action: last.action === 'copy' ? 'copied' : 'filled',
      title: last.title,
      site: last.site,
      time: timeOf(last.at),
    }));
  }
  return text;
}

function noticeBar() {
  if (!S.notice) return null;
  return h('div', { class: 'notice warn inset' },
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
    }, 'OK'));
}

// The banner's text is one element, so that the install button can sit beside it.
function updateBanner() {
  const update = S.update || {};
  const text = (...kids) => h('span', { class: 'banner-text' }, ...kids);
  switch (update.state) {
    case 'installing':
      return h('div', { class: 'notice ok inset update-banner' },
        text(say('Installing Quillnest {version}… ', { version: update.version }),
          h('span', { 'data-update-progress': true }), ' ', restartNote()));
    case 'available':
      return h('div', { class: 'notice ok inset update-banner' },
        text(say('A new version of Quillnest ({version}) is ready to install. ',
          { version: update.version }), restartNote(), ' '),
        installButton(),
        update.notes && h('div', { class: 'small update-notes' }, update.notes));
    case 'failed':
      return h('div', { class: 'notice error inset update-banner' },
        text(update.message, ' '), installButton());
    default:
      return null;
  }
}

// ---- The list ------------------------------------------------------------------------------

// The list's rows are painted only where they show (and a few beyond each edge, LIST_MARGIN):
// above and below them stand gaps of the height of the rows they stand for, so the scroll
// height, the scroll bar and the scroll position are those of the whole list. Every row has the
// same height (the style sheet gives each of its two lines one line of height), measured from
// the first row painted. A row that has the focus stays painted when it scrolls out of view.
//
// The answer is asked for in parts: LIST_FIRST rows (more than a screenful) and, once they are
// painted, the rest LIST_PART at a time; a newer request ends the parts of an older one. The
// list of a large vault thus shows as soon as its first rows have come, and no answer carries
// megabytes through the bridge, nor leaves copies of them behind in either process.
function listView(f, list, detail, search) {
  let rowHeight = 0;          // of one row, once measured
  let byIndex = new Map();    // row index in mainList.rows -> its painted <li>
  let ready = false;          // whether this view has painted an answer (the rows are its own)

  const alive = () => f === flow && list.isConnected;

  const rowItem = (row) => {
    const selected = row.id === mainList.selectedId;
    const sub = [];
    if (row.site) sub.push(isolatedIfNeeded(row.site));
    if (row.site && row.username) sub.push(' · ');
    if (row.username) sub.push(isolatedIfNeeded(row.username));
    const button = h('button', {
      type: 'button',
      'data-id': row.id,
      class: selected ? 'selected' : null,
      'aria-current': selected ? 'true' : null,
    },
    h('span', { class: 't' }, row.title),
    h('span', { class: 's' }, sub));
    return h('li', null, button);
  };

  // A gap standing for `count` rows. Its height is set through the CSSOM, which the content
  // policy allows (it refuses style attributes in markup only).
  const gap = (count) => {
    const el = h('li', { class: 'gap', 'aria-hidden': 'true' });
    el.style.height = (count * (rowHeight || 1)) + 'px';
    return el;
  };

  const buttonOf = (id) => {
    for (const li of byIndex.values()) {
      if (li.firstChild.getAttribute('data-id') === id) return li.firstChild;
    }
    return null;
  };

  // The index of the painted row that holds `el`, or -1.
  const paintedIndexOf = (el) => {
    for (const [index, li] of byIndex) {
      if (li.contains(el)) return index;
    }
    return -1;
  };

  // Paints the rows in view (and `extra`, a row index, when given), keeps the focused row, and
  // sizes the gaps. A row already painted stays in its place: moving it would take its focus.
  const sync = (extra) => {
    const rows = mainList.rows;
    if (!ready || rows.length === 0) return;
    const height = rowHeight || 1;
    const first = Math.max(0, Math.floor(list.scrollTop / height) - LIST_MARGIN);
    // Until a row has been measured, one row is painted and measured: laying out a view's
    // worth of rows at an unknown height took longer than painting the list.
    const last = rowHeight === 0 ? Math.min(rows.length, first + 1) : Math.min(rows.length,
      Math.ceil((list.scrollTop + list.clientHeight) / height) + LIST_MARGIN);
    const wanted = new Set();
    for (let i = first; i < last; i += 1) wanted.add(i);
    if (extra !== undefined && extra >= 0 && extra < rows.length) wanted.add(extra);
    const focused = paintedIndexOf(document.activeElement);
    if (focused >= 0) wanted.add(focused);
    for (const [index, li] of byIndex) {
      if (!wanted.has(index)) {
        li.remove();
        byIndex.delete(index);
      }
    }
    for (const old of list.querySelectorAll(':scope > li.gap')) old.remove();
    let cursor = list.firstChild;
    const place = (node) => {
      if (node === cursor) cursor = cursor.nextSibling;
      else list.insertBefore(node, cursor);
    };
    let next = 0;
    for (const index of [...wanted].sort((x, y) => x - y)) {
      if (index > next) place(gap(index - next));
      let li = byIndex.get(index);
      if (!li) {
        li = rowItem(rows.at(index));
        byIndex.set(index, li);
      }
      place(li);
      next = index + 1;
    }
    if (rows.length > next) place(gap(rows.length - next));
    if (rowHeight === 0 && byIndex.size > 0) {
      const measured = byIndex.values().next().value.getBoundingClientRect().height;
      if (measured > 0) {
        rowHeight = measured;
        sync(extra);
      }
    }
  };

  const mark = (before) => {
    const old = before !== null ? buttonOf(before) : null;
    if (old) {
      old.classList.remove('selected');
      old.removeAttribute('aria-current');
    }
    const now = mainList.selectedId !== null ? buttonOf(mainList.selectedId) : null;
    if (now) {
      now.classList.add('selected');
      now.setAttribute('aria-current', 'true');
    }
  };

  const indexOf = (id) => mainList.rows.indexOf(id);

  // Focuses the row at `index` (kept within the list), scrolling it into view unless
  // `preventScroll`.
  const focusRow = (index, preventScroll) => {
    const count = mainList.rows.length;
    if (count === 0) return;
    const at = Math.max(0, Math.min(index, count - 1));
    if (!preventScroll && rowHeight > 0) {
      const top = at * rowHeight;
      if (top < list.scrollTop) list.scrollTop = top;
      else if (top + rowHeight > list.scrollTop + list.clientHeight) {
        list.scrollTop = top + rowHeight - list.clientHeight;
      }
    }
    sync(at);
    const li = byIndex.get(at);
    if (li) li.firstChild.focus({ preventScroll: Boolean(preventScroll) });
  };

  list.addEventListener('click', (e) => {
    const button = e.target.closest('button[data-id]');
    if (!button) return;
    const before = mainList.selectedId;
    mainList.selectedId = button.getAttribute('data-id');
    mark(before);
    showDetail(f, detail, true);
  });
  list.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const at = paintedIndexOf(e.target);
    if (at < 0) return;
    e.preventDefault();
    focusRow(at + (e.key === 'ArrowDown' ? 1 : -1));
  });
  list.addEventListener('scroll', () => sync(), { passive: true });
  // A list taken off the page (another screen) changes size once more: its observer ends then.
  const sizes = new ResizeObserver(() => {
    if (list.isConnected) sync();
    else sizes.disconnect();
  });
  sizes.observe(list);

  // Shows `rows` as the list. With `keep` (the same query, rows that may have changed) the
  // scroll position and a focused row stay where they were; else the list starts at its top.
  const paint = (rows, keep) => {
    // Only a repaint that keeps its place reads the old layout.
    const top = keep ? list.scrollTop : 0;
    const active = document.activeElement;
    const focusedId = keep && active && list.contains(active) && active.getAttribute('data-id');
    const focusedAt = focusedId ? paintedIndexOf(active) : -1;
    mainList.rows = rows;
    ready = true;
    byIndex = new Map();
    list.replaceChildren();
    if (!keep) list.scrollTop = 0;
    if (rows.length === 0) {
      let text;
      if (mainList.query.trim() !== '') text = 'No logins match your search.';
      else if (S.mode === 'vault') {
        text = 'Your vault is empty. Press “+ Add login”, or import your spreadsheet from Settings.';
      } else text = 'No logins were found in the spreadsheet.';
      list.append(h('li', { class: 'empty' }, text));
      if (focusedId) search.focus({ preventScroll: true });
      return;
    }
    sync();
    if (!keep) return;
    list.scrollTop = top;
    sync();
    if (focusedId) {
      const again = indexOf(focusedId);
      focusRow(again >= 0 ? again : focusedAt, true);
      list.scrollTop = top;
    }
  };

  const refill = async (keyTime, keep) => {
    const seq = ++mainList.seq;
    const key = listKey();
    const query = mainList.query;
    const current = () => seq === mainList.seq && alive();
    const rows = new ListRows();
    let shown = false;
    let limit = LIST_FIRST;
    for (;;) {
      const early = rows.length === 0 ? mainList.early : null;
      mainList.early = null;
      let part;
      try {
        part = early && early.flow === f.id && early.query === query
          ? await early.answer
          : await call('list_entries', { query, offset: rows.length, limit });
      } catch (failure) {
        if (!current()) return;
        mainList.rows = new ListRows();
        mainList.complete = true;
        mainList.key = null;
        ready = false;
        byIndex = new Map();
        replaceKids(list, h('li', { class: 'empty' }, messageOf(failure)));
        return;
      }
      if (!current()) return;  // a newer keystroke's answer is on its way
      rows.append(part);
      const complete = part.length < limit;
      if (shown) {
        mainList.complete = complete;
        sync();
      } else if (complete || !keep || rowHeight === 0 ||
          rows.length * rowHeight >= list.scrollTop + list.clientHeight * 2) {
        // A repaint that keeps its place waits for rows enough to fill the old view again.
        shown = true;
        mainList.complete = complete;
        mainList.key = key;
        paint(rows, keep);
        if (keyTime !== null) {
          requestAnimationFrame(() => {
            try {
              performance.measure('quillnest-search', { start: keyTime, end: performance.now() });
            } catch (failure) {
              // Timing is a measurement aid only.
            }
          });
        }
        // Rows that may have changed: the details are read again. A new query: only another
        // selection is.
        if (keep || detail.getAttribute('data-shows') !== (mainList.selectedId || '')) {
          showDetail(f, detail, false);
        }
      }
      if (complete) return;
      // The first rows reach the screen before the rest's answer is read and kept: its work
      // would otherwise hold back the frame that shows them.
      if (limit === LIST_FIRST && shown) {
        await afterNextFrame();
        if (!current()) return;
      }
      limit = LIST_PART;
    }
  };

  return { refill, focusRow };
}

// ---- The details ---------------------------------------------------------------------------

let detailSeq = 0;

function fieldRow(label, ...values) {
  return h('div', { class: 'field' }, h('div', { class: 'k' }, label), ...values);
}

// Shows the selected login's details; `fresh` (a new selection) starts the pane at its top.
async function showDetail(f, pane, fresh) {
  const seq = ++detailSeq;
  const alive = () => seq === detailSeq && f === flow && pane.isConnected;
  endReveal();
  const id = mainList.selectedId;
  pane.setAttribute('data-shows', id || '');
  if (!id) {
    keepFocus(pane, () => replaceKids(pane,
      h('p', { class: 'empty' }, 'Choose a login on the left, or search for one.')));
    return;
  }
  let e;
  try {
    e = await call('get_entry', { id });
  } catch (failure) {
    if (!alive()) return;
    mainList.selectedId = null;
    pane.setAttribute('data-shows', '');
    for (const b of document.querySelectorAll('.list button.selected')) {
      b.classList.remove('selected');
      b.removeAttribute('aria-current');
    }
    keepFocus(pane, () => replaceKids(pane, h('p', { class: 'empty' }, messageOf(failure))));
    return;
  }
  if (!alive()) return;
  const top = pane.scrollTop;
  keepFocus(pane, () => replaceKids(pane, detailParts(f, pane, e)));
  pane.scrollTop = fresh ? 0 : top;
}

function detailParts(f, pane, e) {
  // The details on screen are still this login's.
  const showing = () => f === flow && pane.isConnected && pane.getAttribute('data-shows') === e.id;
  const username = e.username || e.email;
  const parts = [h('h1', null, e.title)];

  if (e.websites.length > 0) {
    parts.push(fieldRow(e.websites.length > 1 ? 'Websites' : 'Website',
      e.websites.map((site) => h('div', { class: 'v' }, site)),
      e.web_hosts.length > 0 && h('div', { class: 'row' },
        h('button', {
          type: 'button',
          onclick: () => call('open_website', { id: e.id })
            .catch((failure) => showing() && toast(messageOf(failure))),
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
        if (showing()) toast(messageOf(failure));
        return;
      }
      if (!showing() || !value.isConnected) return;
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
    edit.addEventListener('click', () => withButton(edit, null, async () => {
      await editEntry(e, null, { showing, opener: edit });
    }));
    parts.push(h('div', { class: 'row' },
      edit,
      h('button', { type: 'button', class: 'danger', onclick: () => deleteEntry(f, e) },
        'Delete')));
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
    if (!button.isConnected) return;
    toast(fill('{label} copied. It will be cleared from the clipboard in {seconds} seconds.',
      { label: fieldName === 'password' ? 'Password' : 'Username', seconds }));
  }));
  return button;
}

async function deleteEntry(f, e) {
  const confirmed = await confirmBox(say('Delete “{title}”?', { title: e.title }),
    'This removes the login from your vault. This can’t be undone unless you restore a backup.',
    'Delete', true);
  if (!confirmed || !still(f)) return;
  try {
    await call('delete_entry', { id: e.id });
    mainList.edits += 1;
    if (!still(f, true)) return;
    mainList.selectedId = null;
    await refresh();
    if (still(f)) toast('Login deleted.');
  } catch (failure) {
    if (still(f)) toast(messageOf(failure));
  }
}

// ---- The edit dialog -----------------------------------------------------------------------

// Opens the edit dialog for `e` (null for a new login) and resolves once it is open, with
// {result}: the promise of true once the login is saved. An existing login's password is fetched
// first; when that fails the dialog does not open and the message shows as a toast, so Save can
// never write an empty password over the stored one. `from.showing` (when given) says whether the
// details the dialog was opened from are still on screen: a fetch that returns after the user
// moved on opens nothing. `from.opener` takes the focus back when the dialog closes.
async function editEntry(e, presetPassword, from) {
  const { showing, opener } = from || {};
  const f = flow;
  const current = () => f === flow && (!showing || showing());
  let password = presetPassword || '';
  if (e && e.has_password) {
    try {
      password = await call('reveal_password', { id: e.id });
    } catch (failure) {
      if (current()) toast(messageOf(failure));
      return null;
    }
    if (!current()) return null;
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
  for (const input of [title, username, secret]) enterPresses(input, save);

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
      mainList.edits += 1;
      if (!close.isOpen()) return;
      secret.value = '';
      mainList.selectedId = id;
      close(true);
      await refresh();
      toast('Saved.');
    }));
    return dialogParts(e ? 'Edit login' : 'Add a login', [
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
    ], [
      err,
      h('div', { class: 'row end' },
        h('button', { type: 'button', onclick: () => close(false) }, 'Cancel'),
        save),
    ]);
  }, opener);
  return {
    result: result.then((saved) => {
      secret.value = '';
      return saved === true;
    }),
  };
}
