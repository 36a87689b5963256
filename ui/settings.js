// Quillnest's page, settings and the browser step: the settings screen's cards, the master
// password dialog, the extension buttons and the connection line, and the browser step of
// first use.

const UPDATE_HOST = 'updates.quillnest.app';

function idleLabel(minutes) {
  const hours = minutes >= 60;
  const n = hours ? minutes / 60 : minutes;
  return n + (hours ? ' hour' : ' minute') + (n === 1 ? '' : 's');
}

// A preference choice: a change is saved, the state read again and "Saved." shown. When saving
// fails the message shows and the control goes back to the value the state last reported, so
// it never shows a value that was not saved.
function preference(f, control, key, read, stored) {
  control.addEventListener('change', async () => {
    try {
      await call('set_preferences', { [key]: read() });
    } catch (failure) {
      if (!still(f)) return;
      stored();
      toast(messageOf(failure));
      return;
    }
    if (!still(f, true)) return;
    try {
      await refresh();
      if (still(f)) toast('Saved.');
    } catch (failure) {
      if (still(f)) toast(messageOf(failure));
    }
  });
  return control;
}

function lockingCard(f) {
  const vault = S.mode === 'vault';
  const lockable = vault || Boolean(S.excel && S.excel.encrypted);
  let idle;
  if (lockable) {
    const select = h('select', null, S.idle_choices.map((m) =>
      h('option', { value: String(m), selected: m === S.idle_lock_minutes }, idleLabel(m))));
    const stored = () => {
      select.value = String(S.idle_lock_minutes);
    };
    preference(f, select, 'idle', () => Number(select.value), stored);
    idle = labelledSelect('Lock Quillnest after this long without use', select);
  } else {
    idle = h('p', { class: 'muted' },
      'A plain spreadsheet can’t be locked, because the file itself isn’t encrypted.');
  }
  const clip = h('select', null, S.clipboard_choices.map((s) =>
    h('option', { value: String(s), selected: s === S.clipboard_clear_seconds }, s + ' seconds')));
  preference(f, clip, 'clipboard', () => Number(clip.value), () => {
    clip.value = String(S.clipboard_clear_seconds);
  });
  return h('div', { class: 'card' },
    h('h2', null, 'Locking and the clipboard'),
    idle,
    labelledSelect('Clear copied passwords from the clipboard after', clip),
    vault && h('div', { class: 'row' },
      h('button', { type: 'button', onclick: () => changePassword(f) }, 'Change master password')));
}

function backupCard(f) {
  const backup = h('button', { type: 'button', class: 'primary' }, 'Make a backup…');
  backup.addEventListener('click', () => withButton(backup, null, async () => {
    const path = await call('pick_backup_destination');
    if (!path || !still(f)) return;
    await call('backup_vault', { path });
    if (still(f)) toast('Encrypted backup saved.');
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

function browserCard(f) {
  const area = h('div', { class: 'browser-status' }, h('p', { class: 'muted' }, 'Checking…'));
  const connectionButton = (label, cmd, message) => {
    const button = h('button', { type: 'button' }, label);
    button.addEventListener('click', () => withButton(button, null, async () => {
      try {
        await call(cmd);
      } catch (failure) {
        // A failed install leaves browser filling turned on (the next start tries again): the
        // card shows that, not the setting it had before, and the message as a toast.
        if (!still(f, true)) return;
        await refresh().catch(() => {});
        if (still(f)) toast(messageOf(failure));
        return;
      }
      if (!still(f, true)) return;
      toast(message);
      await refresh();
    }));
    return button;
  };
  const show = (statuses) => keepFocus(area, () => replaceKids(area,
    h('h3', null, 'Browser connection'),
    statuses.length
      ? h('ul', { class: 'browser-list' }, statuses.map((s) =>
        h('li', null, s.browser + ': ' + browserStatusText(s))))
      : h('p', null, 'Not supported on this system.'),
    h('div', { class: 'row' },
      connectionButton(
        S.browser_integration ? 'Repair browser connection' : 'Turn on browser filling',
        'browser_install',
        'Browser connection set up. Restart your browser if the extension still says Quillnest isn’t installed.'),
      S.browser_integration &&
        connectionButton('Turn off browser filling', 'browser_remove', 'Browser filling is off.'))));
  // A card rebuilt on the same visit shows the last answer at once and follows the new one in
  // place: it keeps its size, and its buttons stay where the user is about to click.
  if (browserStatuses && browserStatuses.flow === f) show(browserStatuses.list);
  call('browser_status').then((list) => {
    if (!area.isConnected || !still(f)) return;
    browserStatuses = { flow: f, list: Array.isArray(list) ? list : [] };
    show(browserStatuses.list);
  }, () => {
    // The area keeps what it showed ("Checking…" at first): the other controls still work.
  });
  return h('div', { class: 'card' },
    h('h2', null, 'Browser extensions'),
    h('p', null,
      'The Quillnest extension for Chrome, Edge or Firefox shows logins that match the website you’re on, and fills one in only when you press Fill. It never asks for your master password.'),
    extensionButtons(f),
    extensionConnectedLine(),
    area);
}

function updateStatusText(update) {
  const u = update || { state: 'unknown' };
  switch (u.state) {
    case 'checking': return ['Checking for updates…'];
    case 'up_to_date': return [fill('It’s up to date (checked at {time}).', { time: timeOf(u.checked_at) })];
    case 'available':
      return [say('Version {version} is available. ', { version: u.version }), restartNote()];
    case 'installing': return [say('Installing version {version}…', { version: u.version })];
    case 'failed': return u.message ? [u.message] : [];
    default: return [];
  }
}

function updatesCard(f) {
  const u = S.update || { state: 'unknown' };
  const status = updateStatusText(u);
  const box = h('input', { type: 'checkbox', checked: Boolean(S.auto_update_check) });
  preference(f, box, 'updates', () => box.checked, () => {
    box.checked = Boolean(S.auto_update_check);
  });
  const check = h('button', { type: 'button' }, 'Check now');
  check.addEventListener('click', () => withButton(check, null, async () => {
    const version = await call('check_for_update');
    if (!still(f, true)) return;
    await refresh();
    if (!still(f)) return;
    toast(version ? say('Quillnest {version} is available.', { version }) : 'Quillnest is up to date.');
  }));
  return h('div', { class: 'card' },
    h('h2', null, 'Updates'),
    h('p', { class: 'update-status' },
      fill('This is Quillnest {version}.', { version: S.app_version }),
      status.length > 0 && [' ', status]),
    u.notes && h('p', { class: 'small update-notes' }, u.notes),
    h('label', { class: 'check' }, box, 'Check for updates automatically'),
    h('p', { class: 'small muted' },
      'Quillnest looks for a newer version at ' + UPDATE_HOST +
      ' about twice a day. That check sends nothing about you or your logins. An update is installed only when you press Install, and only if it carries Quillnest’ signature.'),
    h('div', { class: 'row' },
      check,
      (u.state === 'available' || u.state === 'failed') && installButton()));
}

function modeCard(f) {
  return h('div', { class: 'card' },
    h('h2', null, 'How Quillnest works'),
    h('p', null, S.mode === 'vault'
      ? 'You’re using an encrypted vault on this computer.'
      : say('You’re using your spreadsheet “{name}”. Quillnest only reads it.',
        { name: S.excel ? S.excel.file_name : '' })),
    h('div', { class: 'row' },
      h('button', { type: 'button', onclick: () => switchMode(f) }, 'Use Quillnest differently…')));
}

function settingsScreen(f) {
  const vault = S.mode === 'vault';
  return page('settings',
    h('button', { type: 'button', class: 'link', onclick: () => go({ name: 'home' }) },
      '← Back to my logins'),
    h('h1', null, 'Settings'),
    lockingCard(f),
    vault && backupCard(f),
    vault && importCard(),
    browserCard(f),
    updatesCard(f),
    modeCard(f),
    h('p', { class: 'small muted' },
      fill('Quillnest {version} (preview build) · {platform}',
        { version: S.app_version, platform: S.platform })));
}

function changePassword(f) {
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
      if (!close.isOpen() || !still(f)) return;
      close(true);
      toast('Master password changed. Older backups still use the password they were made with.');
    }));
    return dialogParts('Change master password', [
      field('Current master password', current),
      helper,
      field('New master password', next, { shown: true }),
      meter,
      note,
      field('Type the new one again', again, { shown: true }),
    ], [
      err,
      h('div', { class: 'row end' },
        h('button', { type: 'button', onclick: () => close(false) }, 'Cancel'),
        save),
    ]);
  });
}

// ---- Browser step and the extension pieces -------------------------------------------------

function extensionButtons(f) {
  const box = h('div', { class: 'extension-buttons' },
    h('p', { class: 'muted' }, 'Looking for browsers…'));
  const show = (apps) => {
    const found = apps.filter((app) => app && app.found);
    if (!found.length) {
      replaceKids(box, h('p', null,
        'Quillnest didn’t find Chrome, Edge or Firefox on this computer. You can add the extension later from Settings.'));
      return;
    }
    keepFocus(box, () => replaceKids(box, found.map((app) => {
      const label = fill('Add to {name}', { name: app.name });
      if (!app.store_url) {
        return h('div', { class: 'row' },
          h('button', { type: 'button', disabled: true }, label),
          h('span', { class: 'small muted' },
            fill('Not in {name}’s add-on store yet.', { name: app.name })));
      }
      const button = h('button', { type: 'button', class: 'primary' }, label);
      // With browser filling off, opening a store page turns it on first: the state is read
      // again either way, and the answer is a toast.
      button.addEventListener('click', () => withButton(button, null, async () => {
        let message = fill('Opened the extension’s store page in {name}.', { name: app.name });
        try {
          await call('browser_open_store', { browser: app.id });
        } catch (failure) {
          message = messageOf(failure);
        }
        if (!still(f, true)) return;
        await refresh().catch(() => {});
        if (still(f)) toast(message);
      }));
      return h('div', { class: 'row' }, button);
    })));
  };
  if (browserApps) {
    show(browserApps);
  } else {
    call('browser_apps').then((apps) => (Array.isArray(apps) ? apps : []), () => [])
      .then((apps) => {
        browserApps = apps;
        if (still(f) && box.isConnected) show(apps);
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

function browserStep(f) {
  const finish = h('button', { type: 'button' });
  const follow = () => {
    const seen = (S.extensions_seen || []).length > 0;
    finish.className = seen ? 'primary' : '';
    finish.textContent = seen ? 'Done' : 'Skip for now';
  };
  follow();
  finish.addEventListener('click', () => withButton(finish, null, async () => {
    await call('finish_browser_step');
    if (!still(f, true)) return;
    flow = startFlow({ name: 'home' });
    await refresh();
  }));
  let line = extensionConnectedLine();
  const screenEl = page('browser-step',
    h('h1', null, 'Add Quillnest to your browser'),
    h('p', null,
      'The Quillnest extension fills your logins into websites when you ask. It gets them from this app, so it works only while Quillnest is open and unlocked. It never asks for your master password.'),
    h('div', { class: 'card' },
      extensionButtons(f),
      h('ol', null,
        h('li', null, 'On the store page, click ', h('strong', null, 'Add to Chrome'),
          '. In Edge, first click ', h('strong', null, 'Allow extensions from other stores'),
          ' if Edge asks, then ', h('strong', null, 'Get'), '.'),
        h('li', null,
          'Pin it: click the puzzle-piece button next to the address bar, then the pin next to Quillnest.'),
        h('li', null, 'Click the Quillnest button once. This page will say when it’s connected.'))),
    line,
    h('div', { class: 'row end' }, finish));
  // Every new state: the connection line and the finish button follow the extension, in place,
  // so the focus stays where it is.
  screenEl.update = () => {
    const next = extensionConnectedLine();
    line.replaceWith(next);
    line = next;
    follow();
  };
  return screenEl;
}
