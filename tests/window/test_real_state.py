"""The real program with its real state: start-up clean-up, unlock and lock of the golden vault,
an encrypted workbook, a missing one, the idle lock reaching the page, closing the window, and a
data folder that cannot be made."""

import json
import os
import subprocess
import time
import unittest

from quillnest_window import find_windows, wait_until, web_processes_of
from real_page import RealPageTestCase

WRONG_PASSWORD = 'That master password is not correct.'
NOT_SEALED = 'Quillnest refused a request from its page that was not sealed.'
NOT_OPENED = 'Quillnest refused a request from its page that could not be opened.'
VAULT_SETTINGS = {'mode': 'vault', 'onboarded': True, 'browser_step_done': True}
STALE = ['.vault.quillnest.tmp-0123456789abcdef', '.settings.json.tmp-fedcba9876543210']


class GoldenVault(RealPageTestCase):
    settings = VAULT_SETTINGS

    def prepare_environment(self, environment):
        super().prepare_environment(environment)
        self.password = environment.install_golden_vault()
        for name in STALE:
            with open(environment.data_path(name), 'wb') as f:
                f.write(b'left by an interrupted write')
        self.report = os.path.join(environment.root, 'exit-report.json')
        environment.env['QUILLNEST_TEST_EXIT_REPORT'] = self.report

    def unlock(self, password):
        field = self.driver.wait_for('#app input[type=password]')
        field.send_keys(password + '\ue007')

    def test_unlock_wrong_and_right_then_lock(self):
        self.assertEqual(self.screen(), 'locked-vault')
        remaining = [n for n in STALE if os.path.exists(self.environment.data_path(n))]
        self.assertEqual(remaining, [], 'stale temporary files are removed at start')
        self.assertTrue(os.path.exists(self.environment.data_path('vault.quillnest')))

        self.unlock('not the password')
        wait_until(lambda: self.texts('#app .error-text') == [WRONG_PASSWORD],
                   timeout=20, what='the wrong-password message')
        self.assertEqual(self.driver.find('#app input[type=password]').prop('value'),
                         'not the password')
        self.screenshots('real-locked-vault-wrong-password')

        self.driver.find('#app input[type=password]').clear()
        self.unlock(self.password)
        self.wait_for_screen('main', timeout=20)
        self.wait_for_list(['192.168.1.1', 'Bank', 'Zoë’s “mail” 📮'])
        self.assertEqual(self.texts('.statusline'), [
            '3 logins in your encrypted vault. It locks after 15 minutes without use.'])

        self.across_lock(self.button('Lock').click)
        self.assertNotIn('Back', self.texts('#app button'), 'no Back link after a lock')
        self.assertEqual(self.invoke('list_entries', {'query': ''}),
                         {'error': 'Quillnest is locked.', 'isError': True})

    def test_every_lock_ends_the_page_process_and_a_fresh_page_shows_the_lock_screen(self):
        # More locks than the five reloads a minute a crashing page gets: a process ended on
        # purpose is no crash.
        for turn in range(6):
            with self.subTest(turn=turn):
                self.unlock(self.password)
                self.wait_for_screen('main', timeout=20)
                before = web_processes_of(self.process.pid)
                self.assertEqual(len(before), 1)
                self.across_lock(self.button('Lock').click)
                self.assertEqual(self.driver.execute(
                    'return document.activeElement === document.querySelector('
                    '"#app input[type=password]");'), True, 'the focus in the password field')
                now = web_processes_of(self.process.pid)
                self.assertEqual(len(now), 1)
                self.assertNotIn(before[0], now, 'the page runs in a new process')
                if turn == 0:
                    self.screenshots('real-locked-vault-after-a-lock')

    def test_messages_that_are_not_sealed_run_nothing(self):
        self.unlock(self.password)
        self.wait_for_screen('main', timeout=20)
        post = ('const done = arguments[arguments.length - 1];'
                'window.webkit.messageHandlers.quillnest.postMessage(arguments[0])'
                '.then((v) => done({ok: v}), (e) => done({error: e.message}));')
        rows = [
            ({'cmd': 'lock', 'args': '{}'}, NOT_SEALED),
            ({'cmd': 'lock', 'n': 1, 'args': '{}'}, NOT_SEALED),
            ({'cmd': 'lock', 'n': 10 ** 6, 'sealed': 'AAAAAAAAAAAAAAAAAAAAAA=='}, NOT_OPENED),
            ({'cmd': 'lock', 'n': 0.5, 'sealed': 'AAAAAAAAAAAAAAAAAAAAAA=='}, NOT_SEALED),
        ]
        for message, refusal in rows:
            with self.subTest(message=message):
                self.assertEqual(self.driver.execute_async(post, message), {'error': refusal})
        # Nothing ran: still unlocked, on the same page, whose own calls still work.
        self.assertEqual(self.invoke('get_state')['ok']['lock'], 'unlocked')
        self.assertEqual(self.screen(), 'main')

    def test_closing_the_window_locks_the_state(self):
        self.unlock(self.password)
        self.wait_for_screen('main', timeout=20)
        asked = [0.0]

        def closed():
            if os.path.exists(self.report) and os.path.getsize(self.report) > 0:
                return True
            if time.monotonic() - asked[0] > 3.0:
                # The window manager's close key on every window of that name (an earlier
                # test's program may still be closing), asked again until the program is gone.
                for window in find_windows():
                    subprocess.run(['xdotool', 'windowactivate', '--sync', window], timeout=10)
                    subprocess.run(['xdotool', 'key', '--clearmodifiers', 'alt+F4'], timeout=10)
                asked[0] = time.monotonic()
            return False

        wait_until(closed, timeout=30, what='the exit report')
        with open(self.report, encoding='utf-8') as f:
            state = json.loads(f.read())
        self.assertEqual((state['mode'], state['lock'], state['entry_count']),
                         ('vault', 'locked', 0))


class IdleLock(RealPageTestCase):
    settings = dict(VAULT_SETTINGS, idle_lock_minutes=1)

    def prepare_environment(self, environment):
        super().prepare_environment(environment)
        self.password = environment.install_golden_vault()

    def test_an_idle_tick_locks_and_the_page_follows_the_event(self):
        self.driver.wait_for('#app input[type=password]').send_keys(self.password + '\ue007')
        self.wait_for_screen('main', timeout=20)
        self.assertEqual(self.texts('.statusline'), [
            '3 logins in your encrypted vault. It locks after 1 minutes without use.'])
        self.select('Bank')
        self.button('Edit').click()
        self.driver.wait_for('.modal input[type=password]')

        # Half the idle time: nothing happens, the dialog stays.
        self.assertEqual(self.invoke('test_idle_tick', {'ahead': 30}), {'ok': False})
        self.assertEqual(self.screen(), 'main')
        self.assertIsNotNone(self.driver.find('.modal'))

        # Past it: the ticker locks, and the page's process ends with the dialog and the
        # password in it; the page loads afresh on the lock screen.
        self.across_lock(lambda: self.invoke('test_idle_tick', {'ahead': 61}))
        self.assertIsNone(self.driver.find('.modal'))
        self.assertFalse(self.driver.execute(
            'return [...document.querySelectorAll("input")].some((i) => i.value ==='
            ' "c0rrect-h0rse");'))


def encrypted_workbook_settings(path, encrypted=True):
    return {'mode': 'excel', 'onboarded': True, 'browser_step_done': True, 'excel': {
        'path': path,
        'mapping': {'sheet': 'Sheet1', 'header_row': 0, 'columns': [
            {'column': 0, 'header': 'lorem', 'field': 'title'},
            {'column': 1, 'header': 'ipsum', 'field': 'username'}]},
        'encrypted': encrypted}}


class EncryptedWorkbook(RealPageTestCase):
    def prepare_environment(self, environment):
        path = environment.copy_fixture('offcrypto/generated/agile-sha1-aes128.xlsx',
                                        'Family logins.xlsx')
        environment.write_settings(encrypted_workbook_settings(path))

    def test_locked_workbook_opens_with_its_password_and_locks_again(self):
        self.assertEqual(self.screen(), 'locked-excel')
        self.assertEqual(self.texts('#app p'), [
            'Type the password you use to open “Family logins.xlsx” in Excel. Quillnest doesn’t '
            'save it.'])
        self.screenshots('real-locked-workbook')
        field = self.driver.find('#app input[type=password]')
        field.send_keys('wrong password\ue007')
        wait_until(lambda: self.texts('#app .error-text') not in ([], ['']), timeout=20,
                   what='the wrong-password message')
        self.assertEqual(self.screen(), 'locked-excel')

        field.clear()
        field.send_keys('Fixture-pässword\ue007')
        self.wait_for_screen('main', timeout=30)
        self.assertEqual(self.texts('.topbar .badge'), ['Excel: Family logins.xlsx'])
        wait_until(lambda: self.texts('.list li') == ['No logins were found in the spreadsheet.'],
                   what='the empty workbook text')
        self.assertEqual(self.texts('.topbar button'),
                         ['Refresh', 'Password generator', 'Settings', 'Lock'])
        self.across_lock(self.button('Lock').click, 'locked-excel')


class MissingWorkbook(RealPageTestCase):
    def prepare_environment(self, environment):
        self.path = os.path.join(environment.root, 'gone', 'passwords.xlsx')
        environment.write_settings(encrypted_workbook_settings(self.path, encrypted=False))

    def test_error_screen_names_the_missing_file(self):
        self.assertEqual(self.screen(), 'excel-error')
        self.assertEqual(self.texts('#app p.muted'), ['Looking for: ' + self.path])
        message = self.texts('#app .notice.error')
        self.assertEqual(len(message), 1)
        self.assertTrue(message[0], 'the reader’s message is shown')
        self.screenshots('real-workbook-missing')
        self.button('Try again').click()
        wait_until(lambda: self.texts('#app .error-text') == message, timeout=20,
                   what='the same message in the error line')


class DataFolderCannotBeMade(RealPageTestCase):
    def prepare_environment(self, environment):
        blocker = os.path.join(environment.root, 'not-a-folder')
        with open(blocker, 'wb') as f:
            f.write(b'a file where the data folder would go')
        environment.env['QUILLNEST_DATA_DIR'] = os.path.join(blocker, 'Quillnest')

    def test_the_window_opens_on_the_chooser(self):
        self.assertEqual(self.screen(), 'chooser')
        self.assertEqual(self.texts('#app .choice h2'),
                         ['Use my Excel spreadsheet', 'Create an encrypted vault'])


if __name__ == '__main__':
    unittest.main()
