"""Every screen and dialog of the page at the window's size (1120 x 800) and at its minimum size
(820 x 620), against the stand-in: nothing runs off the window's side, every button can be
reached and shows its whole label (and every table heading its own), a dialog keeps its
buttons in view, tick boxes are one size, drop-down lists look like the text inputs, Enter in
a one-line field of the add dialog saves, a danger button stays red under the pointer, table
cells split a word only when it is longer than the cell, and at the minimum size the main
screen's badge, search placeholder, detail buttons and update banner stay readable and
reachable. Each screen is saved as <name>-1120x800.png and <name>-820x620.png."""

import unittest

from quillnest_window import ELEMENT_KEY, PageTestCase, wait_until
from real_page import SIZES, BothSizes
from test_page_shell import UNLOCKED_VAULT, excel_view, state

ROWS = [{'id': 'a', 'title': 'Bank', 'site': 'bank.example', 'username': 'ann@example.com',
         'has_password': True},
        {'id': 'b', 'title': 'Mail', 'site': 'mail.example', 'username': 'ann',
         'has_password': True},
        {'id': 'c', 'title': 'Router at home', 'site': '192.168.1.1', 'username': '',
         'has_password': False}]
BANK = {'id': 'a', 'title': 'Bank', 'websites': ['bank.example',
                                                 'https://login.bank.example:8443/x'],
        'web_hosts': ['bank.example', 'login.bank.example'], 'username': 'ann@example.com',
        'email': 'ann.other@example.com', 'notes': 'PIN in the safe.\nSecond line of notes.',
        'extras': [['Customer number', '12345678']], 'row': 0, 'has_password': True,
        'editable': True}
VAULT = dict(UNLOCKED_VAULT, entry_count=3, idle_lock_minutes=15)
WORKBOOK = state(mode='excel', lock='unlocked', browser_step_done=True, excel=excel_view(
    file_name='Family logins 2026.xlsx', count=3, encrypted=False,
    loaded_at='2026-03-02T18:30:00Z'))
INSPECTION = {'kind': {'kind': 'xlsx'}, 'needs_password': False, 'sheets': ['Logins', 'Notes'],
              'protection': {'workbook_structure': True, 'protected_sheet_parts': 0,
                             'modify_password': False},
              'encrypted': False, 'file_name': 'passwords.xlsx'}
PREVIEW = {'sheet': 'Logins', 'header_row': 0, 'max_row': 6,
           'headers': [{'column': i, 'letter': l, 'header': t} for i, (l, t) in enumerate(
               [('A', 'Service'), ('B', 'Login URL'), ('C', 'User name'), ('D', 'Password'),
                ('E', 'Notes')])],
           'mapping': {'sheet': 'Logins', 'header_row': 0, 'columns': [
               {'column': 0, 'header': 'Service', 'field': 'title'},
               {'column': 1, 'header': 'Login URL', 'field': 'website'},
               {'column': 2, 'header': 'User name', 'field': 'username'},
               {'column': 3, 'header': 'Password', 'field': 'password'},
               {'column': 4, 'header': 'Notes', 'field': 'notes'}]},
           'rows': [{'row': 2, 'title': 'Bank', 'website': 'https://www.bank.example/login',
                     'username': 'ann@example.com', 'password': '•' * 8,
                     'notes': 'PIN in the safe'},
                    {'row': 3, 'title': 'Library card', 'website': 'library.example',
                     'username': 'ann', 'password': '•' * 8, 'notes': ''},
                    {'row': 4, 'title': 'Cinema', 'website': 'cinema.example',
                     'username': 'ann.other@example.com', 'password': '•' * 8,
                     'notes': 'Ask at the desk for the member price'}],
           'total': 3, 'mapping_error': None}
REVIEW = [{'index': 0, 'row': 2, 'title': 'Bank', 'website': 'bank.example',
           'username': 'ann@example.com', 'selected': False,
           'warnings': ['Looks like a login already in your vault.']},
          {'index': 1, 'row': 3, 'title': 'Library', 'website': 'library.example',
           'username': 'ann', 'selected': True, 'warnings': []},
          {'index': 2, 'row': 4, 'title': 'Router', 'website': 'not a site',
           'username': 'admin', 'selected': True,
           'warnings': ['No password in this row.', "The website isn't a web address, so the "
                        "browser extension won't offer this login."]}]
APPS = [{'id': 'chrome', 'name': 'Chrome', 'kind': 'chrome', 'found': True,
         'store_url': 'https://store.example/quillnest'},
        {'id': 'firefox', 'name': 'Firefox', 'kind': 'firefox', 'found': True, 'store_url': None}]
STATUSES = [{'browser': 'Chrome', 'detected': True, 'installed': True, 'location': '~/a'},
            {'browser': 'Firefox', 'detected': False, 'installed': False, 'location': '~/c'}]
ANSWERS = {'get_state': {'ok': VAULT}, 'list_entries': {'ok': ROWS}, 'get_entry': {'ok': BANK},
           'reveal_password': {'ok': 'c0rrect-h0rse'}, 'generate_password': {'ok': 'Tq5z!Lm8&Ds3'},
           'password_strength': {'ok': {'score': 3, 'label': 'Strong',
                                        'hint': 'Good: hard to guess.'}},
           'browser_status': {'ok': STATUSES}, 'browser_apps': {'ok': APPS},
           'pick_file': {'ok': '/home/me/Documents/passwords.xlsx'},
           'inspect_file': {'ok': INSPECTION}, 'preview_mapping': {'ok': PREVIEW},
           'import_review': {'ok': REVIEW}, 'cancel_pending': {'ok': None}}

# What lies outside the window or is cut: buttons whose label does not fit, anything wider than
# the window, for the screen and the open dialog.
LAYOUT_FAULTS = '''
const faults = [];
const root = document.scrollingElement;
if (root.scrollWidth > innerWidth + 1) faults.push('the page is wider than the window');
for (const b of document.querySelectorAll('button')) {
  if (b.offsetParent === null || b.closest('[inert]')) continue;
  const r = b.getBoundingClientRect();
  const name = b.textContent || b.getAttribute('aria-label');
  if (r.left < -1 || r.right > innerWidth + 1) faults.push('off the side: ' + name);
  if (b.scrollWidth > b.clientWidth + 1) faults.push('label cut: ' + name);
}
for (const th of document.querySelectorAll('th')) {
  if (th.scrollWidth > th.clientWidth + 1) faults.push('table heading cut: ' + th.textContent);
}
const box = document.querySelector('.modal');
if (box) {
  const r = box.getBoundingClientRect();
  if (r.top < 0 || r.bottom > innerHeight) faults.push('the dialog is taller than the window');
  for (const b of box.querySelectorAll('.modal-foot button, .row.end button')) {
    const br = b.getBoundingClientRect();
    if (br.top < 0 || br.bottom > innerHeight) faults.push('dialog button out of view: ' + b.textContent);
    const at = document.elementFromPoint(br.left + br.width / 2, br.top + br.height / 2);
    if (!(at === b || b.contains(at))) faults.push('dialog button covered: ' + b.textContent);
  }
}
return faults;
'''

# Words in table cells that are split over two lines although they are narrower than the cell.
SPLIT_WORDS = '''
const split = [];
for (const td of document.querySelectorAll('.tablewrap td')) {
  const style = getComputedStyle(td);
  const room = td.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent;
    const re = /\\S+/g;
    for (let m = re.exec(text); m; m = re.exec(text)) {
      const range = document.createRange();
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      const rects = [...range.getClientRects()];
      const width = rects.reduce((w, r) => w + r.width, 0);
      const tops = new Set(rects.map((r) => Math.round(r.top)));
      if (tops.size > 1 && width <= room) split.push(m[0]);
    }
  }
}
return split;
'''

# At the minimum size: what the main screen must keep readable and reachable.
MAIN_SCREEN_FAULTS = '''
const faults = [];
const badge = document.querySelector('.topbar .badge');
if (badge.scrollWidth > badge.clientWidth + 1) faults.push('badge cut: ' + badge.textContent);
const search = document.querySelector('.searchbox input');
const style = getComputedStyle(search);
const canvas = document.createElement('canvas').getContext('2d');
canvas.font = style.getPropertyValue('--placeholder-size') + ' ' + style.fontFamily;
const room = search.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
if (canvas.measureText(search.placeholder).width > room) faults.push('placeholder cut');
const pane = document.querySelector('.detail');
for (const el of [...pane.querySelectorAll('.field .k'), ...pane.querySelectorAll('button')]) {
  el.scrollIntoView({block: 'nearest'});
  const r = el.getBoundingClientRect();
  const p = pane.getBoundingClientRect();
  if (r.top < p.top - 1 || r.bottom > p.bottom + 1 || r.bottom > innerHeight + 1)
    faults.push('cannot be brought into view: ' + el.textContent);
}
pane.scrollTop = 0;
for (const b of document.querySelectorAll('.page.wide > .notice button')) {
  const r = b.getBoundingClientRect();
  const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (r.bottom > innerHeight + 1 || r.right > innerWidth + 1 || !(at === b || b.contains(at)))
    faults.push('banner button out of reach: ' + b.textContent);
}
return faults;
'''


class LayoutTestCase(BothSizes, PageTestCase):
    answers = ANSWERS

    def show(self, view):
        """Reads the state and goes to `view` ({name, …}), as the page's own navigation does."""
        self.driver.execute_async(
            'const done = arguments[arguments.length - 1];'
            'call("get_state").then((s) => { S = s; closeModal(); go(arguments[0]); done(); });',
            view)

    def use(self, **answers):
        self.set_answers(dict(ANSWERS, **answers))

    def check(self, name, extra=None, scroll_end=False):
        """At both sizes: the layout faults (and `extra`'s) are none; screenshots saved."""
        try:
            for width, height in SIZES:
                self.resize(width, height)
                size = '%dx%d' % (width, height)
                self.screenshot('%s-%s' % (name, size))
                faults = self.driver.execute(LAYOUT_FAULTS)
                if extra:
                    faults += extra(width, height)
                self.assertEqual(faults, [], '%s at %s' % (name, size))
                if scroll_end and self.driver.execute(
                        'return document.scrollingElement.scrollHeight > innerHeight + 2;'):
                    self.driver.execute('document.scrollingElement.scrollTop ='
                                        ' document.scrollingElement.scrollHeight;')
                    self.screenshot('%s-end-%s' % (name, size))
                    self.driver.execute('document.scrollingElement.scrollTop = 0;')
        finally:
            self.resize(*SIZES[0])

    def open_dialog(self, label, heading):
        self.button(label).click()
        wait_until(lambda: self.texts('.modal h2') == [heading], what='the dialog ' + heading)

    def close_dialog(self):
        self.driver.execute('closeModal();')


class StartAndLockScreens(LayoutTestCase):
    answers = dict(ANSWERS, get_state={'ok': state()})

    def test_chooser_vault_creation_and_restore(self):
        self.check('layout-chooser')
        self.use(get_state={'ok': state(vault_exists=True)})
        self.show({'name': 'home'})
        self.check('layout-chooser-vault-exists')
        self.open_dialog('Forgot its password? Start a new vault',
                         'Start over without your old vault?')
        self.check('layout-dialog-start-over')
        self.close_dialog()
        self.use(get_state={'ok': state()})
        self.show({'name': 'vault-create'})
        self.check('layout-vault-create', scroll_end=True)
        self.button('Need help generating your password?').click()
        wait_until(lambda: self.driver.execute(
            'return document.querySelector("#app input").value;'), what='a passcode')
        self.check('layout-vault-create-passcode', scroll_end=True)
        self.show({'name': 'restore', 'step': 'pick'})
        self.check('layout-restore-pick')
        self.show({'name': 'restore', 'step': 'password',
                   'path': '/home/me/Backups/Quillnest backup 2026-03-03.quillnest'})
        self.check('layout-restore-password')
        self.open_dialog('Restore this backup', 'Replace your vault with this backup?')
        self.check('layout-dialog-restore-confirm')

    def test_lock_screens_and_their_dialogs(self):
        self.use(get_state={'ok': state(mode='vault', lock='locked', vault_exists=True)})
        self.show({'name': 'home'})
        self.check('layout-locked-vault')
        self.open_dialog('Forgot your master password?',
                         'If you’ve forgotten your master password')
        self.check('layout-dialog-forgot-password')
        self.close_dialog()
        self.use(get_state={'ok': state(mode='excel', lock='locked', excel=excel_view(
            file_name='Family logins 2026 (shared with the whole household).xlsx'))})
        self.show({'name': 'home'})
        self.check('layout-locked-workbook')
        self.open_dialog('Use Quillnest differently', 'Use Quillnest differently?')
        self.check('layout-dialog-use-differently')
        self.close_dialog()
        self.use(get_state={'ok': state(mode='excel', lock='error', excel=excel_view(
            encrypted=False, error='The file passwords.xlsx was not found. Was it moved or '
                                   'renamed?'))})
        self.show({'name': 'home'})
        self.check('layout-workbook-error')


class StartError(LayoutTestCase):
    answers = {}

    def test_start_error(self):
        self.wait_for_screen('start-error')
        self.check('layout-start-error')


class MainScreen(LayoutTestCase):
    def setUp(self):
        super().setUp()
        self.wait_for_screen('main')
        wait_until(lambda: len(self.texts('.list button .t')) == 3, what='the list')

    def select_bank(self):
        self.driver.wait_for('.list button[data-id="a"]').click()
        wait_until(lambda: self.texts('.detail h1') == ['Bank'], what='the details')

    def minimum_size(self, width, height):
        return self.driver.execute(MAIN_SCREEN_FAULTS) if width < 1000 else []

    def test_vault_with_details_and_dialogs(self):
        self.select_bank()
        self.check('layout-main-details', self.minimum_size)
        self.open_dialog('+ Add login', 'Add a login')
        self.check('layout-dialog-add-login')
        self.close_dialog()
        self.button('Edit').click()
        wait_until(lambda: self.texts('.modal h2') == ['Edit login'], what='the edit dialog')
        self.check('layout-dialog-edit-login')
        self.close_dialog()
        self.open_dialog('Delete', 'Delete “Bank”?')
        self.check('layout-dialog-delete')

    def test_enter_in_a_one_line_field_saves(self):
        self.use(save_entry={'ok': 'd'})
        for css, typed in (('.modal input[type=text]', 'Typed name'),
                           ('.modal input[autocomplete=new-password]', 'typed password')):
            with self.subTest(field=css):
                before = len(self.calls('save_entry'))
                self.open_dialog('+ Add login', 'Add a login')
                self.driver.find(css).send_keys(typed + '\ue007')
                wait_until(lambda: len(self.calls('save_entry')) > before, what='the save')
                wait_until(lambda: self.driver.find('.modal') is None, what='the dialog closed')
                entry = self.calls('save_entry')[-1]['args']['entry']
                self.assertIn(typed, (entry['title'], entry['password']))
        # In the websites box Enter starts a new line.
        self.open_dialog('+ Add login', 'Add a login')
        before = len(self.calls('save_entry'))
        self.driver.find('.modal textarea').send_keys('a.example\ue007b.example')
        self.assertEqual(self.driver.find('.modal textarea').prop('value'),
                         'a.example\nb.example')
        self.assertEqual(len(self.calls('save_entry')), before)

    def test_workbook_notice_and_update_banners(self):
        self.use(get_state={'ok': WORKBOOK}, get_entry={'ok': dict(BANK, editable=False,
                                                                    row=7)})
        self.show({'name': 'home'})
        self.select_bank()
        self.check('layout-main-workbook', self.minimum_size)
        banners = [
            ('notice', {'notice': 'Your vault file was damaged, so Quillnest restored the last '
                                  'good copy. Changes made after that copy may be missing.'}),
            ('update-available', {'update': {'state': 'available', 'version': '0.2.0',
                                             'notes': 'Faster search.\nClearer dialogs.'}}),
            ('update-installing', {'update': {'state': 'installing', 'version': '0.2.0'}}),
            ('update-failed', {'update': {'state': 'failed', 'version': '0.2.0',
                                          'message': 'The update could not be downloaded. '
                                                     'Check your connection and try again.'}}),
        ]
        for name, changes in banners:
            self.use(get_state={'ok': dict(VAULT, **changes)})
            self.show({'name': 'home'})
            self.select_bank()
            self.check('layout-main-' + name, self.minimum_size)


class Wizard(LayoutTestCase):
    answers = dict(ANSWERS, get_state={'ok': state()})

    def test_link_and_import_steps(self):
        self.show({'name': 'excel-setup', 'step': 'pick'})
        self.check('layout-wizard-link-pick', scroll_end=True)
        self.use(get_state={'ok': state()}, inspect_file={'ok': dict(
            INSPECTION, needs_password=True, encrypted=True, file_name='Family logins.xlsx')})
        self.button('Choose spreadsheet…').click()
        self.driver.wait_for('#app input[type=password]')
        self.check('layout-wizard-link-password')
        self.use(get_state={'ok': state()})
        self.show({'name': 'excel-setup', 'step': 'pick'})
        self.button('Choose spreadsheet…').click()
        self.driver.wait_for('table.preview')
        self.check('layout-wizard-link-map', self.cells, scroll_end=True)

        self.use(get_state={'ok': VAULT})
        self.show({'name': 'import', 'step': 'pick'})
        self.check('layout-wizard-import-pick')
        self.button('Choose file…').click()
        self.driver.wait_for('table.preview')
        self.button('Next: review').click()
        self.driver.wait_for('table.review')
        self.check('layout-wizard-import-review', self.cells)

    def cells(self, width, height):
        split = self.driver.execute(SPLIT_WORDS)
        return ['split although it fits: ' + word for word in split]


class GeneratorSettingsBrowserStep(LayoutTestCase):
    def test_generator(self):
        self.show({'name': 'generator'})
        wait_until(lambda: self.texts('.gen-value') == ['Tq5z!Lm8&Ds3'], what='the value')
        self.check('layout-generator-password', scroll_end=True)
        self.driver.find('input[value=passcode]').click()
        self.check('layout-generator-passcode')

    def test_settings_and_the_master_password_dialog(self):
        self.show({'name': 'settings'})
        wait_until(lambda: self.texts('.browser-list li'), what='the browser statuses')
        self.check('layout-settings-vault', scroll_end=True)
        self.open_dialog('Change master password', 'Change master password')
        self.button('Need help generating your password?').click()
        self.check('layout-dialog-change-master-password')
        self.close_dialog()
        self.use(get_state={'ok': WORKBOOK})
        self.show({'name': 'settings'})
        self.check('layout-settings-plain-workbook', scroll_end=True)

    def test_browser_step(self):
        self.use(get_state={'ok': dict(VAULT, browser_step_done=False)})
        self.show({'name': 'home'})
        self.wait_for_screen('browser-step')
        wait_until(lambda: 'Add to Chrome' in self.texts('#app button'), what='the apps')
        self.check('layout-browser-step-waiting')
        self.use(get_state={'ok': dict(VAULT, browser_step_done=False,
                                       extensions_seen=['chrome', 'firefox'])})
        self.emit('state-changed')
        wait_until(lambda: self.texts('#app .row.end button') == ['Done'], what='Done')
        self.check('layout-browser-step-connected')


class Controls(LayoutTestCase):
    def test_tick_boxes_lists_and_danger_buttons(self):
        self.show({'name': 'vault-create'})
        box = self.driver.execute(
            'const r = document.querySelector("#app .acknowledge input")'
            '.getBoundingClientRect(); return [r.width, r.height];')
        self.assertGreaterEqual(box[0], 24)
        self.show({'name': 'generator'})
        self.driver.find('input[value=passcode]').click()
        sizes = self.driver.execute(
            'return [...document.querySelectorAll("#app input[type=checkbox]")]'
            '.filter((b) => b.offsetParent !== null)'
            '.map((b) => { const r = b.getBoundingClientRect(); return [r.width, r.height]; });')
        self.assertEqual({tuple(s) for s in sizes}, {tuple(box)})

        # Drop-down lists wear the text inputs' border, corners and background.
        self.show({'name': 'settings'})
        looks = self.driver.execute(
            'const look = (e) => { const s = getComputedStyle(e); return [s.borderTopColor,'
            ' s.borderTopWidth, s.borderTopLeftRadius, s.backgroundColor,'
            ' s.webkitAppearance || s.appearance]; };'
            'const probe = document.createElement("input"); probe.type = "text";'
            'document.querySelector("#app .card").append(probe);'
            'const both = [look(document.querySelector("#app select")), look(probe)];'
            'probe.remove(); return both;')
        self.assertEqual(looks[0][:4], looks[1][:4])
        self.assertEqual(looks[0][4], 'none')

        # A danger button stays red under the pointer and with the focus.
        self.show({'name': 'home'})
        self.driver.wait_for('.list button[data-id="a"]').click()
        wait_until(lambda: self.texts('.detail h1') == ['Bank'], what='the details')
        delete = self.button('Delete')
        self.hover(delete)
        self.assertEqual(self.colours('.detail button.danger'),
                         ['rgb(140, 29, 23)', 'rgb(140, 29, 23)'])
        delete.click()
        self.driver.wait_for('.modal button.primary.danger')
        self.hover(self.driver.find('.modal button.primary.danger'))
        colours = self.driver.execute(
            'const s = getComputedStyle(document.querySelector(".modal button.primary.danger"));'
            'return [s.backgroundColor, s.color, document.activeElement.className];')
        self.assertEqual(colours, ['rgb(140, 29, 23)', 'rgb(255, 255, 255)', 'primary danger'])

    def colours(self, css):
        return self.driver.execute(
            'const s = getComputedStyle(document.querySelector(arguments[0]));'
            'return [s.color, s.borderTopColor];', css)

    def hover(self, element):
        self.driver.command('POST', '/actions', {'actions': [{
            'type': 'pointer', 'id': 'mouse', 'parameters': {'pointerType': 'mouse'},
            'actions': [{'type': 'pointerMove', 'duration': 0, 'x': 0, 'y': 0,
                         'origin': {ELEMENT_KEY: element.id}}]}]})


if __name__ == '__main__':
    unittest.main()
