"""The settings screen: its cards by mode, the update texts, the browser card and the extension
buttons, a failed preference change (stand-in); preferences into settings.json, a backup through
GTK's save dialog and restored, and a change of master password (real program)."""

import os
import unittest

from quillnest_window import PageTestCase, wait_until
from real_app import RealAppTestCase
from test_page_shell import UNLOCKED_VAULT, excel_view, state

CARDS = 'return [...document.querySelectorAll("#app .card > h2")].map((e) => e.textContent);'
SELECTS = ('return [...document.querySelectorAll("#app select")].map((s) =>'
           ' [[...s.options].map((o) => o.text), s.value]);')

APPS = [{'id': 'chrome', 'name': 'Chrome', 'kind': 'chrome', 'found': True,
         'store_url': 'https://store.example/quillnest'},
        {'id': 'edge', 'name': 'Edge', 'kind': 'chrome', 'found': False, 'store_url': None},
        {'id': 'firefox', 'name': 'Firefox', 'kind': 'firefox', 'found': True, 'store_url': None}]
STATUSES = [{'browser': 'Chrome', 'detected': True, 'installed': True, 'location': '~/a'},
            {'browser': 'Chromium', 'detected': True, 'installed': False, 'location': '~/b'},
            {'browser': 'Firefox', 'detected': False, 'installed': False, 'location': '~/c'}]


class SettingsTestCase(PageTestCase):
    answers = {'get_state': {'ok': dict(UNLOCKED_VAULT, browser_integration=True)},
               'browser_status': {'ok': STATUSES}, 'browser_apps': {'ok': APPS},
               'set_preferences': {'ok': None}}

    def setUp(self):
        super().setUp()
        self.open_settings()

    def open_settings(self):
        self.driver.execute('go({name: "settings"});')
        self.wait_for_screen('settings')

    def reread(self, view):
        self.set_answers(dict(self.answers, get_state={'ok': view}))
        self.assertTrue(self.driver.execute_async(
            'const done = arguments[arguments.length - 1];'
            'refresh().then(() => done(true), (e) => done(String(e)));'))


class VaultSettings(SettingsTestCase):
    def test_cards_and_choices(self):
        self.assertEqual(self.driver.execute(CARDS), [
            'Locking and the clipboard', 'Backup and restore', 'Import from Excel or CSV',
            'Browser extensions', 'Updates', 'How Quillnest works'])
        self.assertEqual(self.driver.execute(SELECTS), [
            [['1 minute', '5 minutes', '15 minutes', '30 minutes', '1 hour', '4 hours'], '5'],
            [['15 seconds', '30 seconds', '60 seconds', '120 seconds'], '30']])
        self.assertEqual(self.texts('#app label')[:2], [
            'Lock Quillnest after this long without use',
            'Clear copied passwords from the clipboard after'])
        self.assertIn('Change master password', self.texts('#app button'))
        self.assertEqual(self.texts('#app > .page > p.small.muted'),
                         ['Quillnest 0.1.5 (preview build) · linux'])
        self.assertEqual(self.texts('#app .card:last-of-type p'),
                         ['You’re using an encrypted vault on this computer.'])
        wait_until(lambda: self.texts('.browser-list li'), what='the browser statuses')
        self.assertEqual(self.texts('.browser-list li'), [
            'Chrome: set up for the extension', 'Chromium: not set up',
            'Firefox: not found on this computer'])
        self.screenshot('settings-vault')
        for card, name in (('.browser-status', 'settings-vault-browser'),
                           ('.update-status', 'settings-vault-updates')):
            self.driver.execute('document.querySelector(arguments[0]).parentNode'
                                '.scrollIntoView();', card)
            self.screenshot(name)

    def test_preference_changes_send_one_key_each(self):
        self.select_value(0, '15')
        wait_until(lambda: self.texts('#toast') == ['Saved.'], what='Saved.')
        self.select_value(1, '120')
        wait_until(lambda: len(self.calls('set_preferences')) == 2, what='the second change')
        self.driver.execute('const b = [...document.querySelectorAll("#app input")].find((i) =>'
                            ' i.type === "checkbox"); b.click();')
        wait_until(lambda: len(self.calls('set_preferences')) == 3, what='the box')
        self.assertEqual([c['args'] for c in self.calls('set_preferences')],
                         [{'idle': 15}, {'clipboard': 120}, {'updates': False}])

    def select_value(self, index, value):
        self.driver.execute('const s = document.querySelectorAll("#app select")[arguments[0]];'
                            's.value = arguments[1]; s.dispatchEvent(new Event("change"));',
                            index, value)

    def test_a_failed_preference_change_shows_why_and_goes_back(self):
        self.set_answers(dict(self.answers, set_preferences={
            'error': 'Couldn’t save your settings: No space left on device (os error 28)'}))
        for index, value in ((0, '60'), (1, '15')):
            with self.subTest(index=index):
                self.select_value(index, value)
                wait_until(lambda: self.texts('#toast') == [
                    'Couldn’t save your settings: No space left on device (os error 28)'],
                    what='the message')
                wait_until(lambda: [v for _, v in self.driver.execute(SELECTS)] == ['5', '30'],
                           what='the stored values back')
                self.driver.execute('document.getElementById("toast").textContent = "";')
        self.driver.execute('const b = [...document.querySelectorAll("#app input")].find((i) =>'
                            ' i.type === "checkbox"); b.click();')
        wait_until(lambda: self.texts('#toast')[0].startswith('Couldn’t save'), what='the box')
        wait_until(lambda: self.driver.execute(
            'return [...document.querySelectorAll("#app input")].find((i) =>'
            ' i.type === "checkbox").checked;'), what='the box ticked again')

    def test_browser_card_buttons(self):
        self.set_answers(dict(self.answers, browser_install={'ok': STATUSES},
                              browser_remove={'ok': None}))
        # The card's buttons follow the browser_status answer.
        self.button('Repair browser connection')
        self.button('Turn off browser filling').click()
        wait_until(lambda: self.texts('#toast') == ['Browser filling is off.'], what='off')
        self.reread(dict(UNLOCKED_VAULT, browser_integration=False))
        self.set_answers(dict(self.answers, browser_install={'ok': STATUSES},
                              get_state={'ok': dict(UNLOCKED_VAULT, browser_integration=False)}))
        wait_until(lambda: self.texts('.browser-list li'), what='the statuses again')
        self.assertNotIn('Turn off browser filling', self.texts('#app button'))
        self.button('Turn on browser filling').click()
        wait_until(lambda: self.texts('#toast') == [
            'Browser connection set up. Restart your browser if the extension still says '
            'Quillnest isn’t installed.'], what='on')
        self.assertEqual(len(self.calls('browser_install')), 1)
        self.assertEqual(self.calls('browser_remove')[0]['args'], {})

    def test_browser_statuses_empty_or_failed(self):
        self.set_answers(dict(self.answers, browser_status={'ok': []}))
        self.open_settings()
        wait_until(lambda: self.texts('.browser-status p') == ['Not supported on this system.'],
                   what='no targets')
        self.set_answers(dict(self.answers, browser_status={'error': 'broken'}))
        self.open_settings()
        self.assertEqual(self.texts('.browser-status p'), ['Checking…'])
        self.assertNotIn('broken', self.texts('#toast'))

    def test_extension_buttons(self):
        wait_until(lambda: 'Add to Chrome' in self.texts('#app button'), what='the apps')
        self.assertEqual(self.driver.execute(
            'return [...document.querySelectorAll(".extension-buttons button")].map((b) =>'
            ' [b.textContent, b.disabled, b.className]);'),
            [['Add to Chrome', False, 'primary'], ['Add to Firefox', True, '']])
        self.assertEqual(self.texts('.extension-buttons .small.muted'),
                         ['Not in Firefox’s add-on store yet.'])
        self.set_answers(dict(self.answers, browser_open_store={'ok': None}))
        self.button('Add to Chrome').click()
        wait_until(lambda: self.texts('#toast') == [
            'Opened the extension’s store page in Chrome.'], what='the toast')
        self.assertEqual(self.calls('browser_open_store')[0]['args'], {'browser': 'chrome'})
        self.open_settings()
        self.assertEqual(len(self.calls('browser_apps')), 1)  # asked once per page life


class UpdateTexts(SettingsTestCase):
    def test_the_five_statuses(self):
        cases = [
            ({'state': 'unknown'}, 'This is Quillnest 0.1.5.', False),
            ({'state': 'checking'}, 'This is Quillnest 0.1.5. Checking for updates…', False),
            ({'state': 'available', 'version': '0.2.0', 'notes': 'Faster <b>search</b>.'},
             'This is Quillnest 0.1.5. Version 0.2.0 is available. Quillnest will close and '
             'open again, and you’ll unlock it with your master password.', True),
            ({'state': 'installing', 'version': '0.2.0'},
             'This is Quillnest 0.1.5. Installing version 0.2.0…', False),
            ({'state': 'failed', 'version': '0.2.0', 'message': 'The download failed.'},
             'This is Quillnest 0.1.5. The download failed.', True),
        ]
        for update, text, install in cases:
            with self.subTest(state=update['state']):
                self.reread(dict(UNLOCKED_VAULT, update=update))
                self.assertEqual(self.texts('.update-status'), [text])
                self.assertEqual('Install and restart' in self.texts('#app button'), install)
                self.driver.execute(
                    'document.querySelector(".update-status").parentNode.scrollIntoView();')
                self.screenshot('settings-update-' + update['state'])
        self.reread(dict(UNLOCKED_VAULT, update={'state': 'available', 'version': '0.2.0',
                                                 'notes': 'Faster <b>search</b>.'}))
        self.assertEqual(self.texts('.update-notes'), ['Faster <b>search</b>.'])
        self.reread(dict(UNLOCKED_VAULT, update={'state': 'up_to_date',
                                                 'checked_at': '2026-03-01T09:05:00Z'}))
        self.assertRegex(self.texts('.update-status')[0],
                         r'^This is Quillnest 0\.1\.5\. It’s up to date \(checked at .+\)\.$')

    def test_check_now(self):
        for answer, toast in (('0.2.0', 'Quillnest 0.2.0 is available.'),
                              (None, 'Quillnest is up to date.')):
            with self.subTest(answer=answer):
                self.set_answers(dict(self.answers, check_for_update={'ok': answer}))
                self.button('Check now').click()
                wait_until(lambda: self.texts('#toast') == [toast], what=toast)


class PlainWorkbookSettings(SettingsTestCase):
    answers = dict(SettingsTestCase.answers, get_state={'ok': state(
        mode='excel', lock='unlocked', browser_step_done=True,
        excel=excel_view(encrypted=False, file_name='pass{name}$&.xlsx'))})

    def test_no_lock_backup_import_or_password(self):
        self.assertEqual(self.driver.execute(CARDS), [
            'Locking and the clipboard', 'Browser extensions', 'Updates', 'How Quillnest works'])
        self.assertEqual(self.texts('#app .card p')[0],
                         'A plain spreadsheet can’t be locked, because the file itself isn’t '
                         'encrypted.')
        self.assertEqual(len(self.driver.execute(SELECTS)), 1)
        self.assertNotIn('Change master password', self.texts('#app button'))
        self.assertIn('You’re using your spreadsheet “pass{name}$&.xlsx”. Quillnest only reads '
                      'it.', self.texts('#app .card p'))
        self.screenshot('settings-plain-workbook')

    def test_encrypted_workbook_can_lock(self):
        self.reread(state(mode='excel', lock='unlocked', browser_step_done=True,
                          excel=excel_view(encrypted=True)))
        self.assertEqual(len(self.driver.execute(SELECTS)), 2)


class RealSettings(RealAppTestCase):
    golden_vault = True
    settings = {'mode': 'vault', 'onboarded': True, 'browser_step_done': True}

    def setUp(self):
        super().setUp()
        self.unlock()
        self.driver.execute('go({name: "settings"});')
        self.wait_for_screen('settings')

    def test_preferences_reach_the_state_and_the_file(self):
        for index, value, key, expected in ((0, '15', 'idle_lock_minutes', 15),
                                            (1, '60', 'clipboard_clear_seconds', 60)):
            self.select(('#app select'), value, index)
            self.wait_toast('Saved.')
            self.assertEqual(self.state()[key], expected)
            self.assertEqual(self.settings_json()[key], expected)
            self.driver.execute('document.getElementById("toast").hidden = true;')
        self.driver.execute('[...document.querySelectorAll("#app input")].find((i) =>'
                            ' i.type === "checkbox").click();')
        self.wait_toast('Saved.')
        self.assertFalse(self.state()['auto_update_check'])
        self.assertFalse(self.settings_json()['auto_update_check'])
        self.assertEqual(self.driver.execute(SELECTS)[0][1], '15')  # redrawn from the state

    def test_backup_through_the_save_dialog_then_restore_it(self):
        folder = os.path.join(self.environment.root, 'files')
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, 'My backup.quillnest')
        self.button('Make a backup…').click()
        self.save_in_dialog('Save an encrypted backup', path)
        self.wait_toast('Encrypted backup saved.', timeout=30)
        self.assertTrue(os.path.getsize(path) > 0)
        self.assertEqual(self.invoke('save_entry', {'entry': {
            'id': None, 'title': 'After the backup', 'websites': [], 'username': '',
            'password': '', 'notes': ''}}).keys(), {'ok'})
        self.assertEqual(self.state()['entry_count'], 4)
        answer = self.invoke('restore_vault', {'path': path, 'password': self.master})
        self.assertIn('ok', answer)
        self.assertTrue(os.path.exists(answer['ok']))  # the vault before the restore, kept
        view = self.state()
        self.assertEqual((view['lock'], view['entry_count']), ('unlocked', 3))

    def test_change_master_password_then_unlock_with_it(self):
        self.button('Change master password').click()
        self.driver.wait_for('.modal')
        self.assertEqual(self.texts('.modal h2'), ['Change master password'])
        labels = self.texts('.modal label')
        self.assertEqual([labels[0]] + labels[-2:], [
            'Current master password', 'New master password', 'Type the new one again'])
        inputs = self.driver.find_all('.modal input[type=password], .modal input[type=text]')
        self.assertEqual([i.attr('autocomplete') for i in inputs],
                         ['current-password', 'new-password', 'new-password'])
        # The new ones shown from the start, each in the line under its password input.
        self.assertEqual([i.attr('type') for i in inputs], ['password'] * 3)
        self.assertEqual(self.driver.execute(
            'return [...document.querySelectorAll(".modal .pw-shown")].map((s) => s.hidden);'),
            [True, False, False])

        # The passcode assistant fills the new box only and rates it.
        self.button('Need help generating your password?').click()
        wait_until(lambda: inputs[1].prop('value'), timeout=15, what='a passcode')
        self.assertEqual(inputs[2].prop('value'), '')
        self.assertEqual(self.driver.execute(
            'return document.querySelector(".modal .notice.ok").hidden;'), False)
        wait_until(lambda: self.texts('.modal .strength-text') != ['Use at least 10 characters.'],
                   timeout=15, what='the rating')
        self.screenshot('dialog-change-master-password')

        inputs[0].send_keys(self.master)
        inputs[1].clear()
        inputs[1].send_keys('new master pw 4 tests')
        inputs[2].send_keys('not the same')
        self.button('Change password').click()
        wait_until(lambda: self.texts('.modal .error-text') == ['The new passwords don’t match.'],
                   what='the refusal')
        inputs[0].clear()
        inputs[0].send_keys('wrong current')
        inputs[2].clear()
        inputs[2].send_keys('new master pw 4 tests')
        self.button('Change password').click()
        wait_until(lambda: self.texts('.modal .error-text') not in ([''], []), timeout=30,
                   what='the wrong current password')
        self.assertEqual(inputs[1].prop('value'), 'new master pw 4 tests')
        self.screenshot('dialog-change-master-password-refused')
        inputs[0].clear()
        inputs[0].send_keys(self.master)
        self.button('Change password').click()
        self.wait_toast('Master password changed. Older backups still use the password they were '
                        'made with.', timeout=30)
        self.assertIsNone(self.driver.find('.modal'))
        self.across_lock(lambda: self.invoke('lock'))
        self.unlock('new master pw 4 tests')
        self.assertEqual(self.state()['lock'], 'unlocked')


if __name__ == '__main__':
    unittest.main()
