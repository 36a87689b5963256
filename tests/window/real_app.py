"""Helpers for page tests that drive the real program (quillnest-desktop-test): files in place
before the start, the golden vault unlocked through the lock screen, settings.json and the state
read back, toasts, the GTK file dialogs, and a second start on the same folders."""

import fcntl
import json
import os
import shutil
import tempfile
import time

from quillnest_window import (DESKTOP_TEST, TEST_DATA, PageTestCase, find_windows,
                              type_into_file_dialog, wait_until)
from test_commands import paste_into_dialog, type_into_save_dialog
from update_fixture import strip_into

WIZARD_DATA = os.path.join(TEST_DATA, 'wizard')


def wizard_file(name):
    return os.path.join(WIZARD_DATA, name)


def wizard_password():
    with open(wizard_file('logins-encrypted.password'), encoding='utf-8') as f:
        return f.read()


class RealAppTestCase(PageTestCase):
    program = property(lambda self: DESKTOP_TEST)
    settings = None        # settings.json written before the start, when set
    golden_vault = False   # the committed vault in the data folder; its password in self.master

    def prepare_environment(self, environment):
        if self.golden_vault:
            self.master = environment.install_golden_vault()
        if self.settings is not None:
            environment.write_settings(self.settings)

    def restart(self):
        """Ends the program and starts it again on the same folders, once the first one has let
        go of its single-instance lock (a second start would hand over to it and end)."""
        self.stop_program()
        wait_until(self._instance_lock_free, timeout=20, what='the first program to end')
        self.start_program()

    def screenshot_at(self, name, css):
        """A screenshot with the element at `css` scrolled to the top of the window (or the page
        scrolled to its end). Taken again when the view moved meanwhile: a web view that has just
        changed screens after a focus may put its scroll position back once, a moment later."""
        placed = ('const r = document.querySelector(arguments[0]).getBoundingClientRect();'
                  'const end = document.scrollingElement.scrollHeight;'
                  'return Math.abs(r.top) < 2 || Math.ceil(scrollY + innerHeight) >= end;')
        for _ in range(5):
            self.driver.execute('document.querySelector(arguments[0]).scrollIntoView();', css)
            path = self.screenshot(name)
            if self.driver.execute(placed, css):
                break
            time.sleep(0.2)
        return path

    def _lock_files(self):
        return [os.path.join(folder, name) for folder, _, names in os.walk(self.environment.runtime)
                for name in names if name.endswith('.lock')]

    def _instance_lock_free(self):
        for path in self._lock_files():
            with open(path, 'rb') as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    return False
                fcntl.flock(f, fcntl.LOCK_UN)
        return True

    def state(self):
        answer = self.invoke('get_state')
        self.assertIn('ok', answer)
        return answer['ok']

    def settings_json(self):
        with open(self.environment.data_path('settings.json'), encoding='utf-8') as f:
            return json.load(f)

    def unlock(self, password=None):
        self.wait_for_screen('locked-vault')
        self.driver.find('#app input[type=password]').send_keys(password or self.master)
        self.button('Unlock').click()
        wait_until(lambda: self.screen() not in ('locked-vault', None), timeout=20,
                   what='the vault to open')

    def wait_toast(self, text, timeout=15):
        wait_until(lambda: self.driver.execute(
            'const t = document.getElementById("toast");'
            'return !t.hidden && t.textContent === arguments[0];', text),
            timeout=timeout, what='the toast ' + repr(text))

    def choose_in_dialog(self, title, path):
        """Answers GTK's open dialog with `path` (pasted when xdotool cannot type it)."""
        if path.isascii():
            type_into_file_dialog(title, path)
        else:
            window = wait_until(lambda: self._dialogs(title), timeout=15, what=title)[0]
            paste_into_dialog(window, path, True)

    def save_in_dialog(self, title, path):
        window = wait_until(lambda: self._dialogs(title), timeout=15, what=title)[0]
        type_into_save_dialog(window, path)

    @staticmethod
    def _dialogs(title):
        return find_windows(title)

    def select(self, css, value, index=0):
        """Chooses an option of the index-th select at `css` by value, as a person's choice does:
        the value changes, then "change" fires."""
        self.driver.execute(
            'const s = document.querySelectorAll(arguments[0])[arguments[2]];'
            's.value = arguments[1]; s.dispatchEvent(new Event("change"));', css, value, index)


class CopiedProgramTestCase(RealAppTestCase):
    """The test program stripped into a temporary folder of its own (in `program_subfolder`
    below it), unlocked on the golden vault: for what depends on what lies beside the program."""
    golden_vault = True
    settings = {'mode': 'vault', 'onboarded': True, 'browser_step_done': True,
                'browser_integration': False}
    program_subfolder = ''
    program = property(lambda self: self.copy)

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix='quillnest-program-copy-')
        folder = os.path.join(cls.folder, cls.program_subfolder)
        os.makedirs(folder, exist_ok=True)
        cls.copy = os.path.join(folder, os.path.basename(DESKTOP_TEST))
        strip_into(DESKTOP_TEST, cls.copy)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)
