"""Texts from files and logins reach the page as text: nothing runs, no element is added, and a
placeholder in a value is not expanded.

`assert_shows_as_text` is the check the later page tests use for titles, notes, sheet names and
file names.
"""

import unittest

from quillnest_window import HOSTILE_TEXTS, PageTestCase, wait_until
from test_page_shell import excel_view, state

# Counts the page's elements and sets a trap for anything that would run.
ARM = '''
window.pwned = undefined;
return document.getElementsByTagName('*').length;
'''


class HostileTextTestCase(PageTestCase):
    def reread_state(self):
        """Reads the state and redraws, as the page does after its own actions."""
        self.assertTrue(self.driver.execute_async(
            'const done = arguments[arguments.length - 1];'
            'refresh().then(() => done(true), (e) => done(String(e)));'))

    def assert_shows_as_text(self, css, expected, elements_before=None):
        """The elements at `css` hold exactly `expected`, nothing ran, no element was added."""
        wait_until(lambda: self.texts(css) == expected, what='the texts at ' + css)
        self.assertIsNone(self.driver.execute(
            'return window.pwned === undefined ? null : window.pwned;'))
        for tag in ('img', 'script', 'b', 'textarea'):
            self.assertEqual(self.driver.execute(
                'return document.querySelectorAll("#app " + arguments[0]).length;', tag), 0, tag)
        if elements_before is not None:
            self.assertEqual(self.driver.execute(
                'return document.getElementsByTagName("*").length;'), elements_before)


class FileNames(HostileTextTestCase):
    answers = {'get_state': {'ok': state(mode='excel', lock='locked',
                                         excel=excel_view(file_name='plain.xlsx'))}}

    def test_workbook_names_and_errors_show_as_text(self):
        elements = self.driver.execute(ARM)
        for index, text in enumerate(HOSTILE_TEXTS):
            with self.subTest(index=index):
                self.set_answers({'get_state': {'ok': state(
                    mode='excel', lock='locked', excel=excel_view(file_name=text))}})
                self.reread_state()
                self.assert_shows_as_text('#app p', [
                    'Type the password you use to open “' + text + '” in Excel. Quillnest '
                    'doesn’t save it.'], elements)
        self.screenshot('hostile-file-name')

    def test_error_texts_and_paths_show_as_text(self):
        for index, text in enumerate(HOSTILE_TEXTS):
            with self.subTest(index=index):
                self.set_answers({'get_state': {'ok': state(
                    mode='excel', lock='error',
                    excel=excel_view(encrypted=False, error=text, path='/tmp/' + text))}})
                self.reread_state()
                self.assert_shows_as_text('#app .notice.error', [text])
                self.assert_shows_as_text('#app p.muted', ['Looking for: /tmp/' + text])


class CommandMessages(HostileTextTestCase):
    answers = {'get_state': {'ok': state(mode='vault', lock='locked', vault_exists=True)}}

    def test_error_messages_and_toasts_show_as_text(self):
        field = self.driver.find('#app input')
        for index, text in enumerate(HOSTILE_TEXTS):
            with self.subTest(index=index):
                self.set_answers({'get_state': {'ok': state(mode='vault', lock='locked')},
                                  'vault_unlock': {'error': text},
                                  'vault_set_aside': {'ok': text}})
                field.send_keys('x')
                self.button('Unlock').click()
                self.assert_shows_as_text('#app .error-text', [text])
        self.screenshot('hostile-error-line')

    def test_placeholders_in_values_are_not_expanded(self):
        self.driver.execute_async(
            'const done = arguments[arguments.length - 1];'
            'done(fill("Kept as “{name}” in {place}.", {name: "{place}$&$\'$`", place: "$1"}));')
        self.assertEqual(
            self.driver.execute('return fill("Kept as “{name}” in {place}.",'
                                ' {name: "{place}$&$\'$`", place: "$1"});'),
            "Kept as “{place}$&$'$`” in $1.")

    def test_event_payloads_are_values_not_script(self):
        self.driver.execute(
            'window.__payloads = [];'
            'window.__QUILLNEST__.event.listen("probe", (e) => window.__payloads.push(e.payload));')
        for text in HOSTILE_TEXTS + ['"); window.pwned = 1; ("', '\\u0022 + (window.pwned=1)']:
            self.emit('probe', {'text': text, 'list': [text]})
        wait_until(lambda: len(self.driver.execute('return window.__payloads;')) ==
                   len(HOSTILE_TEXTS) + 2, what='every event')
        payloads = self.driver.execute('return window.__payloads;')
        self.assertEqual([p['text'] for p in payloads],
                         HOSTILE_TEXTS + ['"); window.pwned = 1; ("', '\\u0022 + (window.pwned=1)'])
        self.assertIsNone(self.driver.execute(
            'return window.pwned === undefined ? null : window.pwned;'))


if __name__ == '__main__':
    unittest.main()
