"""The page's content security policy and the view's refusals, in the real program.

The policy tests run the test program with its command layer, on a fresh data folder: the page
shows the mode chooser. The start-error screen is shown by the stand-in with no commands at all,
so the page's first get_state fails.
"""

import http.server
import threading
import time
import unittest

from quillnest_window import DESKTOP_TEST, PageTestCase, wait_until

# Names that differ from a command's only in letter case or a blank, and names of no command.
NOT_COMMANDS = ['Lock', 'lock ', 'nope', '<b>x</b>', 'browser_status ', 'Check_for_update',
                'install_update ']


class RecordingServer:
    """A local HTTP server that records every request it gets."""

    def __init__(self):
        self.requests = []
        recorder = self.requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                recorder.append(self.path)
                self.send_response(200)
                self.send_header('Content-Type', 'text/html')
                self.send_header('Access-Control-Allow-Origin', '*')
                self.end_headers()
                self.wfile.write(b'<p>elsewhere</p>')

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.url = 'http://127.0.0.1:%d' % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# Records every policy violation on the document, for the test to read.
WATCH_VIOLATIONS = '''
window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__violations.push({directive: e.effectiveDirective, blocked: e.blockedURI});
});
'''


class PagePolicy(PageTestCase):
    program = property(lambda self: DESKTOP_TEST)

    def setUp(self):
        super().setUp()
        self.server = RecordingServer()
        self.addCleanup(self.server.close)
        self.driver.execute(WATCH_VIOLATIONS)

    def violations(self):
        return self.driver.execute('return window.__violations;')

    def test_unknown_commands_answer_not_found(self):
        for name in NOT_COMMANDS:
            answer = self.invoke(name, {'a': 1})
            self.assertEqual(answer, {'error': 'Command %s not found' % name, 'isError': True},
                             name)
        self.assertEqual(self.invoke('get_state', {'a': 1})['ok']['lock'], 'setup')

    def test_injected_inline_script_and_style_do_not_run(self):
        self.driver.execute('''
            const s = document.createElement('script');
            s.textContent = 'window.pwned = 1';
            document.body.append(s);
            const d = document.createElement('div');
            d.id = 'styled';
            d.setAttribute('style', 'color: rgb(255, 0, 0)');
            document.body.append(d);
            const i = document.createElement('img');
            i.setAttribute('src', 'x');
            i.setAttribute('onerror', 'window.pwned = 2');
            document.body.append(i);
        ''')
        wait_until(lambda: len(self.violations()) >= 3, what='three violations')
        self.assertIsNone(self.driver.execute('return window.pwned === undefined ? null : 1;'))
        self.assertNotEqual(self.driver.execute(
            'return getComputedStyle(document.getElementById("styled")).color;'),
            'rgb(255, 0, 0)')
        directives = {v['directive'] for v in self.violations()}
        self.assertTrue(any(d.startswith('script-src') for d in directives), directives)
        self.assertTrue(any(d.startswith('style-src') for d in directives), directives)

    def test_fetch_image_and_frame_to_a_local_server_send_no_request(self):
        answer = self.driver.execute_async('''
            const done = arguments[arguments.length - 1];
            const url = arguments[0];
            const img = document.createElement('img');
            img.src = url + '/image.png';
            document.body.append(img);
            const frame = document.createElement('iframe');
            frame.src = url + '/frame';
            document.body.append(frame);
            fetch(url + '/fetch').then(() => done('fetched'), (e) => done('refused: ' + e));
        ''', self.server.url)
        self.assertTrue(answer.startswith('refused'), answer)
        wait_until(lambda: {'connect-src'} <= {v['directive'] for v in self.violations()},
                   what='connect-src violation')
        time.sleep(0.5)
        self.assertEqual(self.server.requests, [])
        directives = {v['directive'] for v in self.violations()}
        self.assertIn('img-src', directives)

    def test_navigation_elsewhere_and_new_windows_are_refused(self):
        self.wait_for_screen('chooser')
        opened = self.driver.execute('''
            const w = window.open(arguments[0] + '/window');
            location.href = arguments[0] + '/navigate';
            return w === null;
        ''', self.server.url)
        self.assertTrue(opened)
        time.sleep(1.0)
        self.assertEqual(self.driver.url, 'quillnest://app/index.html')
        self.assertEqual(self.server.requests, [])
        for target in ['file:///etc/passwd', 'data:text/html,<p>x</p>', 'quillnest://other/']:
            self.driver.execute('location.href = arguments[0];', target)
        time.sleep(0.5)
        self.assertEqual(self.driver.url, 'quillnest://app/index.html')
        self.assertEqual(self.screen(), 'chooser')

    def test_bridge_cannot_be_replaced_by_the_page(self):
        replaced = self.driver.execute('''
            try { window.__QUILLNEST__ = {}; } catch (e) {}
            try { window.__QUILLNEST__.core.invoke = null; } catch (e) {}
            return typeof window.__QUILLNEST__.core.invoke;
        ''')
        self.assertEqual(replaced, 'function')


class StartError(PageTestCase):
    """The stand-in with no commands: the page's first get_state is not found."""

    answers = {}

    def test_start_error_screen_shows_the_unknown_command(self):
        self.wait_for_screen('start-error')
        self.assertEqual(self.texts('#app h1'), ['Quillnest couldn’t start'])
        self.assertEqual(self.texts('#app .notice.error'), ['Command get_state not found'])
        self.assertEqual(self.driver.url, 'quillnest://app/index.html')
        self.screenshot('start-error')


if __name__ == '__main__':
    unittest.main()
