"""The spreadsheet wizard: linking a workbook and importing into the vault, end to end in the real
program with real files picked in GTK's own dialog; then the page's own rules against the stand-in
(header-row choices, protection warning, Cancel, the review's counts)."""

import json
import os
import subprocess
import unittest

import openpyxl

from quillnest_window import HOSTILE_TEXTS, PageTestCase, wait_until
from real_app import RealAppTestCase, wizard_password
from test_page_in_use import PageTools
from test_page_shell import UNLOCKED_VAULT, state

LINK_DIALOG = 'Choose your password spreadsheet'
IMPORT_DIALOG = 'Choose a spreadsheet to import'

MAPPING_ROWS = ('return [...document.querySelectorAll("table.mapping tbody tr")].map((tr) =>'
                ' [tr.cells[0].textContent, tr.cells[1].textContent,'
                ' tr.querySelector("select").value]);')
PREVIEW_ROWS = ('return [...document.querySelectorAll("table.preview tbody tr")].map((tr) =>'
                ' [...tr.cells].map((c) => c.textContent));')
REVIEW_ROWS = ('return [...document.querySelectorAll("table.review tbody tr")].map((tr) =>'
               ' [tr.querySelector("input").checked, ...[...tr.cells].slice(1)'
               '.map((c) => c.textContent)]);')
# Records the name of every command the page sends, in order, in window.__sent (every command
# goes through the page's global call()).
RECORD_SENT = '''
if (!window.__sent) {
  window.__sent = [];
  const real = call;
  call = (cmd, args) => {
    window.__sent.push(cmd);
    return real(cmd, args);
  };
}
return true;
'''


class WizardTestCase(RealAppTestCase):
    def mapping(self):
        return self.driver.execute(MAPPING_ROWS)

    def field_of(self, letter):
        return {row[0]: row[2] for row in self.mapping()}[letter]

    def set_field(self, letter, field):
        index = [row[0] for row in self.mapping()].index(letter)
        self.select('table.mapping select', field, index)

    def accept_button(self):
        return self.driver.execute(
            'return [...document.querySelectorAll("#app button.primary")].map((b) =>'
            ' [b.textContent, b.disabled]).pop();')

    def preview_line(self):
        return self.driver.execute(
            'const h = [...document.querySelectorAll("#app h2")].find((e) =>'
            ' e.textContent === "Preview");'
            'return h ? h.nextElementSibling.textContent : null;')

    def start_linking(self, path):
        self.button('Choose my spreadsheet').click()
        self.wait_for_screen('excel-setup')
        self.button('Choose spreadsheet…').click()
        self.choose_in_dialog(LINK_DIALOG, path)

    def wait_for_map(self):
        self.driver.wait_for('table.mapping', timeout=20)

    def titles(self):
        answer = self.invoke('list_entries', {'query': ''})
        self.assertIn('ok', answer)
        return [e['title'] for e in answer['ok']]

    def gate(self, hold=None):
        """The test program's inspection gate: inspections of the files named in `hold` stop
        after reading, before the program keeps the file, until a later call leaves the name
        out. Answers {'waiting': n, 'answered': m} (inspect_file calls answered so far)."""
        answer = self.invoke('test_inspection_gate', {} if hold is None else {'hold': hold})
        self.assertIn('ok', answer)
        return answer['ok']

    def release_and_wait(self):
        """Lets the held inspections go and waits until each has answered the page."""
        held = self.gate()
        self.gate([])
        wait_until(lambda: self.gate()['answered'] >= held['answered'] + held['waiting'],
                   timeout=20, what='the held inspections to answer')

    def chosen_file_gone(self):
        return self.invoke('preview_mapping', {'sheet': 'Accounts'}) == {
            'error': 'Choose a file first.', 'isError': True}


class LinkWorkbooks(WizardTestCase):
    """First start: each test links one kind of file through the chooser's first card."""

    def test_xlsx_mapping_guessed_changed_refused_then_refreshed(self):
        path = self.environment.copy_fixture('logins/accounts.xlsx')
        self.assertEqual(self.texts('#app .steps'), [])
        self.button('Choose my spreadsheet').click()
        self.wait_for_screen('excel-setup')
        self.assertEqual(self.texts('#app .steps'), ['Step 1 of 2'])
        self.assertEqual(self.texts('#app h1'), ['Use your Excel spreadsheet'])
        self.assertEqual(self.active_element_text(), 'Choose spreadsheet…')
        self.screenshot('wizard-link-pick')
        self.button('Choose spreadsheet…').click()
        self.choose_in_dialog(LINK_DIALOG, path)
        self.wait_for_map()

        # The first sheet holds a note, not logins: nothing to accept.
        self.assertEqual(self.texts('#app .steps'), ['Step 2 of 2'])
        self.assertEqual(self.texts('#app p')[1], 'File: accounts.xlsx')
        self.assertEqual(self.driver.execute(
            'return [...document.querySelectorAll("select")[0].options].map((o) => o.text);'),
            ['Read me', 'Accounts'])
        self.assertEqual(self.accept_button(), ['Use this spreadsheet', True])

        # The logins' sheet: header row and fields guessed.
        self.select('#app select', 'Accounts', 0)
        wait_until(lambda: len(self.mapping()) == 9, timeout=15, what='the Accounts sheet')
        self.assertEqual(self.driver.execute('return document.querySelectorAll("select")[1].value;'),
                         '2')
        self.assertEqual(self.driver.execute(
            'return [...document.querySelectorAll("select")[1].options].map((o) => o.text);'),
            ['Row %d' % i for i in range(1, 10)])
        guessed = self.mapping()
        self.assertEqual([row[1] for row in guessed],
                         ['Service', 'Login URL', 'User name', 'E-mail', 'Password hint',
                          'Password', 'Notes', 'Comments', 'PIN'])
        self.assertEqual({row[0]: row[2] for row in guessed if row[0] in 'ABCDF'},
                         {'A': 'title', 'B': 'website', 'C': 'username', 'D': 'email',
                          'F': 'password'})
        self.assertNotEqual(self.field_of('E'), 'password')
        self.assertEqual(self.driver.execute(
            'return document.querySelector("table.mapping select").getAttribute("aria-label");'),
            'Use column A as')
        self.assertEqual(self.driver.execute(
            'return [...document.querySelector("table.mapping select").options]'
            '.map((o) => o.text);'),
            ['Name of account', 'Website', 'Username', 'Email', 'Password', 'Notes',
             'Show as extra detail', 'Don’t use'])
        total = self.preview_line()
        self.assertRegex(total, r'^Quillnest found \d+ logins\. Here are the first few '
                                r'\(passwords hidden\):$')
        rows = self.driver.execute(PREVIEW_ROWS)
        self.assertEqual(rows[0][:5], ['4', 'Bank', 'https://www.bank.example/login', 'ann',
                                       '•' * 8])
        self.assertEqual(self.accept_button(), ['Use this spreadsheet', False])
        self.assertEqual(len(self.texts('#app .notice.warn')), 1)  # plain text
        self.screenshot('wizard-link-map')
        self.screenshot_at('wizard-link-map-preview', 'table.preview')

        # The user's choice: two password columns are refused, the hint column alone is taken.
        self.set_field('E', 'password')
        wait_until(lambda: self.texts('#app .notice.error'), timeout=15, what='a mapping error')
        self.assertEqual(self.accept_button(), ['Use this spreadsheet', True])
        self.screenshot_at('wizard-link-map-refused', '#app .notice.error')
        self.set_field('F', 'ignore')
        wait_until(lambda: not self.texts('#app .notice.error'), timeout=15,
                   what='the mapping to be right')
        self.assertEqual((self.field_of('E'), self.field_of('F')), ('password', 'ignore'))
        rows = self.driver.execute(PREVIEW_ROWS)
        self.assertEqual(rows[0][4], '•' * 8)      # "pet"
        self.assertEqual(rows[1][4], '')           # Shop has no hint

        # Another header row throws the user's choices away; going back guesses afresh.
        self.select('#app select', '0', 1)
        wait_until(lambda: [r[1] for r in self.mapping()][:1] == ['My accounts'], timeout=15,
                   what='row 1 as the header')
        self.select('#app select', '2', 1)
        wait_until(lambda: self.mapping() == guessed, timeout=15, what='the fresh guess')
        self.set_field('E', 'password')
        wait_until(lambda: self.texts('#app .notice.error'), timeout=15, what='two passwords')
        self.set_field('F', 'ignore')
        wait_until(lambda: not self.texts('#app .notice.error'), timeout=15, what='one password')

        n = int(self.preview_line().split()[2])
        self.button('Use this spreadsheet').click()
        self.wait_toast('Quillnest found %d logins in your spreadsheet.' % n)
        view = self.state()
        self.assertEqual((view['mode'], view['lock'], view['entry_count']), ('excel', 'unlocked', n))
        self.assertEqual(view['excel']['file_name'], 'accounts.xlsx')
        self.assertIn('Bank', self.titles())
        columns = {c['column']: c['field'] for c in
                   self.settings_json()['excel']['mapping']['columns']}
        self.assertEqual((columns[4], columns[5]), ('password', 'ignore'))
        self.assertEqual(self.settings_json()['excel']['mapping']['header_row'], 2)

        # Refresh: first unchanged, then after the file was saved again with a change.
        self.assertEqual(self.invoke('excel_refresh'), {'ok': n})
        self.assertEqual(self.state()['excel']['refresh_note'], 'No changes since the last time.')
        book = openpyxl.load_workbook(path)
        book['Accounts']['A4'] = 'Bank (new)'
        book.save(path)
        self.assertEqual(self.invoke('excel_refresh'), {'ok': n})
        self.assertEqual(self.state()['excel']['refresh_note'],
                         'The spreadsheet had changed, and Quillnest now shows the latest version.')
        self.assertIn('Bank (new)', self.titles())

    def test_encrypted_xlsx_wrong_password_then_the_right_one(self):
        path = self.environment.copy_fixture('wizard/logins-encrypted.xlsx')
        self.start_linking(path)
        self.driver.wait_for('#app input[type=password]', timeout=20)
        self.assertEqual(self.texts('#app .steps'), [])
        self.assertEqual(self.texts('#app p')[:2], [
            '“logins-encrypted.xlsx” is encrypted with a password (Excel’s “Encrypt with '
            'Password”). Type the password you use to open it in Excel.',
            'Quillnest decrypts it only in memory and never saves this password. You’ll be asked '
            'for it each time Quillnest starts.'])
        self.assertEqual(self.texts('#app label'), ['Spreadsheet password'])
        field = self.driver.find('#app input[type=password]')
        field.send_keys('not it\ue007')
        wait_until(lambda: self.texts('#app .error-text') ==
                   ["That spreadsheet password isn't correct."], timeout=20, what='the refusal')
        self.assertEqual(field.prop('value'), 'not it')
        self.screenshot('wizard-link-password-wrong')
        field.clear()
        field.send_keys(wizard_password())
        self.button('Open').click()
        self.wait_for_map()
        self.assertEqual(self.texts('#app p')[1], 'File: logins-encrypted.xlsx (encrypted)')
        self.assertEqual(len(self.texts('#app .notice.warn')), 0)
        self.assertEqual([r[2] for r in self.mapping()],
                         ['title', 'website', 'username', 'password', 'notes'])
        self.button('Use this spreadsheet').click()
        self.wait_toast('Quillnest found 3 logins in your spreadsheet.')
        view = self.state()
        self.assertEqual((view['lock'], view['excel']['encrypted']), ('unlocked', True))
        self.assertEqual(self.titles(), sorted(self.titles(), key=str.lower))
        self.assertEqual(set(self.titles()), {'GitHub', 'Mail', 'Forum'})
        self.assertNotIn(wizard_password(), json.dumps(self.settings_json(), ensure_ascii=False))

    def test_xls(self):
        self.start_linking(self.environment.copy_fixture('wizard/logins.xls'))
        self.wait_for_map()
        self.assertEqual(self.texts('#app p')[1], 'File: logins.xls')
        self.assertEqual(self.driver.execute(PREVIEW_ROWS)[2],
                         ['4', 'Forum', 'https://forum.example/login', 'annie', '•' * 8, ''])
        self.button('Use this spreadsheet').click()
        self.wait_toast('Quillnest found 3 logins in your spreadsheet.')
        self.assertEqual(set(self.titles()), {'GitHub', 'Mail', 'Forum'})

    def test_csv_is_previewed_but_only_imported(self):
        self.start_linking(self.environment.copy_fixture('wizard/logins.csv'))
        self.wait_for_map()
        self.assertEqual(self.preview_line(),
                         'Quillnest found 3 logins. Here are the first few (passwords hidden):')
        self.button('Use this spreadsheet').click()
        # The program took the chosen file with the refusal: the wizard starts again.
        wait_until(lambda: self.texts('#app .error-text') == [
            'Use an Excel workbook (.xlsx or .xls) for this. CSV files can only be imported into '
            'a vault.'], timeout=15, what='the refusal')
        self.assertEqual(self.texts('#app .steps'), ['Step 1 of 2'])
        self.assertEqual(self.state()['mode'], 'none')
        self.screenshot('wizard-link-csv-refused')

    def test_cancel_while_a_file_is_decrypted_leaves_at_once_and_lets_it_go(self):
        path = self.environment.copy_fixture('wizard/logins-encrypted.xlsx', 'held.xlsx')
        self.gate(['held.xlsx'])
        self.start_linking(path)
        self.driver.wait_for('#app input[type=password]', timeout=20)
        self.driver.find('#app input[type=password]').send_keys(wizard_password())
        self.button('Open').click()
        # The workbook is read and decrypted; the gate keeps the program from storing it.
        wait_until(lambda: self.gate()['waiting'] == 1, timeout=20, what='the held inspection')
        self.assertEqual(self.accept_button(), ['Open', True])
        self.screenshot('wizard-link-password-opening')

        self.button('Cancel').click()
        self.wait_for_screen('chooser')
        self.assertEqual(self.gate()['waiting'], 1)  # the chooser came while it was held
        self.screenshot('wizard-cancelled-while-opening')

        self.release_and_wait()
        self.assertTrue(self.chosen_file_gone(), 'the decrypted workbook was kept')
        self.assertEqual(self.screen(), 'chooser')
        self.assertEqual(self.state()['mode'], 'none')

    def test_a_wizard_started_after_cancel_keeps_its_own_file(self):
        held = self.environment.copy_fixture('logins/accounts.xlsx', 'held.xlsx')
        self.gate(['held.xlsx'])
        self.start_linking(held)
        wait_until(lambda: self.gate()['waiting'] == 1, timeout=20, what='the held inspection')
        self.assertEqual(self.accept_button(), ['Choose spreadsheet…', True])
        self.screenshot('wizard-link-pick-reading')
        self.button('Cancel').click()
        self.wait_for_screen('chooser')

        # The new wizard does not wait for the old inspection, which is still held.
        self.start_linking(self.environment.copy_fixture('wizard/logins.xls'))
        self.wait_for_map()
        self.assertEqual(self.texts('#app p')[1], 'File: logins.xls')
        self.assertEqual(self.gate()['waiting'], 1)

        self.release_and_wait()
        self.assertEqual(self.texts('#app p')[1], 'File: logins.xls')
        self.button('Use this spreadsheet').click()
        self.wait_toast('Quillnest found 3 logins in your spreadsheet.')
        self.assertEqual(set(self.titles()), {'GitHub', 'Mail', 'Forum'})
        self.assertEqual(os.path.basename(self.settings_json()['excel']['path']), 'logins.xls')

    def test_cancelled_dialog_and_cancel(self):
        self.button('Choose my spreadsheet').click()
        self.button('Choose spreadsheet…').click()
        window = wait_until(lambda: self._dialogs(LINK_DIALOG), timeout=15, what='the dialog')
        subprocess.run(['xdotool', 'windowactivate', '--sync', window[0]], check=True, timeout=10)
        subprocess.run(['xdotool', 'key', 'Escape'], check=True, timeout=10)
        wait_until(lambda: self.driver.execute(
            'return !document.querySelector("#app button.primary").disabled;'),
            what='the button back')
        self.assertEqual(self.texts('#app .error-text'), [''])
        self.assertEqual(self.texts('#app .steps'), ['Step 1 of 2'])
        self.button('Cancel').click()
        self.wait_for_screen('chooser')


class CancelledWizardsLine(PageTools, WizardTestCase):
    """An accept queued in a wizard's line behind a preview whose answer is late, then Cancel and
    a second wizard on another copy of the same workbook (same sheet names): the queued accept
    must never be sent, whenever the late answer comes."""

    def queue_an_accept_and_cancel(self):
        """The first wizard at its map step with a preview on its way (its answer held by the
        page) and "Use this spreadsheet" clicked behind it; then Cancel. Gives the field the
        first wizard chose for column H."""
        self.driver.execute(RECORD_SENT)
        self.start_linking(self.environment.copy_fixture('logins/accounts.xlsx', 'first.xlsx'))
        self.wait_for_map()
        self.select('#app select', 'Accounts', 0)
        wait_until(lambda: self.accept_button() == ['Use this spreadsheet', False], timeout=15,
                   what='the Accounts sheet ready to use')
        chosen = 'extra' if self.field_of('H') != 'extra' else 'ignore'
        self.hold('preview_mapping')
        self.set_field('H', chosen)
        wait_until(lambda: self.held() == [['preview_mapping', True]], timeout=15,
                   what='the preview answered and held')
        self.button('Use this spreadsheet').click()
        wait_until(lambda: self.accept_button() == ['Use this spreadsheet', True],
                   what='the accept waiting in line')
        self.screenshot('wizard-link-accept-behind-preview')
        self.button('Cancel').click()
        self.wait_for_screen('chooser')
        self.assertNotIn('excel_accept', self.sent())
        return chosen

    def sent(self):
        return self.driver.execute('return window.__sent;')

    def check_second_wizard_keeps_its_file(self, first_choice):
        """The second wizard's file is not linked, its previews work, and accepting it links it
        with its own mapping."""
        self.assertNotIn('excel_accept', self.sent())
        self.assertEqual(self.state()['mode'], 'none')
        saved = self.environment.data_path('settings.json')
        self.assertFalse(os.path.exists(saved) and 'excel' in self.settings_json())
        self.assertEqual(self.texts('#app p')[1], 'File: second.xlsx')
        self.select('#app select', 'Accounts', 0)
        wait_until(lambda: self.accept_button() == ['Use this spreadsheet', False], timeout=15,
                   what="the second file's Accounts sheet")
        self.assertEqual(self.texts('#app .error-text'), [''])
        self.assertEqual(self.texts('#app .notice.error'), [])
        self.assertNotEqual(self.field_of('H'), first_choice)
        self.screenshot_at('wizard-link-second-after-cancelled-accept', '#app .tablewrap + h2')

        n = int(self.preview_line().split()[2])
        self.button('Use this spreadsheet').click()
        self.wait_toast('Quillnest found %d logins in your spreadsheet.' % n)
        self.assertEqual(self.sent().count('excel_accept'), 1)
        excel = self.settings_json()['excel']
        self.assertEqual(os.path.basename(excel['path']), 'second.xlsx')
        self.assertNotEqual({c['column']: c['field'] for c in excel['mapping']['columns']}[7],
                            first_choice)

    def test_late_answer_once_the_second_wizard_shows_its_file(self):
        first_choice = self.queue_an_accept_and_cancel()
        self.start_linking(self.environment.copy_fixture('logins/accounts.xlsx', 'second.xlsx'))
        self.wait_for_map()
        self.release(0)
        self.check_second_wizard_keeps_its_file(first_choice)

    def test_late_answer_while_the_second_file_is_read(self):
        first_choice = self.queue_an_accept_and_cancel()
        self.gate(['second.xlsx'])
        self.start_linking(self.environment.copy_fixture('logins/accounts.xlsx', 'second.xlsx'))
        wait_until(lambda: self.gate()['waiting'] == 1, timeout=20, what='the held inspection')
        self.release(0)
        self.assertNotIn('excel_accept', self.sent())
        self.release_and_wait()
        self.wait_for_map()
        self.check_second_wizard_keeps_its_file(first_choice)


class ImportIntoVault(WizardTestCase):
    golden_vault = True
    settings = {'mode': 'vault', 'onboarded': True, 'browser_step_done': True}

    def test_review_ticks_and_count(self):
        path = self.environment.copy_fixture('wizard/import.csv')
        self.unlock()
        self.driver.execute('go({name: "settings"});')
        self.button('Import…').click()
        self.wait_for_screen('import')
        self.assertEqual(self.texts('#app h1'), ['Import logins into your vault'])
        self.assertEqual(self.texts('#app .steps'), ['Step 1 of 3'])
        self.screenshot('wizard-import-pick')
        self.button('Choose file…').click()
        self.choose_in_dialog(IMPORT_DIALOG, path)
        self.wait_for_map()
        self.assertEqual(self.texts('#app .steps'), ['Step 2 of 3'])
        self.assertEqual(len(self.texts('#app .notice.warn')), 0)
        self.screenshot('wizard-import-map')
        self.button('Next: review').click()
        self.driver.wait_for('table.review', timeout=20)
        self.assertEqual(self.texts('#app .steps'), ['Step 3 of 3'])
        no_site = ("The website isn't a web address, so the browser extension won't offer this "
                   'login.')
        self.assertEqual(self.driver.execute(REVIEW_ROWS), [
            [False, '2', 'Bank', 'bank.example', 'ann@example.com',
             'Looks like a login already in your vault.'],
            [True, '3', 'Library', 'library.example', 'ann', ''],
            [True, '4', 'Library', 'library.example', 'ann', 'Appears more than once in this file.'],
            [True, '5', 'Router', 'not a site', 'admin', 'No password in this row. ' + no_site],
            [True, '6', 'Cinema', 'cinema.example', 'ann', ''],
        ])
        self.assertEqual(self.texts('#app p.muted'), ['4 of 5 selected'])
        self.assertEqual(self.accept_button(), ['Import 4 logins', False])
        self.assertEqual(self.driver.execute(
            'return document.querySelectorAll("table.review input")[4].getAttribute("aria-label");'),
            'Import Cinema')
        self.screenshot('wizard-import-review')

        boxes = self.driver.find_all('table.review input')
        for index in (1, 2, 3, 4):
            boxes[index].click()
        self.assertEqual(self.accept_button(), ['Import 0 logins', True])
        self.assertEqual(self.texts('#app p.muted'), ['0 of 5 selected'])
        boxes[4].click()
        self.assertEqual(self.accept_button(), ['Import 1 login', False])
        boxes[1].click()
        self.assertEqual(self.accept_button(), ['Import 2 logins', False])
        self.button('Import 2 logins').click()
        self.wait_toast('Imported 2 logins into your vault. Your original file was not changed.')
        self.assertEqual(self.state()['entry_count'], 5)
        titles = self.titles()
        self.assertEqual((titles.count('Library'), titles.count('Cinema'), titles.count('Router'),
                          titles.count('Bank')), (1, 1, 0, 1))

    def test_cancel_returns_to_settings(self):
        self.unlock()
        self.driver.execute('go({name: "import", step: "pick"});')
        self.wait_for_screen('import')
        self.button('Cancel').click()
        self.wait_for_screen('settings')


class HostileWorkbook(WizardTestCase):
    """Sheet names, headings, cells and the file name from a workbook made to look like markup."""

    def test_texts_from_the_file_show_as_text(self):
        name = HOSTILE_TEXTS[0] + " {name}$&$'$`$1 \u202eevil \U0001F512.xlsx"
        path = self.environment.copy_fixture('wizard/hostile.xlsx', name)
        self.driver.execute('window.pwned = undefined;')
        self.start_linking(path)
        self.wait_for_map()
        self.assertEqual(self.texts('#app p')[1], 'File: ' + name)
        sheets = self.driver.execute(
            'return [...document.querySelectorAll("select")[0].options].map((o) => o.text);')
        self.assertEqual(sheets[0], HOSTILE_TEXTS[0])
        self.assertIn("{name}$&$'$`$1", sheets)
        headings = [row[1] for row in self.mapping()]
        self.assertEqual(headings[5:], HOSTILE_TEXTS)
        rows = self.driver.execute(PREVIEW_ROWS)
        self.assertEqual([r[1] for r in rows], HOSTILE_TEXTS)
        self.assertEqual([r[3] for r in rows], HOSTILE_TEXTS)
        self.assertIsNone(self.driver.execute(
            'return window.pwned === undefined ? null : window.pwned;'))
        for tag in ('img', 'script', 'b', 'textarea'):
            self.assertEqual(self.driver.execute(
                'return document.querySelectorAll("#app " + arguments[0]).length;', tag), 0, tag)
        self.screenshot('wizard-hostile-map')
        self.screenshot_at('wizard-hostile-preview', 'table.preview')


# ---- The page's own rules, against the stand-in -----------------------------------------------

def inspect(**changes):
    info = {'kind': {'kind': 'xlsx'}, 'needs_password': False, 'sheets': ['Logins', 'Other'],
            'protection': {'workbook_structure': False, 'protected_sheet_parts': 0,
                           'modify_password': False},
            'encrypted': False, 'file_name': 'book.xlsx'}
    info.update(changes)
    return info


def preview(**changes):
    value = {'sheet': 'Logins', 'header_row': 0, 'max_row': 4,
             'headers': [{'column': 0, 'letter': 'A', 'header': 'Site'},
                         {'column': 1, 'letter': 'B', 'header': ''},
                         {'column': 2, 'letter': 'C', 'header': 'Password'}],
             'mapping': {'sheet': 'Logins', 'header_row': 0, 'columns': [
                 {'column': 0, 'header': 'Site', 'field': 'website'},
                 {'column': 1, 'header': '', 'field': 'ignore'},
                 {'column': 2, 'header': 'Password', 'field': 'password'}]},
             'rows': [{'row': 2, 'title': 'a.example', 'website': 'a.example', 'username': '',
                       'password': '•' * 8, 'notes': ''}],
             'total': 1, 'mapping_error': None}
    value.update(changes)
    return value


class WizardRules(PageTestCase):
    answers = {'get_state': {'ok': state()}, 'pick_file': {'ok': '/files/book.xlsx'},
               'inspect_file': {'ok': inspect()}, 'preview_mapping': {'ok': preview()},
               'cancel_pending': {'ok': None}}

    def open_map(self, answers):
        self.set_answers(dict(self.answers, **answers))
        self.button('Choose my spreadsheet').click()
        self.button('Choose spreadsheet…').click()
        self.driver.wait_for('table.mapping')

    def header_rows(self):
        return self.driver.execute(
            'const s = document.querySelectorAll("select")[1];'
            'return [[...s.options].map((o) => o.text), s.selectedIndex];')

    def test_header_row_choices(self):
        for max_row, header_row, expected, selected in ((4, 0, 5, 0), (200, 3, 30, 3),
                                                        (200, 40, 30, -1)):
            with self.subTest(max_row=max_row, header_row=header_row):
                self.driver.execute('go({name: "home"});')
                self.open_map({'preview_mapping': {'ok': preview(max_row=max_row,
                                                                 header_row=header_row)}})
                options, index = self.header_rows()
                self.assertEqual(options, ['Row %d' % i for i in range(1, expected + 1)])
                self.assertEqual(index, selected)

    def test_first_load_and_a_field_change_send_what_the_page_holds(self):
        self.open_map({})
        self.assertEqual(self.calls('inspect_file')[-1]['args'], {'path': '/files/book.xlsx'})
        self.assertEqual(self.calls('preview_mapping')[-1]['args'],
                         {'sheet': 'Logins', 'headerRow': None, 'columns': None})
        self.assertEqual(self.texts('table.mapping td:nth-child(2)'), ['Site', '(empty)', 'Password'])
        self.driver.execute(
            'const s = document.querySelectorAll("table.mapping select")[1];'
            's.value = "title"; s.dispatchEvent(new Event("change"));')
        wait_until(lambda: len(self.calls('preview_mapping')) == 2, what='the second preview')
        self.assertEqual(self.calls('preview_mapping')[-1]['args'], {
            'sheet': 'Logins', 'headerRow': 0, 'columns': [
                {'column': 0, 'header': 'Site', 'field': 'website'},
                {'column': 1, 'header': '', 'field': 'title'},
                {'column': 2, 'header': 'Password', 'field': 'password'}]})

    def test_failed_load_keeps_the_step(self):
        self.open_map({})
        self.set_answers(dict(self.answers, preview_mapping={'error': 'Sheet gone.'}))
        self.driver.execute(
            'const s = document.querySelectorAll("select")[0];'
            's.value = "Other"; s.dispatchEvent(new Event("change"));')
        wait_until(lambda: self.texts('#app .error-text') == ['Sheet gone.'], what='the message')
        self.assertEqual(self.driver.execute('return document.querySelectorAll("select")[0].value;'),
                         'Logins')

    def test_protection_warning_and_empty_or_wrong_mapping(self):
        self.open_map({'inspect_file': {'ok': inspect(protection={
            'workbook_structure': False, 'protected_sheet_parts': 2, 'modify_password': False})},
            'preview_mapping': {'ok': preview(total=0)}})
        self.assertEqual(self.texts('#app .notice.warn')[0][:38],
                         'This workbook has editing protection (')
        self.assertTrue(self.driver.execute(
            'return document.querySelector("#app button.primary").disabled;'))
        self.screenshot('wizard-map-protected-empty')
        self.driver.execute('go({name: "home"});')
        self.open_map({'preview_mapping': {'ok': preview(
            mapping_error='Choose which column holds the password (or the username).')}})
        self.assertEqual(self.texts('#app .notice.error'),
                         ['Choose which column holds the password (or the username).'])
        self.assertTrue(self.driver.execute(
            'return document.querySelector("#app button.primary").disabled;'))

    def test_cancel_that_fails_keeps_the_wizard(self):
        self.set_answers(dict(self.answers, cancel_pending={'error': 'no'}))
        self.button('Choose my spreadsheet').click()
        self.button('Cancel').click()
        wait_until(lambda: self.calls('cancel_pending'), what='the call')
        self.assertEqual(self.screen(), 'excel-setup')


class ImportRules(PageTools, PageTestCase):
    """The import's line after Cancel, against the stand-in, whose log says what reached the
    program."""

    answers = dict(WizardRules.answers, get_state={'ok': UNLOCKED_VAULT},
                   import_review={'ok': []})

    def test_a_review_queued_behind_a_preview_is_never_sent_after_cancel(self):
        self.driver.execute('go({name: "import", step: "pick"});')
        self.button('Choose file…').click()
        self.driver.wait_for('table.mapping')
        self.hold('preview_mapping')
        self.driver.execute(
            'const s = document.querySelectorAll("table.mapping select")[1];'
            's.value = "title"; s.dispatchEvent(new Event("change"));')
        wait_until(lambda: self.held() == [['preview_mapping', True]], what='the held preview')
        self.button('Next: review').click()
        self.button('Cancel').click()
        self.wait_for_screen('settings')
        self.release(0)
        # The page's commands reach the program in order: one sent after the release is logged
        # after anything the release set off.
        self.invoke('test_marker')
        wizard = ('inspect_file', 'preview_mapping', 'import_review', 'cancel_pending',
                  'test_marker')
        self.assertEqual([c['name'] for c in self.calls() if c['name'] in wizard],
                         ['inspect_file', 'preview_mapping', 'preview_mapping', 'cancel_pending',
                          'test_marker'])
        self.assertEqual(self.screen(), 'settings')


if __name__ == '__main__':
    unittest.main()
