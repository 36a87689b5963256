"""The page's shell: screen choice, start screen, lock screens, dialogs, events and activity.

The command layer is the stand-in here: each test sets the answers the page gets.
"""

import time
import unittest

from quillnest_window import PageTestCase, wait_until


def state(**changes):
    """A state view as get_state gives it, first start by default."""
    view = {
        'app_version': '0.1.5', 'platform': 'linux', 'onboarded': False, 'mode': 'none',
        'lock': 'setup', 'vault_exists': False, 'excel': None, 'entry_count': 0,
        'idle_lock_minutes': 5, 'clipboard_clear_seconds': 30,
        'idle_choices': [1, 5, 15, 30, 60, 240], 'clipboard_choices': [15, 30, 60, 120],
        'browser_integration': False, 'browser_step_done': False, 'extensions_seen': [],
        'auto_update_check': True, 'update': {'state': 'unknown'}, 'last_browser': None,
        'notice': None,
    }
    view.update(changes)
    return view


def excel_view(**changes):
    view = {'path': '/home/me/Documents/passwords.xlsx', 'file_name': 'passwords.xlsx',
            'sheet': 'Logins', 'count': 0, 'loaded_at': None, 'encrypted': True,
            'protection': None, 'error': None, 'refresh_note': None}
    view.update(changes)
    return view


LOCKED_VAULT = state(mode='vault', lock='locked', vault_exists=True)
UNLOCKED_VAULT = state(mode='vault', lock='unlocked', vault_exists=True, browser_step_done=True,
                       entry_count=3)


class FirstStart(PageTestCase):
    answers = {'get_state': {'ok': state()}, 'cancel_pending': {'ok': None}}

    def test_chooser_offers_a_new_vault(self):
        self.assertEqual(self.screen(), 'chooser')
        self.assertEqual(self.texts('#app h1'), ['How would you like to use Quillnest?'])
        self.assertEqual(self.texts('#app .choice h2'),
                         ['Use my Excel spreadsheet', 'Create an encrypted vault'])
        self.assertEqual(self.texts('#app .choice p'), [
            'Search and use the logins in your existing spreadsheet. The file stays exactly as '
            'it is.',
            'Lock your logins with a master password. You can import your spreadsheet '
            'afterwards.'])
        self.assertEqual(self.texts('#app button'), [
            'Choose my spreadsheet', 'Create a vault', 'Restore a vault from a backup file'])
        self.screenshot('chooser-first-start')

    def test_chooser_buttons_lead_to_their_flows(self):
        for label, screen, back in [('Choose my spreadsheet', 'excel-setup', 'Cancel'),
                                    ('Create a vault', 'vault-create', 'Back'),
                                    ('Restore a vault from a backup file', 'restore', 'Cancel')]:
            self.button(label).click()
            self.wait_for_screen(screen)
            self.button(back).click()
            self.wait_for_screen('chooser')

    def test_activity_is_sent_at_most_once_in_twenty_seconds(self):
        for _ in range(3):
            self.driver.execute('document.dispatchEvent(new KeyboardEvent("keydown"));'
                                'document.dispatchEvent(new MouseEvent("mousemove"));')
        wait_until(lambda: self.calls('activity'), what='the activity call')
        time.sleep(0.5)  # room for a second call, were one sent
        self.assertEqual(len(self.calls('activity')), 1)
        self.assertEqual(self.calls('activity')[0]['args'], {})


class VaultOnDisk(PageTestCase):
    answers = {'get_state': {'ok': state(vault_exists=True)},
               'vault_set_aside': {'ok': "vault.set-aside-{name}$&$'.quillnest"}}

    def test_chooser_offers_the_vault_and_a_fresh_start(self):
        self.assertEqual(self.texts('#app .choice h2'),
                         ['Use my Excel spreadsheet', 'Open my encrypted vault'])
        self.assertIn('There is already an Quillnest vault on this computer.',
                      self.texts('#app .choice p'))
        self.screenshot('chooser-vault-exists')
        self.button('Open my vault').click()
        self.wait_for_screen('locked-vault')
        self.button('Back').click()
        self.wait_for_screen('chooser')

    def test_start_over_sets_the_vault_aside_and_names_it_as_it_is(self):
        self.button('Forgot its password? Start a new vault').click()
        self.driver.wait_for('.modal')
        self.assertEqual(self.texts('.modal h2'), ['Start over without your old vault?'])
        self.assertEqual(self.texts('.modal button'), ['Cancel', 'Set it aside and start over'])
        self.assertEqual(self.driver.execute('return document.activeElement.className;'),
                         'primary danger')
        self.screenshot('dialog-start-over')
        self.button('Set it aside and start over').click()
        wait_until(lambda: self.texts('#toast') == [
            "Your old vault was kept as “vault.set-aside-{name}$&$'.quillnest”."],
            what='the toast')
        self.assertEqual(len(self.calls('vault_set_aside')), 1)
        self.assertIsNone(self.driver.find('.modal'))


class LockedVault(PageTestCase):
    answers = {'get_state': {'ok': LOCKED_VAULT},
               'vault_unlock': {'error': 'Wrong master password.', 'delay_ms': 400}}

    def test_lock_screen_texts_and_focus(self):
        self.assertEqual(self.screen(), 'locked-vault')
        self.assertEqual(self.texts('#app h1'), ['Quillnest is locked'])
        self.assertEqual(self.texts('#app .lockicon'), ['🔒'])
        self.assertEqual(self.texts('#app label'), ['Master password'])
        self.assertEqual(self.texts('#app button'),
                         ['Show', 'Unlock', 'Forgot your master password?'])
        self.assertEqual(self.texts('#app .small.muted'), [
            'Browser extensions can’t fill logins while Quillnest is locked. Unlock here, then '
            'use the extension again.'])
        self.assertEqual(self.driver.execute(
            'const a = document.activeElement;'
            'return [a.type, a.autocomplete, a.id === document.querySelector("label").htmlFor];'),
            ['password', 'current-password', True])
        self.screenshot('locked-vault')

    def test_wrong_password_shows_the_message_and_keeps_the_password(self):
        field = self.driver.find('#app input')
        field.send_keys('not the password')
        unlock = self.button('Unlock')
        unlock.click()
        unlock.click()  # disabled while the first call runs
        wait_until(lambda: self.texts('#app .error-text') == ['Wrong master password.'],
                   what='the error line')
        self.assertEqual(field.prop('value'), 'not the password')
        calls = self.calls('vault_unlock')
        self.assertEqual([c['args'] for c in calls], [{'password': 'not the password'}])
        self.screenshot('locked-vault-wrong-password')

    def test_show_hide_and_enter(self):
        field = self.driver.find('#app input')
        field.send_keys('typed')
        self.button('Show').click()
        # Shown in a line under the field, which stays a password input: a plain-text input
        # would hand its text to the program's process for input methods.
        shown = ('const i = document.querySelector("#app input");'
                 'const s = document.querySelector("#app .pw-shown");'
                 'return [i.type, s.hidden, s.textContent, i.getAttribute("aria-describedby") ==='
                 ' s.id];')
        self.assertEqual(self.driver.execute(shown), ['password', False, 'typed', True])
        field.send_keys(' and more')
        self.assertEqual(self.driver.execute(shown)[2], 'typed and more')
        self.driver.execute('document.querySelector("#app input").value = "set by script";')
        self.assertEqual(self.driver.execute(shown)[2], 'set by script')
        self.screenshot('locked-vault-password-shown')
        self.assertEqual(self.driver.execute(
            'const b = document.querySelector(".reveal");'
            'return [b.textContent, b.getAttribute("aria-pressed"), b.getAttribute("aria-label"),'
            ' document.activeElement === document.querySelector("#app input")];'),
            ['Hide', 'true', 'Hide password', True])
        self.button('Hide').click()
        self.assertEqual(self.driver.execute(shown)[:3], ['password', True, ''])
        field.send_keys('\ue007')  # Enter
        wait_until(lambda: self.calls('vault_unlock'), what='unlock by Enter')
        self.assertEqual(self.calls('vault_unlock')[0]['args'], {'password': 'set by script'})

    def test_unlock_reads_the_state_again(self):
        self.set_answers({'get_state': {'ok': UNLOCKED_VAULT}, 'vault_unlock': {'ok': None}})
        self.driver.find('#app input').send_keys('right')
        self.button('Unlock').click()
        self.wait_for_screen('main')
        self.assertEqual(self.driver.execute(
            'return [...document.querySelectorAll("input")].filter((i) =>'
            ' i.type === "password" || i.value === "right").length;'),
            0, 'the typed password is gone with its screen')

    def test_forgotten_password_dialog(self):
        self.button('Forgot your master password?').click()
        self.driver.wait_for('.modal')
        self.assertEqual(self.texts('.modal h2'), ['If you’ve forgotten your master password'])
        self.assertEqual(self.texts('.modal p'), [
            'The master password can’t be reset or recovered by Quillnest, by quillnest.app, or '
            'by anyone else. That’s what keeps your vault private.',
            'If you have a backup and remember the password you used when you made it, you can '
            'restore it.',
            'Or you can start over with a new, empty vault or your spreadsheet. Your old vault '
            'isn’t deleted: it’s kept on this computer under a new name, in case you remember '
            'the password later.'])
        self.assertEqual(self.texts('.modal button'),
                         ['Start over…', 'Restore a backup…', 'Keep trying'])
        self.assertEqual(self.active_element_text(), 'Keep trying')
        self.assertEqual(self.driver.execute(
            'const m = document.querySelector(".modal");'
            'return [m.getAttribute("role"), m.getAttribute("aria-modal")];'), ['dialog', 'true'])
        self.screenshot('dialog-forgot-password')
        self.driver.execute('document.activeElement.dispatchEvent(new KeyboardEvent("keydown",'
                            ' {key: "Escape", bubbles: true}));')
        wait_until(lambda: self.driver.find('.modal') is None, what='Escape closes')
        self.button('Forgot your master password?').click()
        self.button('Restore a backup…').click()
        self.wait_for_screen('restore')


class DialogsAndEvents(PageTestCase):
    answers = {'get_state': {'ok': LOCKED_VAULT}}

    def test_lock_by_event_closes_the_dialog_and_shows_the_lock_screen(self):
        self.set_answers({'get_state': {'ok': UNLOCKED_VAULT}})
        self.emit('state-changed')
        self.wait_for_screen('main')
        # The shared dialog piece, opened as the main screen's dialogs will open it.
        self.driver.execute('modal(() => [h("h2", null, "Edit"), h("input", {value: "secret"})]);')
        self.driver.wait_for('.modal input')
        self.set_answers({'get_state': {'ok': LOCKED_VAULT}})
        self.emit('state-changed')
        self.wait_for_screen('locked-vault')
        self.assertIsNone(self.driver.find('.modal'))
        self.assertEqual(self.driver.execute(
            'return document.body.textContent.includes("secret") ||'
            ' [...document.querySelectorAll("input")].some((i) => i.value === "secret");'), False)

    def test_event_without_a_lock_change_does_not_redraw_a_form(self):
        self.driver.find('#app input').send_keys('half typed')
        self.emit('state-changed')
        wait_until(lambda: len(self.calls('get_state')) >= 2, what='the state read again')
        time.sleep(0.5)  # room for a redraw, were one coming
        self.assertEqual(self.driver.find('#app input').prop('value'), 'half typed')
        self.assertEqual(len(self.calls('get_state')), 2)

    def test_update_progress_fills_every_marked_element(self):
        self.driver.execute(
            'document.body.append(h("span", {"data-update-progress": true}),'
            ' h("span", {"data-update-progress": true}));')
        self.emit('update-progress', 42)
        wait_until(lambda: self.texts('[data-update-progress]') == ['42%', '42%'],
                   what='progress')

    def test_toast_replaces_its_text(self):
        self.driver.execute('toast("first"); toast("second");')
        self.assertEqual(self.texts('#toast'), ['second'])
        self.assertEqual(self.driver.execute('return document.getElementById("toast").hidden;'),
                         False)


class LockedWorkbook(PageTestCase):
    answers = {'get_state': {'ok': state(mode='excel', lock='locked', excel=excel_view())},
               'excel_unlock': {'error': 'The password is not correct.'},
               'reset_mode': {'ok': None}}

    def test_lock_screen_names_the_file(self):
        self.assertEqual(self.screen(), 'locked-excel')
        self.assertEqual(self.texts('#app h1'), ['Your spreadsheet is password-protected'])
        self.assertEqual(self.texts('#app p'), [
            'Type the password you use to open “passwords.xlsx” in Excel. Quillnest doesn’t '
            'save it.'])
        self.assertEqual(self.texts('#app label'), ['Spreadsheet password'])
        self.assertEqual(self.driver.execute('return document.activeElement.autocomplete;'),
                         'off')
        self.screenshot('locked-workbook')
        self.driver.find('#app input').send_keys('wrong\ue007')
        wait_until(lambda: self.texts('#app .error-text') == ['The password is not correct.'],
                   what='the error line')
        self.assertEqual([c['args'] for c in self.calls('excel_unlock')], [{'password': 'wrong'}])

    def test_use_quillnest_differently(self):
        self.button('Use Quillnest differently').click()
        self.driver.wait_for('.modal')
        self.assertEqual(self.texts('.modal h2'), ['Use Quillnest differently?'])
        self.assertEqual(self.texts('.modal p'), [
            'You’ll go back to the start screen to choose your spreadsheet or a vault.',
            'Nothing is deleted: your spreadsheet isn’t touched, and an existing vault stays on '
            'this computer.'])
        self.assertEqual(self.driver.execute(
            'return document.querySelector(".modal button.primary").className;'), 'primary')
        self.screenshot('dialog-use-differently')
        self.set_answers({'get_state': {'ok': state()}, 'reset_mode': {'ok': None}})
        self.button('Go to start screen').click()
        self.wait_for_screen('chooser')
        self.assertEqual(len(self.calls('reset_mode')), 1)


class WorkbookError(PageTestCase):
    answers = {'get_state': {'ok': state(mode='excel', lock='error', excel=excel_view(
        encrypted=False, error='The file passwords.xlsx was not found.'))},
        'excel_refresh': {'error': 'Still not there.'}}

    def test_error_screen(self):
        self.assertEqual(self.screen(), 'excel-error')
        self.assertEqual(self.texts('#app h1'), ['Quillnest can’t read your spreadsheet'])
        self.assertEqual(self.texts('#app .notice.error'),
                         ['The file passwords.xlsx was not found.'])
        self.assertEqual(self.texts('#app p.muted'),
                         ['Looking for: /home/me/Documents/passwords.xlsx'])
        self.assertEqual(self.texts('#app button'), [
            'Try again', 'Choose the file again', 'Use Quillnest differently'])
        self.screenshot('workbook-error')
        self.button('Try again').click()
        wait_until(lambda: self.texts('#app .error-text') == ['Still not there.'],
                   what='the error line')
        self.button('Choose the file again').click()
        self.wait_for_screen('excel-setup')


class ExcelModeWithoutWorkbook(PageTestCase):
    answers = {'get_state': {'ok': state(mode='excel', lock='error', excel=None)}}

    def test_error_screen_without_a_workbook_view(self):
        self.assertEqual(self.screen(), 'excel-error')
        self.assertEqual(self.texts('#app p.muted'), [])


class UnlockedScreens(PageTestCase):
    answers = {'get_state': {'ok': state(mode='vault', lock='unlocked', vault_exists=True)}}

    def test_browser_step_comes_first_until_done(self):
        self.assertEqual(self.screen(), 'browser-step')
        self.set_answers({'get_state': {'ok': UNLOCKED_VAULT}})
        self.emit('state-changed')
        self.wait_for_screen('browser-step')  # the step stays until finished


if __name__ == '__main__':
    unittest.main()
