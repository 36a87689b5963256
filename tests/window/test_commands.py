"""The command layer in the real program: the file dialogs through GTK's own chooser, typed into
with xdotool, answering the page's calls."""

import os
import subprocess
import time

from quillnest_window import (DESKTOP_TEST, PageTestCase, scaled, settle, type_into_file_dialog,
                              wait_until)

UNUSABLE_NAME = "That file's name can't be used: it isn't valid text."


def dialog_windows(title):
    return subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^%s$' % title],
                          capture_output=True, text=True, timeout=scaled(30)).stdout.split()


def active_window():
    return subprocess.run(['xdotool', 'getactivewindow'], capture_output=True, text=True,
                          timeout=scaled(30)).stdout.strip()


def key(*names):
    subprocess.run(['xdotool', 'key', '--clearmodifiers', *names], check=True, timeout=scaled(30))


def type_into_save_dialog(window, text):
    """Replaces the whole name in a save dialog (GTK selects only the suggested name's stem)."""
    subprocess.run(['xdotool', 'windowactivate', '--sync', window], check=True,
                   timeout=scaled(30))
    key('ctrl+a')
    subprocess.run(['xdotool', 'type', '--delay', '20', text], check=True, timeout=scaled(120))
    settle()  # as for the location entry: Return needs the text to have settled
    key('Return')


class CommandTestCase(PageTestCase):
    program = property(lambda self: DESKTOP_TEST)

    def start_call(self, name, args=None):
        """Starts a command through the page's bridge; `answer` waits for how it ended."""
        key_ = '%s-%f' % (name, time.monotonic())
        self.driver.execute(
            'const [name, args, key] = arguments;'
            'window.__answers = window.__answers || {};'
            'window.__QUILLNEST__.core.invoke(name, args).then('
            '  (v) => { window.__answers[key] = {ok: v}; },'
            '  (e) => { window.__answers[key] = {error: e.message}; });'
            'return true;', name, args if args is not None else {}, key_)
        return key_

    def answer(self, key_, timeout=20):
        return wait_until(lambda: self.driver.execute(
            'return (window.__answers || {})[arguments[0]] || null;', key_),
            timeout=timeout, what='the answer of ' + key_)

    def wait_for_dialog(self, title):
        return wait_until(lambda: dialog_windows(title), timeout=15, what=title)[0]

    def files_folder(self):
        folder = os.path.join(self.environment.root, 'files')
        os.makedirs(folder, exist_ok=True)
        return folder


class FileDialogs(CommandTestCase):
    def test_pick_file_answers_the_typed_path(self):
        path = os.path.join(self.files_folder(), 'Logins "2026".XLSX')
        with open(path, 'wb') as f:
            f.write(b'not a workbook')
        call = self.start_call('pick_file', {'purpose': 'excel'})
        type_into_file_dialog('Choose your password spreadsheet', path)
        self.assertEqual(self.answer(call), {'ok': path})

    def test_each_purpose_opens_its_dialog_and_escape_answers_null(self):
        for purpose, title in (('excel', 'Choose your password spreadsheet'),
                               ('import', 'Choose a spreadsheet to import'),
                               ('backup', 'Choose an Quillnest backup')):
            call = self.start_call('pick_file', {'purpose': purpose})
            window = self.wait_for_dialog(title)
            subprocess.run(['xdotool', 'windowactivate', '--sync', window], check=True,
                           timeout=scaled(30))
            key('Escape')
            self.assertEqual(self.answer(call), {'ok': None}, purpose)
            wait_until(lambda: not dialog_windows(title), what='the dialog to close')

    def test_unknown_purpose_shows_no_dialog(self):
        self.assertEqual(self.invoke('pick_file', {'purpose': 'Excel'}), {'ok': None})

    def test_backup_destination_suggests_todays_name(self):
        call = self.start_call('pick_backup_destination')
        window = self.wait_for_dialog('Save an encrypted backup')
        subprocess.run(['xdotool', 'windowactivate', '--sync', window], check=True,
                       timeout=scaled(30))
        settle()
        key('Return')
        answer = self.answer(call)
        self.assertEqual(os.path.basename(answer.get('ok') or ''),
                         time.strftime('Quillnest Backup %Y-%m-%d.quillnest'), answer)

    def test_backup_destination_answers_a_new_path_and_writes_nothing(self):
        path = os.path.join(self.files_folder(), 'My backup.quillnest')
        call = self.start_call('pick_backup_destination')
        type_into_save_dialog(self.wait_for_dialog('Save an encrypted backup'), path)
        self.assertEqual(self.answer(call), {'ok': path})
        self.assertFalse(os.path.exists(path))

    def test_saving_over_a_file_asks_first(self):
        path = os.path.join(self.files_folder(), 'old.quillnest')
        with open(path, 'wb') as f:
            f.write(b'an older backup')
        title = 'Save an encrypted backup'

        # Declined: the chooser stays open, and Escape then answers null.
        call = self.start_call('pick_backup_destination')
        chooser = self.wait_for_dialog(title)
        type_into_save_dialog(chooser, path)
        confirmation = wait_until(lambda: (lambda w: w if w and w != chooser else None)(
            active_window()), what='the question before replacing')
        key('Escape')
        wait_until(lambda: active_window() != confirmation, what='the question to close')
        time.sleep(0.5)
        self.assertEqual(dialog_windows(title), [chooser])
        self.assertFalse(self.driver.execute(
            'return !!(window.__answers || {})[arguments[0]];', call))
        subprocess.run(['xdotool', 'windowactivate', '--sync', chooser], check=True,
                       timeout=scaled(30))
        key('Escape')
        self.assertEqual(self.answer(call), {'ok': None})

        # Accepted: the path is answered; the file itself is untouched here.
        call = self.start_call('pick_backup_destination')
        chooser = self.wait_for_dialog(title)
        type_into_save_dialog(chooser, path)
        wait_until(lambda: (lambda w: w if w and w != chooser else None)(active_window()),
                   what='the question before replacing')
        key('Return')
        self.assertEqual(self.answer(call), {'ok': path})
        with open(path, 'rb') as f:
            self.assertEqual(f.read(), b'an older backup')


def paste_into_dialog(window, text, location):
    """Puts text into the chooser's location entry (or, for a save dialog, its name entry) by
    pasting it: xdotool types characters beyond ASCII by remapping a key, which drops some."""
    owner = subprocess.Popen(['xclip', '-selection', 'clipboard', '-quiet', '-i'],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        owner.stdin.write(text.encode('utf-8'))
        owner.stdin.close()
        wait_until(lambda: subprocess.run(
            ['timeout', str(int(scaled(10))), 'xclip', '-selection', 'clipboard', '-o'],
            capture_output=True, timeout=scaled(30)).stdout == text.encode('utf-8'),
            what='the text on the clipboard')
        subprocess.run(['xdotool', 'windowactivate', '--sync', window], check=True,
                       timeout=scaled(30))
        key('ctrl+l' if location else 'ctrl+a')
        key('ctrl+v')
        settle()
        key('Return')
    finally:
        owner.kill()
        owner.wait()


class NamesThatAreNotText(CommandTestCase):
    """A file system whose names are Latin-1: GLib is told so, and a name typed as é names the
    byte 0xE9 on disk, which is not UTF-8."""

    def setUp(self):
        os.environ['G_FILENAME_ENCODING'] = 'ISO-8859-1'
        self.addCleanup(os.environ.pop, 'G_FILENAME_ENCODING', None)
        super().setUp()

    def test_a_path_that_is_not_utf8_is_refused(self):
        folder = os.path.join(os.fsencode(self.files_folder()), b'd\xe9j\xe0')
        os.makedirs(folder)
        with open(os.path.join(folder, b'Logins.xlsx'), 'wb') as f:
            f.write(b'not a workbook')
        typed = os.path.join(self.files_folder(), 'd\u00e9j\u00e0', 'Logins.xlsx')
        call = self.start_call('pick_file', {'purpose': 'import'})
        paste_into_dialog(self.wait_for_dialog('Choose a spreadsheet to import'), typed, True)
        self.assertEqual(self.answer(call), {'error': UNUSABLE_NAME})

        call = self.start_call('pick_backup_destination')
        paste_into_dialog(self.wait_for_dialog('Save an encrypted backup'),
                          os.path.join(self.files_folder(), 'd\u00e9j\u00e0', 'new.quillnest'),
                          False)
        self.assertEqual(self.answer(call), {'error': UNUSABLE_NAME})
        self.assertEqual(os.listdir(folder), [b'Logins.xlsx'])
