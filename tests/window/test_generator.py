"""The generator screen: the options and their clamps, what is sent, the coloured output (stand-in);
Copy onto the real clipboard and "Add as a new login…" (real program)."""

import unittest

from quillnest_window import PageTestCase, read_clipboard, wait_until
from real_app import RealAppTestCase
from test_page_shell import UNLOCKED_VAULT, excel_view, state

SET = ('const [label, value] = arguments;'
       'const l = [...document.querySelectorAll("#app label")].find((e) =>'
       ' e.textContent === label);'
       'const i = l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector("input");'
       'if (typeof value === "boolean") i.checked = value; else i.value = value;'
       'i.dispatchEvent(new Event("change")); return true;')
READ = ('const l = [...document.querySelectorAll("#app label")].find((e) =>'
        ' e.textContent === arguments[0]);'
        'const i = l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector("input");'
        'return i.type === "checkbox" ? [i.checked, i.disabled] : [i.value, i.disabled];')


class Options(PageTestCase):
    answers = {'get_state': {'ok': UNLOCKED_VAULT},
               'generate_password': {'ok': 'Ab3 $x9~'}}

    def setUp(self):
        super().setUp()
        self.driver.execute('go({name: "generator"});')
        self.wait_for_screen('generator')
        wait_until(lambda: self.calls('generate_password'), what='the first value')

    def set(self, label, value):
        count = len(self.calls('generate_password'))
        self.driver.execute(SET, label, value)
        wait_until(lambda: len(self.calls('generate_password')) > count, what='a new value')

    def read(self, label):
        return self.driver.execute(READ, label)

    def sent(self):
        return self.calls('generate_password')[-1]['args']

    def test_screen_and_defaults(self):
        self.assertEqual(self.texts('#app h1'), ['Password generator'])
        self.assertEqual(self.sent(), {'kind': 'password', 'password': {
            'length': 20, 'uppercase': True, 'lowercase': True, 'numbers': True, 'symbols': True,
            'minNumbers': 1, 'minSymbols': 1, 'avoidAmbiguous': True}})
        wait_until(lambda: self.texts('.gen-value') == ['Ab3 $x9~'], what='the value')
        self.assertEqual(self.texts('.gen-value .digit'), ['3', '9'])
        self.assertEqual(self.texts('.gen-value .symbol'), ['$', '~'])
        self.assertEqual(self.texts('#app .includes label'),
                         ['A-Z', 'a-z', '0-9', '!@#$%^&*?-_+=~'])
        self.assertEqual(self.driver.execute(
            'const b = [...document.querySelectorAll("button")].find((e) =>'
            ' e.textContent === "↻");'
            'return [b.title, b.getAttribute("aria-label")];'),
            ['Generate a new one', 'Generate a new one'])
        self.assertEqual(self.texts('#app button')[-1], 'Add as a new login…')
        self.screenshot('generator-password')

    def test_clamps(self):
        cases = [('Length', '3', '5'), ('Length', '200', '128'), ('Length', '', '5'),
                 ('Length', '7.6', '8'), ('Length', '-4', '5'), ('Minimum numbers', '12', '9'),
                 ('Minimum numbers', '-1', '0'), ('Minimum symbols', '2.4', '2')]
        for label, typed, expected in cases:
            with self.subTest(label=label, typed=typed):
                self.set(label, typed)
                self.assertEqual(self.read(label), [expected, False])
        # 1 + 1 + 9 + 9 characters are required.
        self.set('Minimum numbers', '9')
        self.set('Minimum symbols', '9')
        self.set('Length', '10')
        self.assertEqual(self.read('Length'), ['20', False])
        self.assertEqual(self.sent()['password']['length'], 20)

    def test_unticked_kinds_disable_their_minimum_and_the_last_stays(self):
        self.set('Minimum numbers', '9')
        self.set('0-9', False)
        self.assertEqual(self.read('Minimum numbers'), ['9', True])
        self.set('Length', '5')
        self.assertEqual(self.read('Length'), ['5', False])  # the 9 digits no longer count
        self.set('0-9', True)
        self.assertEqual(self.read('Minimum numbers'), ['9', False])
        self.assertEqual(self.read('Length'), ['12', False])
        for label in ('A-Z', 'a-z', '0-9', '!@#$%^&*?-_+=~'):
            self.set(label, False)
        self.assertEqual([self.read(label)[0] for label in ('A-Z', 'a-z', '0-9')],
                         [False, False, False])
        self.assertEqual(self.read('!@#$%^&*?-_+=~'), [True, False])
        self.assertEqual({k: v for k, v in self.sent()['password'].items()
                          if k in ('uppercase', 'lowercase', 'numbers', 'symbols')},
                         {'uppercase': False, 'lowercase': False, 'numbers': False,
                          'symbols': True})
        self.set('Avoid look-alike characters (like I, l and 1, or O and 0)', False)
        self.assertFalse(self.sent()['password']['avoidAmbiguous'])

    def test_passcode_kind(self):
        count = len(self.calls('generate_password'))
        self.driver.find('input[value=passcode]').click()
        wait_until(lambda: len(self.calls('generate_password')) > count, what='a passcode')
        self.assertEqual(self.sent(), {'kind': 'passcode', 'passcode': {
            'words': 3, 'number': True, 'symbol': True}})
        self.assertEqual(self.driver.execute(
            'return [document.querySelector(".password-options").offsetParent === null,'
            ' document.querySelector(".passcode-options").offsetParent === null];'),
            [True, False])
        count = len(self.calls('generate_password'))
        self.driver.execute('const r = document.querySelector("input[type=range]");'
                            'r.value = "6"; r.dispatchEvent(new Event("input"));')
        wait_until(lambda: len(self.calls('generate_password')) > count, what='six words')
        self.assertEqual(self.sent()['passcode']['words'], 6)
        self.assertEqual(self.texts('.passcode-options label')[:1], ['Number of words: 6'])
        self.set('Include a symbol', False)
        self.assertEqual(self.sent()['passcode'], {'words': 6, 'number': True, 'symbol': False})
        self.screenshot('generator-passcode')

    def test_a_failed_generation_is_a_toast(self):
        self.set_answers(dict(self.answers, generate_password={'error': 'No randomness.'}))
        self.driver.execute(SET, 'Length', '30')
        wait_until(lambda: self.texts('#toast') == ['No randomness.'], what='the toast')


class WorkbookMode(PageTestCase):
    answers = {'get_state': {'ok': state(mode='excel', lock='unlocked', browser_step_done=True,
                                         excel=excel_view(encrypted=False))},
               'generate_password': {'ok': 'abc'}}

    def test_no_new_login_without_a_vault(self):
        self.driver.execute('go({name: "generator"});')
        self.wait_for_screen('generator')
        self.assertNotIn('Add as a new login…', self.texts('#app button'))


class CopyAndAdd(RealAppTestCase):
    golden_vault = True
    settings = {'mode': 'vault', 'onboarded': True, 'browser_step_done': True,
                'clipboard_clear_seconds': 60}

    def setUp(self):
        super().setUp()
        self.unlock()
        self.driver.execute('go({name: "generator"});')
        wait_until(lambda: len(self.texts('.gen-value')[0]) == 20, timeout=15, what='a password')

    def test_copy_puts_the_value_on_the_clipboard(self):
        value = self.texts('.gen-value')[0]
        self.assertEqual(''.join(self.texts('.gen-value .digit')),
                         ''.join(c for c in value if c.isdigit()))
        self.button('Copy').click()
        self.wait_toast('Copied. It will be cleared from the clipboard in 60 seconds.')
        self.assertEqual(read_clipboard(), value)
        self.assertEqual(read_clipboard('x-kde-passwordManagerHint'), 'secret')

    def test_add_as_a_new_login_opens_the_edit_dialog_filled_in(self):
        value = self.texts('.gen-value')[0]
        self.button('Add as a new login…').click()
        self.driver.wait_for('.modal')
        self.assertEqual(self.texts('.modal h2'), ['Add a login'])
        self.assertEqual(self.driver.execute(
            'return document.querySelector(".modal input[autocomplete=new-password]").value;'),
            value)
        self.screenshot('generator-add-login')
        self.driver.find('.modal input').send_keys('From the generator')
        self.button('Save').click()
        self.wait_for_screen('main')
        self.assertEqual(self.state()['entry_count'], 4)


if __name__ == '__main__':
    unittest.main()
