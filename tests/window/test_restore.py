"""Restoring a vault from a backup in the real program: the file picked in GTK's own dialog, the
backup's password, the danger confirmation, the replaced vault kept beside it; a backup whose
file name is hostile text."""

import os
import shutil
import subprocess
import unittest

from quillnest_window import find_windows, type_into_file_dialog, wait_until
from real_page import RealPageTestCase

BACKUP_PASSWORD = 'correct horse battery'
BACKUP_TITLES = ['Café “Zoë” 🔑', 'Only what is required']
WRONG_PASSWORD = 'That master password is not correct.'
HOSTILE_NAMES = [
    '<img src=x onerror=window.pwned=1>.quillnest',
    "{name}$&$'$`$1 backup.quillnest",
    'A\u202eevil.exe\u202c.quillnest',
    'Logins \U0001F512 caf\u00e9 "quoted" & \\ .quillnest',
]


class RestoreTestCase(RealPageTestCase):
    settings = {'mode': 'vault', 'onboarded': True, 'browser_step_done': True}

    def prepare_environment(self, environment):
        super().prepare_environment(environment)
        environment.install_golden_vault()
        self.backup = environment.copy_fixture('vault/foreign/array-records.quillnest',
                                               'Backup 2026-03-03.quillnest')

    def kept_copies(self):
        return sorted(n for n in os.listdir(self.environment.data_dir)
                      if n.startswith('vault') and n != 'vault.quillnest')

    def restore_from_password_step(self, path, password):
        self.assertEqual(self.texts('#app p.backup-path'), ['Backup: ' + path])
        field = self.driver.wait_for('#app input[type=password]')
        field.send_keys(password)
        self.button('Restore this backup').click()
        self.driver.wait_for('.modal')


class Restore(RestoreTestCase):
    def test_restore_through_the_file_dialog(self):
        with open(self.environment.data_path('vault.quillnest'), 'rb') as f:
            golden = f.read()
        self.button('Forgot your master password?').click()
        self.button('Restore a backup…').click()
        self.wait_for_screen('restore')
        self.assertEqual(self.texts('#app h1'), ['Restore from a backup'])
        self.assertEqual(self.active_element_text(), 'Choose backup file…')
        self.screenshots('restore-pick')

        # Cancelling the dialog leaves the step as it was, with no error.
        self.button('Choose backup file…').click()
        window = wait_until(lambda: find_windows('Choose an Quillnest backup'), timeout=15,
                            what='the dialog')[0]
        subprocess.run(['xdotool', 'windowactivate', '--sync', window], check=True, timeout=10)
        subprocess.run(['xdotool', 'key', 'Escape'], check=True, timeout=10)
        wait_until(lambda: not find_windows('Choose an Quillnest backup'),
                   what='the dialog closed')
        wait_until(lambda: self.driver.execute(
            'return !document.querySelector("#app button.primary").disabled;'),
            what='the button back')
        self.assertEqual((self.screen(), self.texts('#app .error-text')), ('restore', ['']))

        self.button('Choose backup file…').click()
        type_into_file_dialog('Choose an Quillnest backup', self.backup)
        wait_until(lambda: self.texts('#app p.backup-path') == ['Backup: ' + self.backup],
                   timeout=15, what='the password step')
        self.assertEqual(self.texts('#app label'), ['Master password for this backup'])
        self.screenshots('restore-password')

        # A wrong password: the confirmation first, then the message under the field.
        self.restore_from_password_step(self.backup, 'not it')
        self.assertEqual(self.texts('.modal h2'), ['Replace your vault with this backup?'])
        self.assertEqual(self.texts('.modal p'), [
            'Your vault will be replaced with the logins in the backup. Your current vault (if '
            'there is one) is first saved as a separate file next to it.',
            'After restoring, use the backup’s master password to unlock.'])
        self.assertEqual(self.texts('.modal button'), ['Cancel', 'Restore'])
        self.screenshots('dialog-restore-confirm')
        self.button('Restore').click()
        wait_until(lambda: self.texts('#app .error-text') == [WRONG_PASSWORD], timeout=20,
                   what='the wrong-password message')
        self.assertEqual(self.kept_copies(), [])

        field = self.driver.find('#app input[type=password]')
        field.clear()
        self.restore_from_password_step(self.backup, BACKUP_PASSWORD)
        self.button('Restore').click()
        self.wait_for_screen('main', timeout=30)
        kept = self.kept_copies()
        self.assertEqual(len(kept), 1, kept)
        kept_path = os.path.join(self.environment.data_dir, kept[0])
        wait_until(lambda: self.toast() == 'Backup restored. Your previous vault was kept at ' +
                   kept_path, what='the toast with the kept copy')
        with open(kept_path, 'rb') as f:
            self.assertEqual(f.read(), golden)
        self.wait_for_list(BACKUP_TITLES)
        self.screenshots('restore-done')

    def test_cancel_goes_back_where_it_came_from(self):
        self.button('Forgot your master password?').click()
        self.button('Restore a backup…').click()
        self.wait_for_screen('restore')
        self.button('Cancel').click()
        self.wait_for_screen('locked-vault')  # "settings" while locked is the lock screen


class FirstStartRestore(RealPageTestCase):
    def test_from_the_chooser_cancel_returns_to_it(self):
        self.button('Restore a vault from a backup file').click()
        self.wait_for_screen('restore')
        self.button('Cancel').click()
        self.wait_for_screen('chooser')


class HostileBackupNames(RestoreTestCase):
    def test_backup_file_names_show_as_text(self):
        folder = os.path.dirname(self.backup)
        for index, name in enumerate(HOSTILE_NAMES):
            with self.subTest(index=index):
                path = os.path.join(folder, name)
                shutil.copyfile(self.backup, path)
                self.driver.execute('window.pwned = undefined;'
                                    'go({name: "restore", step: "password", path: arguments[0]});',
                                    path)
                self.restore_from_password_step(path, BACKUP_PASSWORD)
                self.button('Restore').click()
                self.wait_for_screen('main', timeout=30)
                toast = wait_until(self.toast, what='the toast')
                self.assertTrue(toast.startswith('Backup restored. Your previous vault was kept '
                                                 'at ' + self.environment.data_dir), toast)
                self.assertIsNone(self.driver.execute(
                    'return window.pwned === undefined ? null : window.pwned;'))
                self.assertEqual(self.driver.execute(
                    'return document.querySelectorAll("#app img, #app script, #app b").length;'),
                    0)
                self.wait_for_list(BACKUP_TITLES)
        self.driver.execute('go({name: "restore", step: "password", path: arguments[0]});',
                            os.path.join(folder, HOSTILE_NAMES[1]))
        self.screenshots('restore-hostile-name')


if __name__ == '__main__':
    unittest.main()
