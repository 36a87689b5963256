"""The settings screen's browser card on the real program, against a temporary HOME and
XDG_CONFIG_HOME and fake browsers first on PATH: the status lines read from the links and
manifests the program made, filling turned off and on again and a broken connection repaired
(the files, settings.json and the lines follow), the store page handed to the browser the
"Add to …" button names (turning filling on first), and a failed install without the native
host beside the program."""

import json
import os
import unittest

from quillnest_window import DESKTOP_TEST, wait_until
from real_app import CopiedProgramTestCase, RealAppTestCase
from real_page import read_lines

LINK_NAME = 'com.quillnest.native.json'
HOST = os.path.join(os.path.dirname(os.path.realpath(DESKTOP_TEST)), 'quillnest-native-host')
# The build's values (tests/CMakeLists.txt): the allowed extensions and the store page.
CHROMIUM_IDS = os.environ.get('QUILLNEST_ALLOWED_CHROMIUM_EXTENSION_IDS', '').split(',')
TEST_EXTENSION_ID = os.environ.get('QUILLNEST_TEST_EXTENSION_ID', '')
FIREFOX_ID = os.environ.get('QUILLNEST_ALLOWED_FIREFOX_EXTENSION', '')
STORE_URL = os.environ.get('QUILLNEST_CHROME_STORE_URL', '')

BROWSERS = ['Chrome', 'Chromium', 'Edge', 'Firefox']
SET_UP = ['%s: set up for the extension' % b for b in BROWSERS]
NOT_SET_UP = ['%s: not set up' % b for b in BROWSERS]
SET_UP_TOAST = ('Browser connection set up. Restart your browser if the extension still says '
                'Quillnest isn’t installed.')
FAKE_BROWSERS = ('google-chrome', 'chromium', 'firefox')
BUTTONS = ('return [...document.querySelectorAll(".browser-status button")]'
           '.map((b) => b.textContent);')


class BrowserCard(RealAppTestCase):
    golden_vault = True
    settings = {'mode': 'vault', 'onboarded': True, 'browser_step_done': True,
                'browser_integration': True}

    def prepare_environment(self, environment):
        super().prepare_environment(environment)
        # Each fake browser writes its name and arguments to a file of its own and ends.
        folder = os.path.join(environment.root, 'browsers')
        os.makedirs(folder)
        self.started = os.path.join(environment.root, 'started.txt')
        for name in FAKE_BROWSERS:
            path = os.path.join(folder, name)
            with open(path, 'w', encoding='utf-8') as f:
                f.write('#!/bin/sh\nprintf "%%s %%s\\n" "%s" "$*" >> "%s"\n' % (name, self.started))
            os.chmod(path, 0o755)
        environment.env['PATH'] = folder + os.pathsep + environment.env.get('PATH', '')
        config = environment.env['XDG_CONFIG_HOME']
        self.links = {
            'Chrome': os.path.join(config, 'google-chrome', 'NativeMessagingHosts', LINK_NAME),
            'Chromium': os.path.join(config, 'chromium', 'NativeMessagingHosts', LINK_NAME),
            'Edge': os.path.join(config, 'microsoft-edge', 'NativeMessagingHosts', LINK_NAME),
            'Firefox': os.path.join(environment.home, '.mozilla', 'native-messaging-hosts',
                                    LINK_NAME),
        }
        manifests = os.path.join(environment.data_dir, 'NativeMessagingHosts')
        self.manifests = {b: os.path.join(manifests, b.lower() + '.json') for b in BROWSERS}

    def setUp(self):
        super().setUp()
        self.unlock()
        self.open_settings()

    def open_settings(self):
        self.driver.execute('go({name: "settings"});')
        self.wait_for_screen('settings')
        # The card grows when the browsers are found: a click aimed before that lands elsewhere.
        wait_until(lambda: self.texts('.extension-buttons p') != ['Looking for browsers…'],
                   what='the browsers looked for')

    def click_for_toast(self, label, toast):
        self.driver.execute('document.getElementById("toast").hidden = true;')
        self.button(label).click()
        self.wait_toast(toast)

    def lines(self):
        return self.texts('.browser-list li')

    def wait_for_lines(self, expected):
        wait_until(lambda: self.lines() == expected, timeout=15,
                   what='the status lines %r' % (expected,))

    def expected_manifest(self, browser):
        if browser == 'Firefox':
            allowed = {'allowed_extensions': [FIREFOX_ID]}
        else:
            allowed = {'allowed_origins': ['chrome-extension://%s/' % i
                                           for i in CHROMIUM_IDS + [TEST_EXTENSION_ID]]}
        return dict(allowed, description='Quillnest desktop app', name='com.quillnest.native',
                    path=HOST, type='stdio')

    def assert_connected(self):
        """Every browser's link leads to its manifest, written as the browsers read it."""
        for browser in BROWSERS:
            with self.subTest(browser=browser):
                self.assertEqual(os.readlink(self.links[browser]), self.manifests[browser])
                with open(self.links[browser], encoding='utf-8') as f:
                    text = f.read()
                self.assertEqual(text, json.dumps(self.expected_manifest(browser), indent=2,
                                                  sort_keys=True) + '\n')
                self.assertEqual(os.stat(self.manifests[browser]).st_mode & 0o777, 0o644)

    def assert_disconnected(self):
        for browser in BROWSERS:
            self.assertFalse(os.path.lexists(self.links[browser]), browser)
            self.assertFalse(os.path.lexists(self.manifests[browser]), browser)

    def filling(self):
        return self.state()['browser_integration'], self.settings_json()['browser_integration']

    def test_turn_off_turn_on_and_repair(self):
        # The start set the connection up, and the card reads it from the files.
        self.wait_for_lines(SET_UP)
        self.assert_connected()
        self.assertEqual(self.driver.execute(BUTTONS),
                         ['Repair browser connection', 'Turn off browser filling'])
        self.screenshot_at('browser-card-set-up', '.browser-status')

        self.click_for_toast('Turn off browser filling', 'Browser filling is off.')
        self.wait_for_lines(NOT_SET_UP)
        self.assert_disconnected()
        self.assertEqual(self.filling(), (False, False))
        self.assertEqual(self.driver.execute(BUTTONS), ['Turn on browser filling'])
        self.screenshot_at('browser-card-off', '.browser-status')

        self.click_for_toast('Turn on browser filling', SET_UP_TOAST)
        self.wait_for_lines(SET_UP)
        self.assert_connected()
        self.assertEqual(self.filling(), (True, True))
        self.assertEqual(self.driver.execute(BUTTONS),
                         ['Repair browser connection', 'Turn off browser filling'])

        # Broken by hand: a link gone, a manifest naming another program.
        os.remove(self.links['Chromium'])
        with open(self.manifests['Edge'], 'w', encoding='utf-8') as f:
            json.dump(dict(self.expected_manifest('Edge'), path='/usr/bin/true'), f)
        self.open_settings()
        self.wait_for_lines(['Chrome: set up for the extension', 'Chromium: not set up',
                             'Edge: not set up', 'Firefox: set up for the extension'])
        self.screenshot_at('browser-card-broken', '.browser-status')
        self.click_for_toast('Repair browser connection', SET_UP_TOAST)
        self.wait_for_lines(SET_UP)
        self.assert_connected()

    def test_add_to_a_browser_hands_it_the_store_page(self):
        # With filling off, the store page turns it on first; the card reads that back.
        self.click_for_toast('Turn off browser filling', 'Browser filling is off.')
        self.wait_for_lines(NOT_SET_UP)
        wait_until(lambda: self.driver.find('.extension-buttons button'), what='the browsers')
        rows = self.driver.execute(
            'return [...document.querySelectorAll(".extension-buttons .row")].map((r) =>'
            ' [...r.children].map((e) => [e.textContent, e.disabled === true]));')
        # Edge is not faked; it shows only where this machine has it.
        rows = [r for r in rows if r[0][0] != 'Add to Microsoft Edge']
        self.assertEqual(rows, [
            [['Add to Google Chrome', False]], [['Add to Chromium', False]],
            [['Add to Firefox', True], ['Not in Firefox’s add-on store yet.', False]]])
        self.screenshot_at('browser-card-extension-buttons', '.extension-buttons')
        for label, program, name in (('Add to Google Chrome', 'google-chrome', 'Google Chrome'),
                                     ('Add to Chromium', 'chromium', 'Chromium')):
            with self.subTest(program=program):
                self.click_for_toast(label, 'Opened the extension’s store page in %s.' % name)
                wait_until(lambda: read_lines(self.started)[-1:] == ['%s %s' % (program,
                                                                                STORE_URL)],
                           timeout=15, what=program + ' started with the store page')
        self.assertEqual(len(read_lines(self.started)), 2)
        self.wait_for_lines(SET_UP)
        self.assertEqual(self.driver.execute(BUTTONS),
                         ['Repair browser connection', 'Turn off browser filling'])
        self.assertEqual(self.filling(), (True, True))
        self.assert_connected()


class BrowserCardWithoutHelper(CopiedProgramTestCase):
    """The test program alone in a folder: no native host beside it to register."""

    def test_a_failed_install_shows_why_and_filling_on(self):
        self.unlock()
        self.driver.execute('go({name: "settings"});')
        self.wait_for_screen('settings')
        wait_until(lambda: self.texts('.browser-list li') == NOT_SET_UP, what='the lines')
        self.button('Turn on browser filling').click()
        self.wait_toast('The Quillnest browser helper is missing (%s). Reinstall Quillnest.'
                        % os.path.join(self.folder, 'quillnest-native-host'))
        # The setting stays on, so the next start tries again; the card says so.
        wait_until(lambda: self.driver.execute(BUTTONS) == [
            'Repair browser connection', 'Turn off browser filling'], what='filling shown on')
        self.assertEqual(self.texts('.browser-list li'), NOT_SET_UP)
        self.assertEqual(self.state()['browser_integration'], True)
        self.assertEqual(self.settings_json()['browser_integration'], True)
        self.screenshot_at('browser-card-helper-missing', '.browser-status')


if __name__ == '__main__':
    unittest.main()
