"""The page under real use: dialogs that hold the focus, locks that take every dialog with them,
toasts that never block, redraws that keep what the user is doing (a real window-focus change,
real browser requests), floods of "state-changed", answers that arrive after the user moved on,
a failed Refresh, and texts from data isolated for direction.

The real program where only it shows the fault (the golden vault, the browser socket through the
test native host, GTK's window focus); the stand-in for the page's own rules, with its call and
answer logs saying what the page asked after an answer had come.
"""

import json
import os
import struct
import subprocess
import unittest

from quillnest_window import (DESKTOP_TEST, ELEMENT_KEY, Element, PageTestCase, find_windows,
                              stop_process, wait_until)
from real_page import SIZES, BothSizes, RealPageTestCase, settle
from test_generator import SET
from test_page_shell import UNLOCKED_VAULT, excel_view, state

VAULT_SETTINGS = {'mode': 'vault', 'onboarded': True, 'browser_step_done': True}
GOLDEN_TITLES = ['192.168.1.1', 'Bank', 'Zoë’s “mail” 📮']
MAKE_LOGIN_VAULT = os.environ.get('QUILLNEST_MAKE_LOGIN_VAULT', '')
TEST_EXTENSION_ID = os.environ.get('QUILLNEST_TEST_EXTENSION_ID', '')
NATIVE_HOST = os.path.join(os.path.dirname(os.path.realpath(DESKTOP_TEST)),
                           'quillnest-native-host')
KEYS = {'tab': '\ue004', 'shift': '\ue008', 'escape': '\ue00c', 'enter': '\ue007',
        'up': '\ue013', 'down': '\ue015'}
# How long the stand-in holds a late answer: far longer than the clicks that go before it.
LATE_MS = 4000

# Counts the page's reads of the state and of the list, and the most reads of the state in
# flight at once: every command goes through the page's global call().
COUNT_CALLS = '''
if (!window.__counts) {
  window.__counts = {get_state: 0, list_entries: 0, inFlight: 0, mostInFlight: 0};
  const real = call;
  call = async (cmd, args) => {
    const c = window.__counts;
    if (cmd === 'list_entries') c.list_entries += 1;
    if (cmd !== 'get_state') return real(cmd, args);
    c.get_state += 1;
    c.inFlight += 1;
    c.mostInFlight = Math.max(c.mostInFlight, c.inFlight);
    try { return await real(cmd, args); } finally { c.inFlight -= 1; }
  };
}
return true;
'''

# Holds the page's answers to its next calls of a command until the test lets each one go: the
# command runs and answers at once, only the page's promise waits. Every command goes through
# the page's global call(). Arguments: the command's name and how many of its calls to hold.
HOLD_ANSWERS = '''
if (!window.__held) {
  window.__held = [];
  window.__toHold = {};
  const real = call;
  call = (cmd, args) => {
    const answer = real(cmd, args);
    if (!(window.__toHold[cmd] > 0)) return answer;
    window.__toHold[cmd] -= 1;
    const held = {cmd, answered: false};
    window.__held.push(held);
    const gate = new Promise((open) => { held.release = open; });
    answer.then(() => { held.answered = true; }, () => { held.answered = true; });
    return gate.then(() => answer);
  };
}
window.__toHold[arguments[0]] = (window.__toHold[arguments[0]] || 0) + arguments[1];
return true;
'''


def press(driver, *keys):
    """Presses the keys together (modifiers first) on whatever has the focus."""
    codes = [KEYS[k] for k in keys]
    actions = [{'type': 'keyDown', 'value': c} for c in codes] + \
              [{'type': 'keyUp', 'value': c} for c in reversed(codes)]
    driver.command('POST', '/actions', {'actions': [
        {'type': 'key', 'id': 'keyboard', 'actions': actions}]})


def browser_requests(environment, count):
    """Sends `count` status requests through the test native host, as a browser would, and gives
    the replies."""
    frames = b''
    for n in range(count):
        body = json.dumps({'v': 1, 'id': 'r%d' % n, 'type': 'status'}).encode('utf-8')
        frames += struct.pack('<I', len(body)) + body
    host = subprocess.run([NATIVE_HOST, 'chrome-extension://%s/' % TEST_EXTENSION_ID],
                          input=frames, capture_output=True, env=environment.env, timeout=120)
    replies, out = [], host.stdout
    while len(out) >= 4:
        size = struct.unpack('<I', out[:4])[0]
        replies.append(json.loads(out[4:4 + size]))
        out = out[4 + size:]
    return replies


class PageTools:
    def show_state(self):
        """Reads the state and shows the home screen for it, as after the page's own action."""
        self.driver.execute_async('const done = arguments[arguments.length - 1];'
                                  'call("get_state").then((s) => { S = s; go({name: "home"});'
                                  ' done(); });')

    def counts(self):
        return self.driver.execute('return window.__counts;')

    def hold(self, name, count=1):
        """The answers to the next `count` calls of `name` wait for `release`."""
        self.driver.execute(HOLD_ANSWERS, name, count)

    def held(self):
        """The held calls in the order made: [name, whether the program has answered]."""
        return self.driver.execute('return window.__held.map((h) => [h.cmd, h.answered]);')

    def release(self, index):
        """Lets the held answer go, and returns once the page has dealt with it as far as it can
        without waiting for anything else (a task queued after the release runs after that)."""
        self.driver.execute_async('const done = arguments[arguments.length - 1];'
                                  'window.__held[arguments[0]].release();'
                                  'setTimeout(() => done(true), 0);', index)

    def count_calls(self):
        self.driver.execute(COUNT_CALLS)

    def in_dialog(self):
        return self.driver.execute(
            'return document.activeElement.closest(".modal") !== null;')

    def takes_click(self, label, within='body'):
        """Whether a real click at the centre of the button named `label` reaches it."""
        return self.driver.execute(
            'const b = [...document.querySelector(arguments[1]).querySelectorAll("button")]'
            '  .find((x) => x.textContent === arguments[0]);'
            'const r = b.getBoundingClientRect();'
            'const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);'
            'return at === b || b.contains(at);', label, within)

    def focused(self):
        return self.driver.execute(
            'const a = document.activeElement;'
            'return [a.tagName, a.textContent, a.closest(".detail, .topbar, .modal, .list")'
            ' ? a.closest(".detail, .topbar, .modal, .list").className : null];')


class GoldenVault(PageTools, RealPageTestCase):
    settings = VAULT_SETTINGS

    def prepare_environment(self, environment):
        super().prepare_environment(environment)
        self.password = environment.install_golden_vault()

    def unlock(self):
        self.driver.wait_for('#app input[type=password]').send_keys(self.password + '\ue007')
        self.wait_for_screen('main', timeout=20)
        self.wait_for_list(GOLDEN_TITLES)


# ---- Dialogs hold the focus; a lock takes them away; toasts never block ----------------------

class DialogFocus(GoldenVault):
    def test_tab_cycles_inside_escape_closes_anywhere_focus_goes_back(self):
        self.unlock()
        self.select('Bank')
        self.button('Edit').click()
        self.driver.wait_for('.modal textarea')
        self.driver.find_all('.modal textarea')[1].send_keys(' typed')
        for keys in (('tab',), ('shift', 'tab')):
            for n in range(20):
                press(self.driver, *keys)
                self.assertTrue(self.in_dialog(), '%s %d left the dialog: %r' %
                                ('+'.join(keys), n + 1, self.focused()))
        # Tab from Save stays in the dialog: Enter cannot reach "+ Add login" behind it.
        self.driver.execute('[...document.querySelectorAll(".modal button")]'
                            '.find((b) => b.textContent === "Save").focus();')
        press(self.driver, 'tab')
        self.assertTrue(self.in_dialog(), self.focused())
        for label in ('+ Add login', 'Lock', 'Edit'):
            self.assertFalse(self.takes_click(label, '#app'), label + ' takes a click')
        # Escape closes the dialog wherever the focus is, even on the page's body.
        self.driver.find('.modal h2').click()
        self.assertEqual(self.driver.execute('return document.activeElement.tagName;'), 'BODY')
        press(self.driver, 'escape')
        wait_until(lambda: self.driver.find('.modal') is None, what='Escape to close')
        self.assertEqual(self.focused(), ['BUTTON', 'Edit', 'detail'])
        self.assertEqual(self.ok('get_entry', {'id': self.driver.execute(
            'return document.querySelector(".detail").getAttribute("data-shows");')})['notes'],
            'PIN in the safe')

        # A declined confirmation gives the focus back to Delete; an accepted one removes the
        # login, and with it Delete: the focus goes to the screen's first field.
        self.button('Delete').click()
        self.driver.wait_for('.modal')
        self.assertEqual(self.driver.execute('return document.activeElement.className;'),
                         'primary danger')
        self.driver.find('.modal button').click()  # Cancel
        wait_until(lambda: self.driver.find('.modal') is None, what='the dialog closed')
        self.assertEqual(self.focused(), ['BUTTON', 'Delete', 'detail'])
        self.button('Delete').click()
        self.driver.wait_for('.modal button.primary').click()
        self.wait_for_toast('Login deleted.', timeout=20)
        wait_until(lambda: self.driver.execute(
            'return document.activeElement.getAttribute("aria-label");') == 'Search logins',
            what='the focus on the search box')


class LockTakesDialogs(GoldenVault):
    def test_a_lock_under_an_open_dialog_removes_it_and_its_shown_password(self):
        self.unlock()
        self.select('Bank')
        self.button('Edit').click()
        self.driver.wait_for('.modal input[autocomplete=new-password]')
        self.driver.find('.modal button.reveal').click()
        self.assertEqual(self.driver.execute(
            'const i = document.querySelector(".modal input[autocomplete=new-password]");'
            'const shown = document.querySelector(".modal .pw-shown");'
            'return [i.type, shown.hidden, shown.textContent];'),
            ['password', False, 'c0rrect-h0rse'], 'shown under a field that stays a password input')
        # The program locks: the page's process ends with the dialog, and the page loads
        # afresh on the lock screen.
        self.across_lock(lambda: self.invoke('lock'))
        self.assertIsNone(self.driver.find('.modal'))
        self.assertFalse(self.driver.execute(
            'return document.body.textContent.includes("c0rrect-h0rse") ||'
            ' [...document.querySelectorAll("input")].some((i) => i.value === "c0rrect-h0rse");'))
        self.assertEqual(self.driver.execute('return document.activeElement.autocomplete;'),
                         'current-password')


class ToastsNeverBlock(GoldenVault):
    def test_a_toast_leaves_the_add_dialogs_buttons_in_view_and_clickable(self):
        self.unlock()
        for index, (width, height) in enumerate(SIZES):
            with self.subTest(size='%dx%d' % (width, height)):
                self.resize(width, height)
                self.select('Bank')
                self.button('Copy username').click()
                self.wait_for_toast('Username copied. It will be cleared from the clipboard in '
                                    '30 seconds.')
                self.button('+ Add login').click()
                self.driver.wait_for('.modal input').send_keys('Toast test %d' % index)
                geometry = self.driver.execute(
                    'const t = document.getElementById("toast").getBoundingClientRect();'
                    'const bs = [...document.querySelectorAll(".modal button")]'
                    '  .filter((b) => ["Save", "Cancel"].includes(b.textContent));'
                    'return bs.map((b) => { const r = b.getBoundingClientRect();'
                    '  return [b.textContent, r.bottom <= innerHeight && r.top >= 0,'
                    '    r.bottom <= t.top || r.top >= t.bottom || r.right <= t.left ||'
                    '    r.left >= t.right]; });')
                self.assertEqual(geometry, [['Cancel', True, True], ['Save', True, True]])
                self.assertTrue(self.takes_click('Save', '.modal'))
                self.screenshot('dialog-add-login-under-toast-%dx%d' % (width, height))
                self.button('Save').click()
                self.wait_for_toast('Saved.', timeout=20)
                self.assertIsNone(self.driver.find('.modal'))
        self.resize(*SIZES[0])


# ---- Redraws keep what the user is doing --------------------------------------------------

class WindowFocus:
    """A real change of the window's focus: another X program takes it, then ours again."""

    def change_window_focus(self):
        self.driver.execute('window.__focused = 0;'
                            'addEventListener("focus", () => { window.__focused += 1; });')
        other = subprocess.Popen(['xmessage', '-title', 'quillnest-other-window',
                                  'Another program'], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=self.environment.env)
        self.addCleanup(stop_process, other)
        message = wait_until(lambda: find_windows('quillnest-other-window'), timeout=15,
                             what='the other window')
        ours = find_windows()

        def focused_again():
            subprocess.run(['xdotool', 'windowactivate', '--sync', message[0]], timeout=10)
            for window in ours:
                subprocess.run(['xdotool', 'windowactivate', '--sync', window], timeout=10)
            return self.driver.execute('return window.__focused;') > 0

        wait_until(focused_again, timeout=20, interval=0.5, what='the window focused again')


class LockScreensKeepTypingOnFocus(WindowFocus, PageTools, RealPageTestCase):
    settings = VAULT_SETTINGS

    def prepare_environment(self, environment):
        super().prepare_environment(environment)
        environment.install_golden_vault()

    def test_a_focus_change_keeps_the_typed_password_the_error_and_the_focus(self):
        field = self.driver.wait_for('#app input[type=password]')
        field.send_keys('not it\ue007')
        wait_until(lambda: self.texts('#app .error-text') == ['That master password is not '
                                                              'correct.'], timeout=20,
                   what='the wrong-password message')
        field.clear()
        field.send_keys('half typ')
        self.count_calls()
        self.change_window_focus()
        wait_until(lambda: self.counts()['get_state'] > 0, what='the state read on focus')
        settle(0.5)
        self.assertEqual(self.driver.execute('return document.querySelector("#app input").value;'),
                         'half typ')
        self.assertEqual(self.texts('#app .error-text'), ['That master password is not correct.'])
        self.assertEqual(self.driver.execute(
            'return document.activeElement === document.querySelector("#app input");'), True)


class ManyLogins(PageTools, RealPageTestCase):
    settings = dict(VAULT_SETTINGS, browser_integration=True)
    logins = 300
    password = 'many logins 2026'

    def prepare_environment(self, environment):
        super().prepare_environment(environment)
        subprocess.run([MAKE_LOGIN_VAULT, environment.data_path('vault.quillnest'),
                        self.password, str(self.logins)], check=True, timeout=120)

    def setUp(self):
        super().setUp()
        self.driver.wait_for('#app input[type=password]').send_keys(self.password + '\ue007')
        self.wait_for_screen('main', timeout=30)
        wait_until(lambda: self.listed() == self.logins and self.list_titles(), timeout=20,
                   what='the list')

    def listed(self):
        """The rows of the page's list once all of them have come, else None."""
        return self.driver.execute('return mainList.complete ? mainList.rows.length : null;')

    def focused_row(self):
        """The focused row's title and whether it shows whole inside the list, or None."""
        return self.driver.execute(
            'const a = document.activeElement;'
            'if (!a || !a.matches(".list button[data-id]")) return null;'
            'const l = document.querySelector(".list").getBoundingClientRect();'
            'const r = a.getBoundingClientRect();'
            'return [a.querySelector(".t").textContent,'
            ' r.top >= l.top - 0.5 && r.bottom <= l.bottom + 0.5];')


class LongListPaintsWhatShows(ManyLogins):
    def test_only_rows_in_view_are_painted_and_the_keys_walk_past_them(self):
        titles = self.driver.execute(
            'const rows = mainList.rows;'
            'return Array.from({length: rows.length}, (_, i) => rows.at(i).title);')
        painted = len(self.list_titles())
        self.assertLess(painted, self.logins // 3)
        self.assertEqual(self.list_titles(), titles[:painted])
        # Down from the search box and on, row by row, far below the rows first painted: each
        # one focused comes into view.
        self.driver.find('.searchbox input').click()
        steps = painted + 20
        for _ in range(steps):
            press(self.driver, 'down')
        wait_until(lambda: self.focused_row() == [titles[steps - 1], True],
                   what='row %d focused in view' % steps)
        self.screenshot('main-many-logins-walked-by-keys')
        press(self.driver, 'up')
        wait_until(lambda: self.focused_row() == [titles[steps - 2], True], what='a row up')
        # Scrolled to the top by the wheel's way (no key): the focused row keeps the focus while
        # out of view, and the rows in view are painted.
        self.driver.execute('document.querySelector(".list").scrollTop = 0;')
        wait_until(lambda: self.list_titles()[:3] == titles[:3], what='the top rows')
        self.assertEqual(self.focused_row(), [titles[steps - 2], False])
        # To the very end: the last rows show, and the scroll height is the whole list's.
        self.driver.execute('const l = document.querySelector(".list");'
                            'l.scrollTop = l.scrollHeight;')
        wait_until(lambda: self.list_titles()[-1:] == titles[-1:], what='the last row')
        self.assertLess(len(self.list_titles()), self.logins // 3)
        self.screenshot('main-many-logins-end')


class BrowserRequestsKeepTheList(ManyLogins):
    def test_scroll_selection_and_focus_stay_and_the_list_is_not_asked_again(self):
        # Scrolled down, a login chosen by keyboard, the focus on its row.
        self.driver.execute('const l = document.querySelector(".list"); l.scrollTop = 2500;')
        wait_until(lambda: self.driver.execute(
            'const l = document.querySelector(".list").getBoundingClientRect();'
            'return [...document.querySelectorAll(".list button[data-id]")].some((b) => {'
            ' const top = b.getBoundingClientRect().top;'
            ' return top > l.top + 40 && top < l.top + 100; });'),
            what='the rows scrolled to painted')
        row = self.driver.execute(
            'const l = document.querySelector(".list").getBoundingClientRect();'
            'return [...document.querySelectorAll(".list button[data-id]")].find((b) =>'
            ' b.getBoundingClientRect().top > l.top + 40);')
        Element(self.driver, row[ELEMENT_KEY]).click()
        wait_until(lambda: self.texts('.detail h1'), what='the details')
        self.driver.execute('document.querySelector(".list button.selected").focus();')
        before = self.driver.execute(
            'return [document.querySelector(".list").scrollTop,'
            ' document.activeElement.getAttribute("data-id"),'
            ' document.querySelector(".list button.selected").getAttribute("data-id"),'
            ' document.querySelector(".detail h1").textContent];')
        self.assertGreater(before[0], 1000)
        self.count_calls()

        replies = browser_requests(self.environment, 3)
        self.assertEqual([r.get('ok') for r in replies], [True] * 3, replies)
        wait_until(lambda: self.counts()['get_state'] > 0, timeout=15,
                   what='the state read after the requests')
        settle(1.0)
        after = self.driver.execute(
            'return [document.querySelector(".list").scrollTop,'
            ' document.activeElement.getAttribute("data-id"),'
            ' document.querySelector(".list button.selected").getAttribute("data-id"),'
            ' document.querySelector(".detail h1").textContent];')
        self.assertEqual(after, before)
        self.assertEqual(self.counts()['list_entries'], 0)


class BrowserRequestFlood(ManyLogins):
    def test_one_read_of_the_state_in_flight_however_many_requests(self):
        self.driver.execute('window.__events = 0; window.__QUILLNEST__.event.listen('
                            '"state-changed", () => { window.__events += 1; });')
        self.count_calls()
        replies = browser_requests(self.environment, 2000)
        self.assertEqual(len(replies), 2000)
        seen = [-1]

        def quiet():
            # The events have stopped coming and the page has no read in flight.
            events = self.driver.execute('return window.__events;')
            counts = self.counts()
            done = events > 0 and events == seen[0] and counts['inFlight'] == 0
            seen[0] = events
            return done

        wait_until(quiet, timeout=60, interval=1.0, what='the events and reads to end')
        events = seen[0]
        counts = self.counts()
        self.assertEqual(counts['mostInFlight'], 1, counts)
        self.assertLessEqual(counts['get_state'], events + 1, counts)
        self.assertEqual(counts['list_entries'], 0, counts)
        self.assertEqual(self.screen(), 'main')


# ---- The page's own rules against the stand-in ---------------------------------------------

ROWS = [{'id': 'a', 'title': 'Bank', 'site': 'bank.example', 'username': 'ann',
         'has_password': True},
        {'id': 'b', 'title': 'Mail', 'site': '', 'username': '', 'has_password': False}]
BANK = {'id': 'a', 'title': 'Bank', 'websites': ['bank.example'], 'web_hosts': ['bank.example'],
        'username': 'ann', 'email': '', 'notes': '', 'extras': [], 'row': 0,
        'has_password': True, 'editable': True}


# The focused control as the user knows it: a radio button by its value, a field by its label,
# a button by its text; anything outside the open dialog says so.
FOCUSED_CONTROL = '''
const a = document.activeElement;
const where = a.closest(".modal") ? "" : "outside the dialog: ";
if (a.type === "radio") return where + "radio " + a.value;
if (a.labels && a.labels.length) return where + a.labels[0].textContent;
return where + (a.tagName === "BUTTON" ? a.textContent : a.tagName);
'''


class StandInMainScreen(PageTools, PageTestCase):
    answers = {'get_state': {'ok': UNLOCKED_VAULT}, 'list_entries': {'ok': ROWS},
               'get_entry': {'ok': BANK}, 'copy_field': {'ok': 30}}

    def setUp(self):
        super().setUp()
        self.wait_for_screen('main')
        wait_until(lambda: self.texts('.list button .t') == ['Bank', 'Mail'], what='the list')

    def select_bank(self):
        self.driver.find('.list button[data-id=a]').click()
        wait_until(lambda: self.texts('.detail h1') == ['Bank'], what='the details')


class DialogTabOrder(StandInMainScreen):
    """Tab walks forward through every control of a dialog and from the last back to the first;
    Shift+Tab walks back and from the first to the last. Real key presses."""

    def walk(self, keys, steps):
        seen = []
        for _ in range(steps):
            press(self.driver, *keys)
            seen.append(self.driver.execute(FOCUSED_CONTROL))
        return seen

    def test_tab_and_shift_tab_visit_every_control_in_order_and_wrap(self):
        # Of the kind's two radio buttons only the chosen one takes Tab, as anywhere.
        controls = ['Name', 'Website (one per line)', 'Username or email', 'Password', 'Show',
                    'radio password', 'Generate', 'Notes', 'Cancel', 'Save']
        self.button('+ Add login').click()
        wait_until(lambda: self.driver.execute(FOCUSED_CONTROL) == 'Name',
                   what='the first field focused')
        self.screenshot('dialog-add-login-tab-order')
        self.assertEqual(self.walk(('tab',), len(controls)), controls[1:] + controls[:1])
        self.assertEqual(self.walk(('shift', 'tab'), len(controls)), controls[::-1])
        press(self.driver, 'escape')
        wait_until(lambda: self.driver.find('.modal') is None, what='the dialog closed')

        # A confirmation opens on its OK button (Enter confirms a delete), the last control:
        # Tab goes round to Cancel and on to OK again, Shift+Tab the other way.
        self.select_bank()
        self.button('Delete').click()
        wait_until(lambda: self.driver.execute(FOCUSED_CONTROL) == 'Delete',
                   what='the OK button focused')
        self.assertEqual(self.walk(('tab',), 4), ['Cancel', 'Delete', 'Cancel', 'Delete'])
        self.assertEqual(self.walk(('shift', 'tab'), 4), ['Cancel', 'Delete', 'Cancel', 'Delete'])
        press(self.driver, 'escape')
        wait_until(lambda: self.driver.find('.modal') is None, what='the confirmation closed')
        self.assertEqual(self.calls('delete_entry'), [])


# Where the toast's middle is, and what a click there meets: the element there, and the first
# element under that point that is not the toast or inside it.
TOAST_MIDDLE = '''
const t = document.getElementById("toast");
const r = t.getBoundingClientRect();
const x = Math.round(r.left + r.width / 2);
const y = Math.round(r.top + r.height / 2);
const name = (e) => e ? e.tagName + (e.className ? "." + e.className : "") : null;
const at = document.elementFromPoint(x, y);
const beneath = document.elementsFromPoint(x, y).find((e) => !t.contains(e));
return {x, y, at: name(at), onToast: t.contains(at), beneath: name(beneath),
        same: at === beneath};
'''


class ToastOverTheMainScreen(BothSizes, StandInMainScreen):
    def test_the_toast_lets_points_and_clicks_through_to_what_lies_beneath(self):
        self.select_bank()
        for width, height in SIZES:
            with self.subTest(size='%dx%d' % (width, height)):
                self.resize(width, height)
                self.button('Copy username').click()
                # Once it shows, the toast stays while it is looked at, however slow the machine.
                wait_until(lambda: self.driver.execute(
                    'const t = document.getElementById("toast");'
                    'if (t.hidden || t.textContent !== arguments[0]) return false;'
                    'clearTimeout(toastTimer); return true;',
                    'Username copied. It will be cleared from the clipboard in 30 seconds.'),
                    what='the toast')
                middle = self.driver.execute(TOAST_MIDDLE)
                self.assertFalse(middle['onToast'], middle)
                self.assertTrue(middle['same'], middle)
                # A real click there lands on what lies beneath.
                self.driver.execute(
                    'window.__clicked = null; document.addEventListener("click", (e) => {'
                    ' window.__clicked = [e.target === document.elementsFromPoint('
                    '  e.clientX, e.clientY).find((x) => !document.getElementById("toast")'
                    '  .contains(x)), document.getElementById("toast").contains(e.target),'
                    '  document.getElementById("toast").hidden]; }, {capture: true, once: true});')
                self.driver.command('POST', '/actions', {'actions': [{
                    'type': 'pointer', 'id': 'mouse', 'parameters': {'pointerType': 'mouse'},
                    'actions': [{'type': 'pointerMove', 'duration': 0, 'origin': 'viewport',
                                 'x': middle['x'], 'y': middle['y']},
                                {'type': 'pointerDown', 'button': 0},
                                {'type': 'pointerUp', 'button': 0}]}]})
                self.assertEqual(wait_until(lambda: self.driver.execute(
                    'return window.__clicked;'), what='the click'), [True, False, False])
                self.screenshot('main-toast-%dx%d' % (width, height))
        self.resize(*SIZES[0])


class StandInLog:
    def answers_log(self):
        path = self.call_log + '.answers'
        if not os.path.exists(path):
            return []
        with open(path, encoding='utf-8') as f:
            return [json.loads(line) for line in f if line.strip()]

    def answered(self, name):
        return [a for a in self.answers_log() if a['name'] == name]

    def most_in_flight(self, name):
        """The most calls of `name` that waited for their answers at one time."""
        calls = self.calls(name)
        done = {a['seq']: a['after'] for a in self.answered(name)}
        most = 0
        for c in calls:
            end = done.get(c['seq'], float('inf'))
            most = max(most, sum(1 for d in calls if c['seq'] <= d['seq'] <= end))
        return most


class EventFloods(StandInLog, PageTestCase):
    answers = {'get_state': {'ok': UNLOCKED_VAULT, 'delay_ms': 1500},
               'list_entries': {'ok': ROWS}, 'get_entry': {'ok': BANK}}

    def test_events_share_one_read_and_leave_the_list_alone(self):
        self.wait_for_screen('main')
        wait_until(lambda: self.texts('.list button .t') == ['Bank', 'Mail'], what='the list')
        lists = len(self.calls('list_entries'))
        reads = len(self.calls('get_state'))
        last = {'action': 'copy', 'title': 'Bank', 'site': 'bank.example', 'browser': 'chrome',
                'at': '2026-03-02T18:30:00Z'}
        self.set_answers(dict(self.answers, get_state={'ok': dict(UNLOCKED_VAULT,
                                                                  last_browser=last),
                                                       'delay_ms': 1500}))
        for _ in range(30):
            self.emit('state-changed')
        wait_until(lambda: 'Last browser request: copied' in self.texts('.statusline')[0],
                   timeout=30, what='the status line')
        wait_until(lambda: len(self.answered('get_state')) == len(self.calls('get_state')),
                   timeout=30, what='the reads to end')
        settle(0.5)
        self.assertEqual(self.most_in_flight('get_state'), 1)
        self.assertLess(len(self.calls('get_state')) - reads, 30)
        self.assertEqual(len(self.calls('list_entries')), lists)


class RebuildsUnderTheUser(StandInLog, PageTools, PageTestCase):
    """A screen rebuilt after the page's own action keeps its buttons where they were, and waits
    while a mouse button is held: the click the user is making lands on what they pressed."""
    answers = {'get_state': {'ok': dict(UNLOCKED_VAULT, browser_integration=True)},
               'list_entries': {'ok': ROWS},
               'browser_status': {'ok': [{'browser': 'Chrome', 'detected': True,
                                          'installed': True}], 'delay_ms': 1500},
               'browser_apps': {'ok': []}, 'browser_remove': {'ok': None}}

    def setUp(self):
        super().setUp()
        self.show_state()
        self.driver.execute('go({name: "settings"});')
        self.wait_for_screen('settings')
        self.button('Turn off browser filling', timeout=30)

    def rebuild(self):
        """Reads the state and rebuilds the screen, as after the page's own action."""
        self.driver.execute_async('const done = arguments[arguments.length - 1];'
                                  'refresh().then(() => done(true));')

    def test_a_rebuilt_browser_card_keeps_its_buttons_while_it_checks_again(self):
        self.driver.execute(
            'window.__gone = 0;'
            'new MutationObserver(() => {'
            '  const card = document.querySelector(".browser-status");'
            '  if (!card || !card.querySelector("button")) window.__gone += 1;'
            '}).observe(document.getElementById("app"), {childList: true, subtree: true});')
        checks = len(self.calls('browser_status'))
        self.rebuild()
        wait_until(lambda: len(self.answered('browser_status')) > checks, timeout=30,
                   what='the card checked again')
        settle(0.3)
        self.assertEqual(self.driver.execute('return window.__gone;'), 0)
        self.assertEqual(self.texts('.browser-list li'), ['Chrome: set up for the extension'])

    def test_a_rebuild_between_press_and_release_keeps_the_click(self):
        button = self.button('Turn off browser filling')
        self.driver.execute('arguments[0].scrollIntoView({block: "center"});',
                            {ELEMENT_KEY: button.id})
        self.driver.command('POST', '/actions', {'actions': [{
            'type': 'pointer', 'id': 'mouse', 'parameters': {'pointerType': 'mouse'},
            'actions': [{'type': 'pointerMove', 'duration': 0, 'x': 0, 'y': 0,
                         'origin': {ELEMENT_KEY: button.id}},
                        {'type': 'pointerDown', 'button': 0}]}]})
        self.rebuild()
        self.driver.command('POST', '/actions', {'actions': [{
            'type': 'pointer', 'id': 'mouse', 'parameters': {'pointerType': 'mouse'},
            'actions': [{'type': 'pointerUp', 'button': 0}]}]})
        wait_until(lambda: self.calls('browser_remove'), what='the click on Turn off')
        wait_until(lambda: self.texts('#toast') == ['Browser filling is off.'], what='the toast')


def inspect_answer(**changes):
    info = {'kind': {'kind': 'xlsx'}, 'needs_password': False, 'sheets': ['Logins'],
            'protection': None, 'encrypted': False, 'file_name': 'book.xlsx'}
    info.update(changes)
    return info


class LateAnswers(StandInLog, PageTools, PageTestCase):
    answers = {'get_state': {'ok': state()}, 'pick_file': {'ok': '/files/book.xlsx'},
               'inspect_file': {'ok': inspect_answer(), 'delay_ms': LATE_MS},
               'preview_mapping': {'error': 'should not be asked'},
               'cancel_pending': {'ok': None}}

    def test_an_inspection_after_cancel_is_dropped_with_its_file(self):
        self.button('Choose my spreadsheet').click()
        self.button('Choose spreadsheet…').click()
        wait_until(lambda: self.calls('inspect_file'), what='the inspection asked')
        self.button('Cancel').click()
        self.wait_for_screen('chooser', timeout=30)  # Cancel waits for the inspection to end
        answer = wait_until(lambda: self.answered('inspect_file'), timeout=30,
                            what='the late inspection')[0]
        wait_until(lambda: [c for c in self.calls('cancel_pending') if c['seq'] > answer['after']],
                   what='the chosen file dropped after the late answer')
        settle(0.5)
        self.assertEqual(self.screen(), 'chooser')
        self.assertEqual(self.calls('preview_mapping'), [])

    def test_a_backup_picked_after_cancel_opens_nothing(self):
        self.set_answers({'get_state': {'ok': UNLOCKED_VAULT}, 'list_entries': {'ok': ROWS},
                          'pick_file': {'ok': '/files/old.quillnest', 'delay_ms': LATE_MS},
                          'browser_status': {'ok': []}, 'browser_apps': {'ok': []}})
        self.show_state()
        self.driver.execute('go({name: "restore", step: "pick"});')
        self.button('Choose backup file…').click()
        wait_until(lambda: self.calls('pick_file'), what='the dialog asked for')
        self.button('Cancel').click()
        self.wait_for_screen('settings')
        wait_until(lambda: self.answered('pick_file'), timeout=30, what='the late path')
        settle(0.5)
        self.assertEqual(self.screen(), 'settings')

    def test_a_preference_saved_after_leaving_settings_shows_nothing(self):
        self.set_answers({'get_state': {'ok': UNLOCKED_VAULT}, 'list_entries': {'ok': ROWS},
                          'set_preferences': {'ok': None, 'delay_ms': LATE_MS},
                          'browser_status': {'ok': []}, 'browser_apps': {'ok': []}})
        self.show_state()
        self.driver.execute('go({name: "settings"});')
        self.wait_for_screen('settings')
        self.driver.execute('const s = document.querySelector("#app select");'
                            's.value = "15"; s.dispatchEvent(new Event("change"));')
        self.button('← Back to my logins').click()
        self.wait_for_screen('main')
        wait_until(lambda: self.answered('set_preferences'), timeout=30, what='the late answer')
        settle(1.0)
        self.assertNotIn('Saved.', self.texts('#toast'))
        self.assertEqual(self.screen(), 'main')

    def test_saved_is_not_shown_when_the_state_read_after_saving_comes_after_leaving(self):
        # The preference is saved at once; the state read that follows it comes late.
        self.set_answers({'get_state': {'ok': UNLOCKED_VAULT}, 'list_entries': {'ok': ROWS},
                          'set_preferences': {'ok': None},
                          'browser_status': {'ok': []}, 'browser_apps': {'ok': []}})
        self.show_state()
        self.driver.execute('go({name: "settings"});')
        self.wait_for_screen('settings')
        self.hold('get_state')
        self.set_answers({'get_state': {'ok': dict(UNLOCKED_VAULT, idle_lock_minutes=15)},
                          'list_entries': {'ok': ROWS}, 'set_preferences': {'ok': None},
                          'browser_status': {'ok': []}, 'browser_apps': {'ok': []}})
        self.driver.execute('const s = document.querySelector("#app select");'
                            's.value = "15"; s.dispatchEvent(new Event("change"));')
        wait_until(lambda: self.held() == [['get_state', True]], what='the state read held')
        self.assertEqual([c['args'] for c in self.calls('set_preferences')], [{'idle': 15}])
        self.button('← Back to my logins').click()
        self.wait_for_screen('main')
        wait_until(lambda: self.texts('.list button .t') == ['Bank', 'Mail'], what='the list')
        self.release(0)
        # The late state is the program's news for the screen the user went to: it is taken in,
        # and the "Saved." meant for Settings is not shown there.
        self.assertEqual(self.driver.execute('return S.idle_lock_minutes;'), 15)
        wait_until(lambda: 'It locks after 15 minutes' in self.texts('.statusline')[0],
                   what='the status line following the late state')
        self.assertEqual(self.driver.execute(
            'const t = document.getElementById("toast"); return [t.hidden, t.textContent];'),
            [True, ''])
        self.assertEqual(self.screen(), 'main')
        self.assertEqual(self.texts('.list button .t'), ['Bank', 'Mail'])
        self.screenshot('main-after-a-late-state-read-from-settings')

    def test_an_older_value_that_comes_after_a_newer_one_is_not_shown(self):
        answers = {'get_state': {'ok': UNLOCKED_VAULT}, 'copy_generated': {'ok': 30}}
        self.set_answers(dict(answers, generate_password={'ok': 'First value 1'}))
        self.show_state()
        self.driver.execute('go({name: "generator"});')
        wait_until(lambda: self.texts('.gen-value') == ['First value 1'], what='the first value')
        again = self.driver.find('button[aria-label="Generate a new one"]')
        self.hold('generate_password')
        self.set_answers(dict(answers, generate_password={'ok': 'Older value 2'}))
        again.click()
        wait_until(lambda: self.held() == [['generate_password', True]],
                   what='the older value held')
        # An option changed meanwhile asks again, and that answer comes first.
        self.set_answers(dict(answers, generate_password={'ok': 'Newer value 3'}))
        self.driver.execute(SET, 'Length', '30')
        wait_until(lambda: self.texts('.gen-value') == ['Newer value 3'], what='the newer value')
        self.release(0)
        self.assertEqual(self.texts('.gen-value'), ['Newer value 3'])
        self.assertIs(again.prop('disabled'), False)
        self.screenshot('generator-newer-value-kept')
        self.button('Copy').click()
        wait_until(lambda: self.calls('copy_generated'), what='the copy')
        self.assertEqual([c['args'] for c in self.calls('copy_generated')],
                         [{'password': 'Newer value 3'}])
        self.assertEqual([c['args']['password']['length'] for c in
                          self.calls('generate_password')], [20, 20, 30])

    def test_the_edit_dialogs_generator_keeps_what_the_newest_request_made(self):
        answers = {'get_state': {'ok': UNLOCKED_VAULT}, 'list_entries': {'ok': ROWS}}
        self.set_answers(dict(answers, generate_password={'ok': 'First value 1'}))
        self.show_state()
        self.wait_for_screen('main')
        self.button('+ Add login').click()
        field = self.driver.wait_for('.modal input[autocomplete=new-password]')
        self.button('Generate').click()
        wait_until(lambda: field.prop('value') == 'First value 1', what='the first value')
        self.hold('generate_password')
        self.set_answers(dict(answers, generate_password={'ok': 'Older password 2'}))
        self.button('↻ Generate another').click()
        wait_until(lambda: self.held() == [['generate_password', True]],
                   what='the older value held')
        # A passcode chosen meanwhile is made at once, and comes first.
        self.set_answers(dict(answers, generate_password={'ok': 'newer passcode 3'}))
        self.driver.find('.modal input[value=passcode]').click()
        wait_until(lambda: field.prop('value') == 'newer passcode 3', what='the passcode')
        self.release(0)
        self.assertEqual(field.prop('value'), 'newer passcode 3')
        self.assertEqual([c['args'] for c in self.calls('generate_password')],
                         [{'kind': 'password'}, {'kind': 'password'}, {'kind': 'passcode'}])
        self.driver.find('.modal button.reveal').click()
        self.screenshot('dialog-add-login-newest-generated-kept')

    def test_copy_and_add_wait_for_the_value_being_made(self):
        self.set_answers({'get_state': {'ok': UNLOCKED_VAULT},
                          'generate_password': {'ok': 'First value 1', 'delay_ms': 0},
                          'copy_generated': {'ok': 30}})
        self.show_state()
        self.driver.execute('go({name: "generator"});')
        wait_until(lambda: self.texts('.gen-value') == ['First value 1'], what='the first value')
        self.set_answers({'get_state': {'ok': UNLOCKED_VAULT},
                          'generate_password': {'ok': 'Second value 2', 'delay_ms': LATE_MS},
                          'copy_generated': {'ok': 30}})
        self.driver.find('button[aria-label="Generate a new one"]').click()
        buttons = ('return [...document.querySelectorAll("#app button")].filter((b) =>'
                   ' ["Copy", "Add as a new login…"].includes(b.textContent))'
                   '.map((b) => b.disabled);')
        self.assertEqual(self.driver.execute(buttons), [True, True])
        wait_until(lambda: self.texts('.gen-value') == ['Second value 2'], timeout=30,
                   what='the new value')
        self.assertEqual(self.driver.execute(buttons), [False, False])
        self.button('Copy').click()
        wait_until(lambda: self.calls('copy_generated'), what='the copy')
        self.assertEqual([c['args'] for c in self.calls('copy_generated')],
                         [{'password': 'Second value 2'}])


# ---- A failed Refresh ------------------------------------------------------------------------

class FailedRefresh(PageTools, RealPageTestCase):
    settings = {'onboarded': True, 'browser_step_done': True}

    def prepare_environment(self, environment):
        super().prepare_environment(environment)
        self.path = environment.copy_fixture('logins/accounts.xlsx')

    def test_a_refresh_that_fails_shows_the_error_screen_not_the_old_logins(self):
        info = self.ok('inspect_file', {'path': self.path})
        preview = self.ok('preview_mapping', {'sheet': 'Accounts', 'headerRow': None,
                                              'columns': None})
        count = self.ok('excel_accept', {'mapping': preview['mapping']})
        self.assertIn('Accounts', info['sheets'])
        self.show_state()
        wait_until(lambda: len(self.list_titles()) == count, what='the rows')
        os.remove(self.path)
        self.button('Refresh').click()
        self.wait_for_screen('excel-error', timeout=20)
        self.assertEqual(self.texts('#app p.muted'), ['Looking for: ' + self.path])
        error = self.texts('#app .notice.error')
        self.assertEqual(len(error), 1)
        self.assertTrue(error[0])
        self.wait_for_toast(error[0])
        self.assertEqual(self.state()['lock'], 'error')
        self.assertEqual(self.driver.find_all('.list button'), [])

    def state(self):
        return self.ok('get_state')


# ---- Texts from data keep their direction to themselves ---------------------------------

# A right-to-left override that is never closed: without isolation it reverses whatever follows
# it in the same paragraph.
OVERRIDE = 'evil\u202egnp.exe'

# Whether the word right after the data text still reads from left to right.
READS_LEFT_TO_RIGHT = '''
const [css, word] = arguments;
const el = document.querySelector(css);
const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const at = node.textContent.indexOf(word);
  if (at < 0) continue;
  const first = document.createRange();
  first.setStart(node, at); first.setEnd(node, at + 1);
  const last = document.createRange();
  last.setStart(node, at + word.length - 1); last.setEnd(node, at + word.length);
  return first.getBoundingClientRect().left < last.getBoundingClientRect().left;
}
return null;
'''


class DirectionIsolation(PageTools, BothSizes, PageTestCase):
    answers = {'get_state': {'ok': state(mode='excel', lock='locked',
                                         excel=excel_view(file_name=OVERRIDE + '.xlsx'))}}

    def reads_left_to_right(self, css, word):
        return self.driver.execute(READS_LEFT_TO_RIGHT, css, word)

    def test_an_override_in_a_file_name_title_or_site_stays_inside_it(self):
        self.wait_for_screen('locked-excel')
        self.assertTrue(self.reads_left_to_right('#app p', 'Quillnest'))
        self.set_answers({
            'get_state': {'ok': state(mode='excel', lock='unlocked', browser_step_done=True,
                                      excel=excel_view(file_name=OVERRIDE + '.xlsx', count=1,
                                                       encrypted=False))},
            'list_entries': {'ok': [{'id': 'a', 'title': OVERRIDE, 'site': OVERRIDE,
                                     'username': 'ann', 'has_password': False}]},
            'get_entry': {'ok': dict(BANK, title=OVERRIDE, editable=False)}})
        self.show_state()
        self.wait_for_screen('main')
        wait_until(lambda: self.texts('.list button .t'), what='the row')
        self.assertTrue(self.reads_left_to_right('.statusline', 'Quillnest'))
        self.assertTrue(self.reads_left_to_right('.list button .s', 'ann'))
        self.screenshots('direction-isolated')


if __name__ == '__main__':
    unittest.main()
