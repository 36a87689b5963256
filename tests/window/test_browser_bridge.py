"""The browser bridge end to end: the test program with a vault of 10,000 generated logins, the
test build of the native host beside it, and a real headless Chromium with the test extension.

The program installs the browser integration itself (browser_install through the page) into a
temporary HOME and XDG_CONFIG_HOME; Chromium then runs on that configuration's own profile, so
every message reaches the program through the link the program made. One program and one
browser serve all the checks, which run in the order of their names.
"""

import json
import os
import struct
import subprocess
import unittest

from quillnest_window import (DESKTOP_TEST, AppEnvironment, WebDriver, read_clipboard,
                              wait_until)

MAKE_LOGIN_VAULT = os.environ.get('QUILLNEST_MAKE_LOGIN_VAULT', '')
NODE = os.environ.get('QUILLNEST_NODE', 'node')
NODE_MODULES = os.environ.get('QUILLNEST_NODE_MODULES', '')
HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'chromium_native.js')

EXTENSION_ID = 'emeclpdeiojpabkkpdhbgkcaokpdnbnd'
PASSWORD = 'bridge end to end 2026'
LOGINS = 10000
LINK_NAME = 'com.quillnest.native.json'
BROWSERS = ['Chrome', 'Chromium', 'Edge', 'Firefox']


class Chromium:
    """The helper process: one line of JSON in, one reply line out."""

    def __init__(self, profile, env):
        self.log = open(os.path.join(os.path.dirname(profile), 'chromium.log'), 'w+b')
        self.process = subprocess.Popen([NODE, HELPER, profile, NODE_MODULES], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.log, text=True, bufsize=1)
        ready = self._line()
        if 'ready' not in ready:
            raise AssertionError('chromium did not start: %r' % ready)
        self.extension_url = ready['ready']

    def _line(self):
        line = self.process.stdout.readline()
        if not line:
            self.log.seek(0)
            raise AssertionError('the chromium helper ended:\n' +
                                 self.log.read().decode('utf-8', 'replace')[-4000:])
        return json.loads(line)

    def send(self, message):
        self.process.stdin.write(json.dumps(message) + '\n')
        return self._line()

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.log.close()


def login(n):
    services = ['Bank', 'Mail', 'Shop', 'Cloud', 'Forum', 'Travel', 'Phone', 'Energy',
                'Insurance', 'Streaming']
    return {'id': '00000000-0000-4000-8000-%012d' % n, 'title': '%s %d' % (services[n % 10], n),
            'username': 'user%d@mail.example' % n, 'password': 'pw-%d-Xq7!zL' % n,
            'origin': 'https://login.service%d.example' % n}


class BrowserBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.environment = AppEnvironment()
        env = cls.environment
        try:
            subprocess.run([MAKE_LOGIN_VAULT, env.data_path('vault.quillnest'), PASSWORD,
                            str(LOGINS)], check=True, timeout=120)
            env.write_settings({'version': 1, 'onboarded': True, 'mode': 'vault',
                                'browser_integration': False, 'browser_step_done': True})
            cls.config = env.env['XDG_CONFIG_HOME']
            cls.profile = os.path.join(cls.config, 'chromium')
            cls.driver = WebDriver(DESKTOP_TEST, env.env)
            cls.driver.wait_for('#app > .page')
            # Filling off: the start wrote no link.
            cls.link_before_install = os.path.lexists(
                os.path.join(cls.profile, 'NativeMessagingHosts', LINK_NAME))
            cls.installed = cls.invoke('browser_install')
            cls.chromium = Chromium(cls.profile, env.env)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for name in ('chromium', 'driver'):
            part = cls.__dict__.get(name)
            if part is not None:
                (part.close if name == 'chromium' else part.quit)()
        cls.environment.close()

    @classmethod
    def invoke(cls, name, args=None):
        return cls.driver.execute_async(
            'const done = arguments[arguments.length - 1];'
            'window.__QUILLNEST__.core.invoke(arguments[0], arguments[1])'
            '.then((v) => done({ok: v}), (e) => done({error: e.message}));',
            name, args if args is not None else {})

    def send(self, message):
        return self.chromium.send(dict({'v': 1, 'id': 'r1'}, **message))

    def error_of(self, reply):
        self.assertFalse(reply.get('ok'), reply)
        return reply['error']['code']

    def test_1_install_links_the_profile_to_the_programs_manifest(self):
        self.assertFalse(self.link_before_install)
        statuses = self.installed['ok']
        self.assertEqual([(s['browser'], s['installed']) for s in statuses],
                         [(b, True) for b in BROWSERS])
        link = os.path.join(self.profile, 'NativeMessagingHosts', LINK_NAME)
        self.assertEqual(statuses[1]['location'], link)
        target = os.readlink(link)
        self.assertTrue(os.path.isabs(target), target)
        with open(target, encoding='utf-8') as f:
            manifest = json.load(f)
        self.assertEqual(os.path.dirname(manifest['path']), os.path.dirname(DESKTOP_TEST))
        self.assertIn('chrome-extension://%s/' % EXTENSION_ID, manifest['allowed_origins'])
        self.assertTrue(self.chromium.extension_url.startswith(
            'chrome-extension://%s/' % EXTENSION_ID))
        # The program answers, not the host's own "not running".
        status = self.send({'type': 'status'})['result']
        self.assertEqual((status['app'], status['mode'], status['state']),
                         ('running', 'vault', 'locked'))

    def test_2_locked_then_matches_fill_and_copy(self):
        one = login(4242)
        reply = self.send({'type': 'list_matches', 'origin': one['origin']})
        self.assertEqual(self.error_of(reply), 'locked')
        self.assertEqual(self.invoke('vault_unlock', {'password': PASSWORD}), {'ok': None})

        reply = self.send({'type': 'list_matches', 'origin': one['origin']})
        self.assertTrue(reply['ok'], reply)
        self.assertEqual(reply['result']['matches'], [{
            'entry_id': one['id'], 'match': 'exact', 'site': 'login.service4242.example',
            'title': one['title'], 'username': one['username']}])
        self.assertEqual(self.send({'type': 'list_matches',
                                    'origin': 'https://nothing.example'})['result']['matches'], [])

        reply = self.send({'type': 'get_fill', 'entry_id': one['id'], 'origin': one['origin']})
        self.assertEqual(reply['result'], {'password': one['password'],
                                           'username': one['username']})
        self.assertEqual(self.error_of(self.send({'type': 'get_fill', 'entry_id': one['id'],
                                                  'origin': login(7)['origin']})), 'no_match')

        other = login(9001)
        reply = self.send({'type': 'copy', 'entry_id': other['id'], 'field': 'password',
                           'origin': other['origin']})
        self.assertEqual(reply['result'], {'clear_after_seconds': 30, 'copied': 'password'})
        wait_until(lambda: read_clipboard() == other['password'], what='the copied password')
        self.assertEqual(read_clipboard('x-kde-passwordManagerHint'), 'secret')
        self.assertIn('x-kde-passwordManagerHint', read_clipboard('TARGETS'))

        state = self.invoke('get_state')['ok']
        self.assertEqual(state['extensions_seen'], ['chrome'])
        last = state['last_browser']
        self.assertEqual((last['action'], last['title'], last['site'], last['browser']),
                         ('copy', other['title'], 'login.service9001.example', 'chrome'))

    def test_2b_a_burst_ends_with_the_page_showing_the_last_request(self):
        # 200 status requests with 20 fills among them, written to one host in one go: the
        # program announces "state-changed" coalesced, and still the page ends up showing the
        # last fill, read after it.
        host = subprocess.Popen([os.path.join(os.path.dirname(DESKTOP_TEST),
                                              'quillnest-native-host'),
                                 'chrome-extension://%s/' % EXTENSION_ID],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=self.environment.env)
        try:
            messages = []
            for i in range(200):
                messages.append({'v': 1, 'id': 's%d' % i, 'type': 'status'})
                if i % 10 == 9:
                    one = login(5000 + i // 10)
                    messages.append({'v': 1, 'id': 'f%d' % i, 'type': 'get_fill',
                                     'entry_id': one['id'], 'origin': one['origin']})
            data = b''
            for message in messages:
                body = json.dumps(message).encode('utf-8')
                data += struct.pack('<I', len(body)) + body
            host.stdin.write(data)
            host.stdin.close()
            replies = []
            while True:
                prefix = host.stdout.read(4)
                if len(prefix) < 4:
                    break
                replies.append(json.loads(host.stdout.read(struct.unpack('<I', prefix)[0])))
            host.wait(timeout=60)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
            host.stdout.close()
        self.assertEqual(len(replies), len(messages))
        self.assertTrue(all(r.get('ok') for r in replies), [r for r in replies if not r['ok']])
        last = login(5019)
        wait_until(lambda: ('“%s”' % last['title']) in self.driver.execute(
            'const s = document.querySelector("#app .statusline");'
            'return s ? s.textContent : "";'), timeout=60, what='the last fill on the page')

    def test_3_filling_turned_off(self):
        self.assertEqual(self.invoke('set_preferences', {'browser': False}), {'ok': None})
        try:
            reply = self.send({'type': 'list_matches', 'origin': login(1)['origin']})
            self.assertEqual(reply['error'], {
                'code': 'not_allowed',
                'message': 'Browser filling is turned off in Quillnest Settings.'})
            self.assertEqual(self.send({'type': 'status'})['result']['state'], 'unlocked')
        finally:
            self.assertEqual(self.invoke('set_preferences', {'browser': True}), {'ok': None})

    def test_4_rate_limit(self):
        one = login(12)
        replies = []
        # Earlier checks used some of the 30; 31 more reach the limit whatever they left.
        for _ in range(31):
            replies.append(self.send({'type': 'get_fill', 'entry_id': one['id'],
                                      'origin': one['origin']}))
            if not replies[-1].get('ok'):
                break
        self.assertEqual(replies[-1]['error'], {
            'code': 'rate_limited', 'message': 'Too many requests. Wait a minute and try again.'})
        self.assertTrue(all(r.get('ok') for r in replies[:-1]))
        # Lists are not limited.
        self.assertTrue(self.send({'type': 'list_matches', 'origin': one['origin']})['ok'])


if __name__ == '__main__':
    unittest.main()
