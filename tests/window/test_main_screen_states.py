"""The main screen's states that the real program reaches only through the browser bridge and
the updater: the status line with the last browser request, the notice with OK, the update
banner's three states. The stand-in answers the commands here."""

import unittest

from quillnest_window import PageTestCase, wait_until
from real_page import BothSizes
from test_page_shell import state

ROWS = [{'id': 'a', 'title': 'Bank', 'site': 'bank.example', 'username': 'ann',
         'has_password': True},
        {'id': 'b', 'title': 'Mail', 'site': '', 'username': '', 'has_password': False}]
BANK = {'id': 'a', 'title': 'Bank', 'websites': ['bank.example'], 'web_hosts': ['bank.example'],
        'username': 'ann', 'email': 'ann@example.com', 'notes': '', 'extras': [['PIN', '1234']],
        'row': 0, 'has_password': True, 'editable': True}
VAULT = state(mode='vault', lock='unlocked', vault_exists=True, browser_step_done=True,
              entry_count=2)
LAST_BROWSER = {'action': 'copy', 'title': 'Bank “main”', 'site': 'bank.example',
                'browser': 'chrome', 'at': '2026-03-02T18:30:00Z'}


class MainScreenStates(BothSizes, PageTestCase):
    answers = {'get_state': {'ok': VAULT}, 'list_entries': {'ok': ROWS},
               'get_entry': {'ok': BANK}}

    def answers_for(self, **changes):
        return {'get_state': {'ok': dict(VAULT, **changes)}, 'list_entries': {'ok': ROWS},
                'get_entry': {'ok': BANK}, 'dismiss_notice': {'ok': None},
                'reveal_password': {'error': 'Quillnest is locked.'},
                'install_update': {'error': 'The download failed.', 'delay_ms': 300}}

    def show(self, **changes):
        self.set_answers(self.answers_for(**changes))
        self.assertTrue(self.driver.execute_async(
            'const done = arguments[arguments.length - 1];'
            'refresh().then(() => done(true), (e) => done(String(e)));'))
        self.wait_for_screen('main')



    def test_status_line_with_the_last_browser_request(self):
        self.show(last_browser=LAST_BROWSER, idle_lock_minutes=15)
        status = self.texts('.statusline')[0]
        prefix = ('2 logins in your encrypted vault. It locks after 15 minutes without use. '
                  'Last browser request: copied “Bank “main”” on bank.example at ')
        self.assertTrue(status.startswith(prefix), status)
        self.assertTrue(status.endswith('.') and len(status) > len(prefix) + 1, status)
        self.show(last_browser=dict(LAST_BROWSER, action='fill'))
        self.assertIn('Last browser request: filled “Bank “main”” on bank.example at ',
                      self.texts('.statusline')[0])

    def test_notice_with_ok(self):
        notice = ('Your vault file was damaged, so Quillnest restored the last good copy. '
                  'Changes made after that copy may be missing.')
        self.show(notice=notice)
        self.assertEqual(self.texts('.notice.warn'), [notice + ' OK'])
        self.screenshots('main-notice')
        self.set_answers(self.answers_for())
        self.button('OK').click()
        wait_until(lambda: self.texts('.notice.warn') == [], what='the notice gone')
        self.assertEqual(len(self.calls('dismiss_notice')), 1)

    def test_update_banner_states(self):
        self.show(update={'state': 'available', 'version': '0.2.0', 'notes': 'Faster search.'})
        self.assertEqual(self.texts('.notice.ok'), [
            'A new version of Quillnest (0.2.0) is ready to install. Quillnest will close and '
            'open again, and you’ll unlock it with your master password. Install and restart'
            'Faster search.'])
        self.screenshots('main-update-available')

        self.show(update={'state': 'installing', 'version': '0.2.0'})
        self.emit('update-progress', 37)
        wait_until(lambda: self.texts('.notice.ok') == [
            'Installing Quillnest 0.2.0… 37% Quillnest will close and open again, and you’ll '
            'unlock it with your master password.'], what='the installing banner')
        self.screenshots('main-update-installing')

        self.show(update={'state': 'failed', 'version': '0.2.0',
                          'message': 'The update could not be checked.'})
        self.assertEqual(self.texts('.notice.error'),
                         ['The update could not be checked. Install and restart'])
        self.screenshots('main-update-failed')
        self.button('Install and restart').click()
        self.wait_for_toast('The download failed.')

        self.show(update={'state': 'up_to_date', 'checked_at': '2026-03-02T18:30:00Z'})
        self.assertEqual(self.texts('.notice'), [])

    def wait_for_toast(self, text):
        wait_until(lambda: self.texts('#toast') == [text], what='the toast ' + text)

    def test_details_with_email_and_extras_and_a_failing_reveal(self):
        self.show()
        self.driver.find('.list button[data-id="a"]').click()
        wait_until(lambda: self.texts('.detail h1') == ['Bank'], what='the details')
        self.assertEqual(self.driver.execute(
            'return [...document.querySelectorAll(".detail .field .k")].map((k) =>'
            ' k.textContent);'), ['Website', 'Username', 'Email', 'Password', 'PIN'])
        self.button('Show').click()
        self.wait_for_toast('Quillnest is locked.')
        self.assertEqual(self.texts('.detail .secret'), ['••••••••••'])

    def test_list_failure_and_detail_failure(self):
        self.set_answers(dict(self.answers_for(), list_entries={'error': 'Quillnest is locked.'}))
        self.driver.execute('render();')
        wait_until(lambda: self.texts('.list li') == ['Quillnest is locked.'], what='the message')
        self.set_answers(dict(self.answers_for(), get_entry={
            'error': 'That login is no longer available. It may have changed in the '
                     'spreadsheet.'}))
        self.driver.execute('mainList.selectedId = "a"; render();')
        wait_until(lambda: self.texts('.detail') == [
            'That login is no longer available. It may have changed in the spreadsheet.'],
            what='the detail message')
        self.assertIsNone(self.driver.execute('return mainList.selectedId;'))


# Texts that look like the rows' own markup (ahead of the row they imitate), escapes, and
# characters outside Latin-1: the list's compact rows give each back as it came and find each
# id, across the parts of an answer.
HOSTILE_ROWS = [
    {'id': '["plain",', 'title': '["plain","x","y","z"]', 'site': '],[', 'username': '\\'},
    {'id': 'plain', 'title': 'Bank', 'site': 'bank.example', 'username': 'ann'},
    {'id': 'q"uote', 'title': 'say "hi"\\"', 'site': '', 'username': '\u2028\n\t'},
    {'id': 'zoë 📮', 'title': 'Zoë’s “mail” 📮', 'site': '\u202eevil', 'username': 'a,b'},
    {'id': 'last', 'title': '', 'site': '', 'username': ''},
]


class ListRowsKeepEveryText(PageTestCase):
    answers = {'get_state': {'ok': VAULT}, 'list_entries': {'ok': ROWS}}

    def test_rows_come_back_whole_and_every_id_is_found(self):
        found = self.driver.execute(
            'const given = arguments[0]; const rows = new ListRows();'
            'rows.append(given.slice(0, 2)); rows.append([]); rows.append(given.slice(2));'
            'return {length: rows.length,'
            ' rows: given.map((_, i) => rows.at(i)),'
            ' indexes: given.map((row) => rows.indexOf(row.id)),'
            ' missing: ["plai", "", "q", "zoë", "[", "plain\\u0000"]'
            '  .map((id) => rows.indexOf(id))};',
            HOSTILE_ROWS)
        self.assertEqual(found['length'], len(HOSTILE_ROWS))
        self.assertEqual(found['rows'], HOSTILE_ROWS)
        self.assertEqual(found['indexes'], list(range(len(HOSTILE_ROWS))))
        self.assertEqual(found['missing'], [-1] * 6)


if __name__ == '__main__':
    unittest.main()
