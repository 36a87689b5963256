"""The browser step of first use: its texts, the connection line following the extension (stand-in),
and, in the real program, shown once and never again after Skip or Done."""

import unittest

from quillnest_window import PageTestCase, wait_until
from real_app import RealAppTestCase
from test_page_shell import state

FIRST_UNLOCK = state(mode='vault', lock='unlocked', vault_exists=True, onboarded=True)
APPS = [{'id': 'chrome', 'name': 'Chrome', 'kind': 'chrome', 'found': True,
         'store_url': 'https://store.example/quillnest'},
        {'id': 'firefox', 'name': 'Firefox', 'kind': 'firefox', 'found': True, 'store_url': None}]


class Step(PageTestCase):
    answers = {'get_state': {'ok': FIRST_UNLOCK}, 'browser_apps': {'ok': APPS},
               'finish_browser_step': {'ok': None}}

    def test_texts_and_the_connection_following_the_extension(self):
        self.assertEqual(self.screen(), 'browser-step')
        self.assertEqual(self.texts('#app h1'), ['Add Quillnest to your browser'])
        self.assertEqual(self.texts('#app ol li'), [
            'On the store page, click Add to Chrome. In Edge, first click Allow extensions from '
            'other stores if Edge asks, then Get.',
            'Pin it: click the puzzle-piece button next to the address bar, then the pin next to '
            'Quillnest.',
            'Click the Quillnest button once. This page will say when it’s connected.'])
        self.assertEqual(self.texts('#app ol strong'),
                         ['Add to Chrome', 'Allow extensions from other stores', 'Get'])
        self.assertEqual(self.texts('#app .connection'), [
            'Waiting for the extension. After you add it, click its Quillnest button once so it '
            'can connect.'])
        wait_until(lambda: 'Add to Chrome' in self.texts('#app button'), what='the apps')
        self.assertEqual(self.texts('#app .row.end button'), ['Skip for now'])
        self.screenshot('browser-step-waiting')

        for seen, names in ((['chrome'], 'Chrome or Edge'), (['firefox'], 'Firefox'),
                            (['firefox', 'chrome'], 'Chrome or Edge and Firefox')):
            with self.subTest(seen=seen):
                self.set_answers(dict(self.answers, get_state={'ok': dict(
                    FIRST_UNLOCK, extensions_seen=seen)}))
                self.emit('state-changed')
                wait_until(lambda: self.texts('#app .connection') == [
                    '✓ Connected. The extension in %s is talking to Quillnest.' % names],
                    what='the connected line')
                self.assertEqual(self.texts('#app .row.end button'), ['Done'])
        self.screenshot('browser-step-connected')
        self.button('Done').click()
        wait_until(lambda: self.calls('finish_browser_step'), what='the call')

    def test_no_browser_found(self):
        self.set_answers(dict(self.answers, browser_apps={'ok': [dict(a, found=False)
                                                                  for a in APPS]}))
        self.driver.execute('browserApps = null; render();')
        wait_until(lambda: self.texts('.extension-buttons p') == [
            'Quillnest didn’t find Chrome, Edge or Firefox on this computer. You can add the '
            'extension later from Settings.'], what='the note')
        self.screenshot('browser-step-no-browser')

    def test_a_failed_finish_is_a_toast_and_the_step_stays(self):
        self.set_answers(dict(self.answers, finish_browser_step={'error': 'Disk full.'}))
        self.button('Skip for now').click()
        wait_until(lambda: self.texts('#toast') == ['Disk full.'], what='the toast')
        self.assertEqual(self.screen(), 'browser-step')


class ShownOnce(RealAppTestCase):
    golden_vault = True
    settings = {'mode': 'vault', 'onboarded': True}

    def test_skip_then_never_again(self):
        self.unlock()
        self.wait_for_screen('browser-step')
        self.assertFalse(self.state()['browser_step_done'])
        self.button('Skip for now').click()
        self.wait_for_screen('main')
        self.assertTrue(self.settings_json()['browser_step_done'])
        self.restart()
        self.unlock()
        self.assertEqual(self.screen(), 'main')
        self.across_lock(lambda: self.invoke('lock'))
        self.unlock()
        self.assertEqual(self.screen(), 'main')

    def test_done_after_the_extension_was_seen(self):
        settings = dict(self.settings, extensions_seen=['firefox'])
        self.environment.write_settings(settings)
        self.restart()
        self.unlock()
        self.wait_for_screen('browser-step')
        self.button('Done').click()
        self.wait_for_screen('main')
        self.restart()
        self.unlock()
        self.assertEqual(self.screen(), 'main')


if __name__ == '__main__':
    unittest.main()
