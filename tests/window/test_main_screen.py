"""The main screen in the real program: first use to an empty vault, the golden vault's logins
listed, searched, selected with the keyboard, copied, revealed, opened, added, edited and
deleted; hostile texts through every field of a login; a linked workbook's rows."""

import os
import unittest

from quillnest_window import (ELEMENT_KEY, HOSTILE_TEXTS, Element, read_clipboard, wait_until)
from real_page import RealPageTestCase, install_recording_browser, read_lines, settle

GOLDEN_TITLES = ['192.168.1.1', 'Bank', 'Zoë’s “mail” 📮']
VAULT_SETTINGS = {'mode': 'vault', 'onboarded': True, 'browser_step_done': True,
                  'clipboard_clear_seconds': 15}


class FirstUse(RealPageTestCase):
    def test_create_a_vault_and_land_on_the_empty_main_screen(self):
        self.assertEqual(self.screen(), 'chooser')
        self.button('Create a vault').click()
        self.wait_for_screen('vault-create')
        self.assertEqual(self.texts('#app h1'), ['Create your encrypted vault'])
        self.assertEqual(self.driver.execute(
            'const a = document.activeElement; const l = document.querySelector(`label[for="${a.id}"]`);'
            'const s = a.parentNode.querySelector(".pw-shown");'
            'return [a.type, s.hidden, a.autocomplete, l && l.textContent];'),
            ['password', False, 'new-password', 'Master password'])
        self.assertEqual(self.texts('.strength-text'), ['Use at least 10 characters.'])
        self.screenshots('vault-create')

        boxes = self.driver.find_all('#app .pw-wrap input')
        boxes[0].send_keys('tr0ub4dor&3 horse staple')
        wait_until(lambda: self.driver.execute(
            'return document.querySelector(".strength").className;') != 'strength',
            what='the meter to rate the password')
        self.assertNotEqual(self.texts('.strength-text'), ['Use at least 10 characters.'])

        # The passcode assistant fills the first box only, shows the note and rates it.
        self.button('Need help generating your password?').click()
        passcode = wait_until(lambda: (lambda v: v if v != 'tr0ub4dor&3 horse staple' else None)(
            boxes[0].prop('value')), what='a passcode in the master password box')
        self.assertGreaterEqual(len(passcode.split(' ')), 3)
        self.assertEqual(boxes[1].prop('value'), '')
        wait_until(lambda: self.driver.execute(
            'return !document.querySelector("#app .notice.ok").hidden;'), what='the note')
        wait_until(lambda: self.driver.execute(
            'return document.querySelector(".strength").className;') in
            ('strength s3', 'strength s4'), what='the passcode rated')
        self.screenshots('vault-create-passcode')
        self.button('↻ Generate another passcode').click()
        wait_until(lambda: boxes[0].prop('value') != passcode, what='another passcode')
        passcode = boxes[0].prop('value')

        create = self.button('Create my vault')
        create.click()
        wait_until(lambda: self.texts('#app .error-text') == ['The two passwords don’t match.'],
                   what='the mismatch refusal')
        boxes[1].send_keys(passcode)
        create.click()
        wait_until(lambda: self.texts('#app .error-text') == [
            'Please tick the box to confirm you understand.'], what='the tick refusal')
        self.screenshots('vault-create-refusal')
        self.assertFalse(os.path.exists(self.environment.data_path('vault.quillnest')))

        self.driver.find('#app .acknowledge input').click()
        create.click()
        self.wait_for_toast('Your vault is ready. Add logins, or import them from your '
                            'spreadsheet in Settings.', timeout=30)
        self.assertTrue(os.path.exists(self.environment.data_path('vault.quillnest')))
        self.finish_setup()
        wait_until(lambda: self.texts('.list li') == [
            'Your vault is empty. Press “+ Add login”, or import your spreadsheet from '
            'Settings.'], what='the empty-vault text')
        self.assertEqual(self.texts('.detail'), ['Choose a login on the left, or search for one.'])
        self.assertEqual(self.texts('.statusline'), [
            '0 logins in your encrypted vault. It locks after 15 minutes without use.'])
        self.assertEqual(self.texts('.topbar button'),
                         ['+ Add login', 'Password generator', 'Settings', 'Lock'])
        self.assertEqual(self.driver.execute('return document.activeElement.getAttribute('
                                             '"aria-label");'), 'Search logins')
        self.screenshots('main-empty')


class GoldenVaultTestCase(RealPageTestCase):
    settings = VAULT_SETTINGS

    def prepare_environment(self, environment):
        super().prepare_environment(environment)
        self.password = environment.install_golden_vault()

    def setUp(self):
        super().setUp()
        self.driver.wait_for('#app input[type=password]').send_keys(self.password + '\ue007')
        self.wait_for_screen('main', timeout=20)
        self.wait_for_list(GOLDEN_TITLES)

    def search(self, text):
        self.driver.execute(
            'const box = document.querySelector(".searchbox input"); box.value = "";'
            'box.dispatchEvent(new Event("input"));')
        if text:
            self.driver.find('.searchbox input').send_keys(text)

    def field_texts(self):
        return self.driver.execute(
            'return [...document.querySelectorAll(".detail .field")].map((f) =>'
            ' [f.querySelector(".k").textContent,'
            '  [...f.querySelectorAll(".v")].map((v) => v.textContent)]);')


class Logins(GoldenVaultTestCase):
    def test_rows_and_details(self):
        self.assertEqual(self.texts('.list button .s'),
                         ['192.168.1.1', 'bank.example · ann@example.com', 'zoë'])
        self.select('Bank')
        self.assertEqual(self.field_texts(), [
            ['Websites', ['bank.example', 'https://login.bank.example:8443/x']],
            ['Username', ['ann@example.com']],
            ['Password', ['••••••••••']],
            ['Notes', ['PIN in the safe']]])
        self.assertEqual(self.texts('.detail button'), [
            'Open website', 'Copy username', 'Show', 'Copy password', 'Edit', 'Delete'])
        self.assertEqual(self.driver.execute(
            'const b = document.querySelector(".list button.selected");'
            'return [b.querySelector(".t").textContent, b.getAttribute("aria-current"),'
            ' document.querySelectorAll(".list .selected").length];'), ['Bank', 'true', 1])
        self.screenshots('main-details')

        self.select('Zoë’s “mail” 📮')
        self.assertEqual(self.field_texts(), [
            ['Username', ['zoë']], ['Password', ['••••••••••']],
            ['Notes', ['line one\nline two']]])
        self.assertEqual(self.texts('.detail p.muted'), [
            'This login has no web address, so the browser extension can’t offer it. Press Edit '
            'to add one.'])

        self.select('192.168.1.1')
        self.assertEqual(self.field_texts(), [
            ['Website', ['192.168.1.1']], ['Username', ['(none)']], ['Password', ['(none)']]])
        self.assertEqual(self.texts('.detail button'), ['Open website', 'Edit', 'Delete'])

    def test_search_and_keyboard(self):
        self.select('Bank')
        for text, titles in [('bank', ['Bank']), ('ZOË', ['Zoë’s “mail” 📮']),
                             ('in the safe', ['Bank']), ('login.bank', ['Bank']),
                             ('  192.168', ['192.168.1.1']), ('', GOLDEN_TITLES)]:
            self.search(text)
            self.wait_for_list(titles)
        self.search('nothing like this')
        wait_until(lambda: self.texts('.list li') == ['No logins match your search.'],
                   what='the no-match text')
        self.assertEqual(self.texts('.detail h1'), ['Bank'], 'the detail stays')
        self.screenshots('main-no-match')

        self.search('')
        self.wait_for_list(GOLDEN_TITLES)
        box = self.driver.find('.searchbox input')
        box.send_keys('\ue015')  # ArrowDown: to the first row
        self.assertEqual(self.active_element_text(), '192.168.1.1192.168.1.1')
        self.driver.execute('document.activeElement.dispatchEvent(new KeyboardEvent("keydown",'
                            ' {key: "ArrowDown", bubbles: true}));')
        active = Element(self.driver, self.driver.execute('return document.activeElement;')
                         [ELEMENT_KEY])
        active.send_keys('\ue007')  # Enter on the focused row selects it
        wait_until(lambda: self.texts('.detail h1') == ['Bank'], what='Bank by keyboard')
        self.assertEqual(self.driver.execute(
            'return getComputedStyle(document.activeElement).outlineColor;'), 'rgb(255, 176, 0)')

    def test_answers_overtaken_by_newer_keystrokes_are_dropped(self):
        # The first query's answer is held back until after the second one's has been painted.
        self.driver.execute(
            'const real = call; window.__released = null;'
            'call = async (cmd, args) => {'
            '  const answer = await real(cmd, args);'
            '  if (cmd === "list_entries" && args.query === "b") {'
            '    await new Promise((r) => { window.__released = r; });'
            '  }'
            '  return answer;'
            '};')
        box = self.driver.find('.searchbox input')
        box.send_keys('b')
        wait_until(lambda: self.driver.execute('return window.__released !== null;'),
                   what='the first answer held')
        box.send_keys('\ue003\ue003zo')  # two backspaces, then "zo"
        self.wait_for_list(['Zoë’s “mail” 📮'])
        self.driver.execute('window.__released();')
        settle(0.5)
        self.assertEqual(self.list_titles(), ['Zoë’s “mail” 📮'])

    def test_copy_reveal_and_their_ends(self):
        self.select('Bank')
        self.button('Copy username').click()
        self.wait_for_toast('Username copied. It will be cleared from the clipboard in 15 '
                            'seconds.')
        wait_until(lambda: read_clipboard() == 'ann@example.com', what='the username copied')

        self.button('Copy password').click()
        self.wait_for_toast('Password copied. It will be cleared from the clipboard in 15 '
                            'seconds.')
        wait_until(lambda: read_clipboard() == 'c0rrect-h0rse', what='the password copied')
        self.assertEqual(read_clipboard('x-kde-passwordManagerHint'), 'secret')

        self.button('Show').click()
        wait_until(lambda: self.texts('.detail .secret') == ['c0rrect-h0rse'], what='revealed')
        self.button('Hide').click()
        self.assertEqual(self.texts('.detail .secret'), ['••••••••••'])
        self.button('Show').click()
        wait_until(lambda: self.texts('.detail .secret') == ['c0rrect-h0rse'], what='again')
        self.screenshots('main-revealed')

        # The clipboard is cleared after its 15 s while the reveal's 20 s still run.
        wait_until(lambda: read_clipboard() in (None, ''), timeout=30, interval=0.25,
                   what='the clipboard cleared')
        self.assertEqual(self.texts('.detail .secret'), ['c0rrect-h0rse'])
        wait_until(lambda: self.texts('.detail .secret') == ['••••••••••'], timeout=15,
                   interval=0.25, what='the bullets back after 20 s')
        self.assertEqual(self.texts('.detail button')[2], 'Show')

    def test_add_edit_and_delete(self):
        self.button('+ Add login').click()
        self.driver.wait_for('.modal')
        self.assertEqual(self.texts('.modal h2'), ['Add a login'])
        self.assertEqual(self.texts('.modal label:not(.pill)'), [
            'Name', 'Website (one per line)', 'Username or email', 'Password', 'Notes'])
        self.assertEqual(self.driver.execute(
            'return document.activeElement === document.querySelector(".modal input");'), True)
        inputs = {k: self.driver.find('.modal ' + css) for k, css in (
            ('title', 'input[type=text]'), ('websites', 'textarea'),
            ('password', 'input[autocomplete=new-password]'))}
        inputs['title'].send_keys('Mail')
        inputs['websites'].send_keys('mail.example\ue007\ue007www.mail.example')  # Enter: new lines
        self.driver.find_all('.modal input[type=text]')[1].send_keys('ann')
        self.button('Generate').click()
        wait_until(lambda: inputs['password'].prop('value'), what='a generated password')
        generated = inputs['password'].prop('value')
        self.assertEqual(inputs['password'].attr('type'), 'password')
        self.assertEqual(self.texts('.modal p.small[role=status]'), [
            'New password filled in. Press Show to see it. It’s kept when you press Save.'])
        self.screenshots('dialog-add-login')
        self.button('Save').click()
        self.wait_for_toast('Saved.', timeout=20)
        self.assertIsNone(self.driver.find('.modal'))
        wait_until(lambda: self.texts('.detail h1') == ['Mail'], what='the new login shown')
        entry_id = self.driver.execute('return mainList.selectedId;')
        self.assertEqual(self.ok('get_entry', {'id': entry_id})['websites'],
                         ['mail.example', 'www.mail.example'])
        self.assertEqual(self.ok('reveal_password', {'id': entry_id}), generated)

        # Edit: the password is fetched and kept when not touched.
        self.button('Edit').click()
        self.driver.wait_for('.modal')
        self.assertEqual(self.texts('.modal h2'), ['Edit login'])
        field = self.driver.find('.modal input[autocomplete=new-password]')
        self.assertEqual((field.attr('type'), field.prop('value')), ('password', generated))
        self.assertEqual(self.driver.find('.modal textarea').prop('value'),
                         'mail.example\nwww.mail.example')
        self.screenshots('dialog-edit-login')
        self.driver.find_all('.modal textarea')[1].send_keys('changed notes')
        self.button('Save').click()
        self.wait_for_toast('Saved.', timeout=20)
        wait_until(lambda: ['Notes', ['changed notes']] in self.field_texts(), what='the notes')
        self.assertEqual(self.ok('reveal_password', {'id': entry_id}), generated)

        self.button('Delete').click()
        self.driver.wait_for('.modal')
        self.assertEqual(self.texts('.modal h2'), ['Delete “Mail”?'])
        self.assertEqual(self.texts('.modal p'), [
            'This removes the login from your vault. This can’t be undone unless you restore a '
            'backup.'])
        self.assertEqual(self.driver.execute(
            'return document.querySelector(".modal button.primary").className;'),
            'primary danger')
        self.screenshots('dialog-delete')
        self.button('Delete', timeout=5)  # the dialog's own button, shown above the screen
        self.driver.find('.modal button.primary').click()
        self.wait_for_toast('Login deleted.', timeout=20)
        self.wait_for_list(GOLDEN_TITLES)
        self.assertEqual(self.texts('.detail'), ['Choose a login on the left, or search for one.'])

    def test_edit_does_not_open_when_the_password_cannot_be_fetched(self):
        self.select('Bank')
        bank = self.driver.execute('return mainList.selectedId;')
        self.ok('delete_entry', {'id': bank})  # behind the page's back
        self.button('Edit').click()
        self.wait_for_toast('That login is no longer available.')
        self.assertIsNone(self.driver.find('.modal'))
        self.assertEqual(self.ok('list_entries', {'query': 'bank'}), [])

    def test_cancel_keeps_the_login(self):
        self.select('Zoë’s “mail” 📮')
        self.button('Edit').click()
        self.driver.wait_for('.modal')
        self.driver.find('.modal input[type=text]').send_keys(' changed')
        self.button('Cancel').click()
        wait_until(lambda: self.driver.find('.modal') is None, what='the dialog closed')
        self.assertEqual(self.ok('list_entries', {'query': 'zoë'})[0]['title'],
                         'Zoë’s “mail” 📮')


class OpenWebsite(GoldenVaultTestCase):
    def prepare_environment(self, environment):
        super().prepare_environment(environment)
        self.opened = install_recording_browser(environment)

    def test_open_website_hands_the_serialised_address_to_the_default_browser(self):
        self.select('Bank')
        self.button('Open website').click()
        wait_until(lambda: read_lines(self.opened), timeout=15, what='the browser started')
        self.assertEqual(read_lines(self.opened), ['https://bank.example/'])


def fit(text, limit):
    """The text, or as much of it as fits the field's byte limit."""
    data = text.encode('utf-8')
    return text if len(data) <= limit else data[:limit].decode('utf-8', 'ignore')


class HostileLogins(GoldenVaultTestCase):
    def test_every_field_shows_its_text_as_text(self):
        logins = []
        for index, text in enumerate(HOSTILE_TEXTS):
            title = fit(text, 480) + ' #%d' % index
            entry = {'title': title, 'websites': [text], 'username': fit(text, 1000),
                     'password': fit(text, 10000), 'notes': text}
            self.add_login(**entry)
            logins.append(entry)
        self.reread()
        self.driver.execute('window.pwned = undefined;')
        for entry in logins:
            with self.subTest(title=entry['title'][:30]):
                self.select(entry['title'])
                fields = dict((k, v) for k, v in self.field_texts())
                self.assertEqual(fields['Website'], entry['websites'])
                self.assertEqual(fields['Username'], [entry['username']])
                self.assertEqual(fields['Notes'], [entry['notes']])
                self.button('Show').click()
                wait_until(lambda: self.texts('.detail .secret') == [entry['password']],
                           what='the password revealed')
                self.button('Edit').click()
                self.driver.wait_for('.modal')
                values = self.driver.execute(
                    'return [...document.querySelectorAll(".modal input:not([type=radio]),'
                    ' .modal textarea")].map((e) => e.value);')
                self.assertEqual(values, [entry['title'], entry['websites'][0],
                                          entry['username'], entry['password'], entry['notes']])
                self.button('Cancel').click()
                wait_until(lambda: self.driver.find('.modal') is None, what='closed')
                self.assertIsNone(self.driver.execute(
                    'return window.pwned === undefined ? null : window.pwned;'))
                for tag in ('img', 'script', 'b', 'textarea'):
                    self.assertEqual(self.driver.execute(
                        'return document.querySelectorAll("#app " + arguments[0]).length;', tag),
                        0, tag)
        # Searched for, the hostile title finds its login and shows as text in the list.
        self.driver.execute(
            'const box = document.querySelector(".searchbox input"); box.value = arguments[0];'
            'box.dispatchEvent(new Event("input"));', logins[0]['title'])
        self.wait_for_list([logins[0]['title']])
        self.search('')
        self.select(logins[6]['title'])
        self.screenshots('main-hostile-login')


class WorkbookRows(RealPageTestCase):
    def prepare_environment(self, environment):
        self.path = environment.copy_fixture('logins/accounts.xlsx')

    def test_linked_workbook_rows_are_read_only(self):
        info = self.ok('inspect_file', {'path': self.path})
        sheet = 'Accounts' if 'Accounts' in info['sheets'] else info['sheets'][0]
        preview = self.ok('preview_mapping', {'sheet': sheet, 'headerRow': None,
                                              'columns': None})
        count = self.ok('excel_accept', {'mapping': preview['mapping']})
        self.finish_setup()
        self.assertEqual(self.texts('.topbar .badge'), ['Excel: accounts.xlsx'])
        self.assertEqual(self.texts('.topbar button'),
                         ['Refresh', 'Password generator', 'Settings'])
        status = self.texts('.statusline')[0]
        self.assertTrue(status.startswith('Reading “accounts.xlsx” (sheet “%s”): %d logins, '
                                          'last read at ' % (sheet, count)), status)
        self.assertTrue(status.endswith('. Quillnest only reads this file and never changes it. '
                                        'The file itself isn’t encrypted.'), status)
        wait_until(lambda: len(self.list_titles()) == count, what='the rows')
        first = self.list_titles()[0]
        self.select(first)
        self.assertEqual(len(self.driver.find_all('.detail button.danger')), 0)
        note = [t for t in self.texts('.detail p.muted') if t.startswith('From row ')]
        self.assertEqual(len(note), 1)
        self.assertTrue(note[0].endswith(' of your spreadsheet. To change it, edit the spreadsheet '
                                         'in Excel, save it, then press Refresh.'))
        self.screenshots('main-workbook')
        self.button('Refresh').click()
        wait_until(lambda: (self.toast() or '').startswith(
            'Read %d logins from your spreadsheet. ' % count), timeout=20, what='the toast')


if __name__ == '__main__':
    unittest.main()
