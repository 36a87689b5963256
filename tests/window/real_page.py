"""Helpers for the page tests that drive the real program (quillnest-desktop-test) with its real
state: a vault made or copied into the test's data folder, logins added through the page's own
bridge, screenshots at the window's size and at its minimum size, the recording default browser.
"""

import os
import subprocess
import time

from quillnest_window import (DESKTOP_TEST, ELEMENT_KEY, Element, PageTestCase, find_windows,
                              wait_until)

SIZES = ((1120, 800), (820, 620))


class BothSizes:
    """Screenshots at the window's size and at its minimum size, for page test cases."""

    def resize(self, width, height):
        """Sizes the window's inside; asked again while the page has not followed."""
        asked = [0.0]

        def done():
            if time.monotonic() - asked[0] > 1.0:
                # Every window of that name: an earlier test's program may still be closing.
                for window in find_windows():
                    subprocess.run(['xdotool', 'windowsize', window, str(width), str(height)],
                                   timeout=10)
                asked[0] = time.monotonic()
            return self.driver.execute('return [innerWidth, innerHeight];') == [width, height]

        wait_until(done, timeout=15, what='the page at %dx%d' % (width, height))

    def screenshots(self, name):
        """<name>-1120x800.png and <name>-820x620.png; the window ends at its first size."""
        paths = []
        try:
            for width, height in SIZES:
                self.resize(width, height)
                paths.append(self.screenshot('%s-%dx%d' % (name, width, height)))
        finally:
            self.resize(*SIZES[0])
        return paths


class RealPageTestCase(BothSizes, PageTestCase):
    program = property(lambda self: DESKTOP_TEST)
    settings = None  # settings.json written before the start, when given

    def prepare_environment(self, environment):
        if self.settings is not None:
            environment.write_settings(self.settings)

    # ---- The page --------------------------------------------------------------------------

    def run_page(self, script, *args):
        """Runs an async function body in the page; gives what it returns (or its error text)."""
        return self.driver.execute_async(
            'const done = arguments[arguments.length - 1];'
            '(async (...a) => {' + script + '})(...[...arguments].slice(0, -1))'
            '.then((v) => done(v === undefined ? null : v), (e) => done({error: String(e)}));',
            *args)

    def ok(self, name, args=None):
        answer = self.invoke(name, args)
        self.assertIn('ok', answer, '%s answered %r' % (name, answer))
        return answer['ok']

    def reread(self):
        self.run_page('await refresh();')

    def toast(self):
        return self.driver.execute(
            'const t = document.getElementById("toast"); return t.hidden ? null : t.textContent;')

    def wait_for_toast(self, text, timeout=10):
        wait_until(lambda: self.toast() == text, timeout=timeout, what='the toast ' + text)

    def list_titles(self):
        return self.texts('.list button[data-id] .t')

    def wait_for_list(self, titles, timeout=10):
        wait_until(lambda: self.list_titles() == titles, timeout=timeout,
                   what='the list %r' % (titles,))

    def select(self, title):
        """Clicks the list row with this title and waits for its details."""
        row = wait_until(lambda: self.driver.execute(
            'return [...document.querySelectorAll(".list button[data-id]")]'
            '.find((b) => b.querySelector(".t").textContent === arguments[0]) || null;', title),
            what='the row ' + title[:40])
        Element(self.driver, row[ELEMENT_KEY]).click()
        wait_until(lambda: self.texts('.detail h1') == [title], what='the details of ' + title[:40])

    def add_login(self, title, websites=(), username='', password='', notes=''):
        return self.ok('save_entry', {'entry': {
            'id': None, 'title': title, 'websites': list(websites), 'username': username,
            'password': password, 'notes': notes}})

    def finish_setup(self):
        """Skips the browser step, which is another screen's business, and reads the state."""
        self.ok('finish_browser_step')
        self.run_page('S = await readState(); go({name: "home"});')
        self.wait_for_screen('main')


def install_recording_browser(environment):
    """Makes a recording program the default browser; gives the file it writes the URLs to."""
    root = environment.root
    record = os.path.join(root, 'opened.txt')
    script = os.path.join(root, 'record-browser.sh')
    with open(script, 'w', encoding='utf-8') as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % record)
    os.chmod(script, 0o755)
    share = environment.env['XDG_DATA_HOME']
    config = environment.env['XDG_CONFIG_HOME']
    os.makedirs(os.path.join(share, 'applications'), exist_ok=True)
    with open(os.path.join(share, 'applications', 'quillnest-test-browser.desktop'), 'w',
              encoding='utf-8') as f:
        f.write('[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\n'
                'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n' % script)
    defaults = ('[Default Applications]\nx-scheme-handler/http=quillnest-test-browser.desktop\n'
                'x-scheme-handler/https=quillnest-test-browser.desktop\n')
    for folder in (config, os.path.join(share, 'applications')):
        with open(os.path.join(folder, 'mimeapps.list'), 'w', encoding='utf-8') as f:
            f.write(defaults)
    empty = os.path.join(root, 'empty')
    os.makedirs(empty, exist_ok=True)
    environment.env['XDG_DATA_DIRS'] = empty
    environment.env['XDG_CONFIG_DIRS'] = empty
    # GTK still needs its settings schemas, which live under the data folders left out here.
    environment.env['GSETTINGS_SCHEMA_DIR'] = '/usr/share/glib-2.0/schemas'
    return record


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding='utf-8') as f:
        return f.read().splitlines()


def settle(seconds):
    """A pause for the absence of something (no extra call, no late change), never for its
    presence: presence is always waited for with wait_until."""
    time.sleep(seconds)
