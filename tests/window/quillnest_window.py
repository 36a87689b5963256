"""The window-test harness: the real desktop program under Xvfb, driven by WebKitWebDriver.

Every test module runs inside run-window-tests.sh, which gives it a private X server with openbox
and a private session bus. This module gives the tests:

- `AppEnvironment`: a temporary HOME, XDG folders, runtime folder and QUILLNEST_DATA_DIR, with
  GSETTINGS_BACKEND=memory, so no run leaves state for the next; fixtures are copied in with
  `install_golden_vault`, `write_settings`, `copy_fixture`.
- `WebDriver` and `Element`: a small client of the WebDriver protocol for WebKitWebDriver, which
  starts the test program (`--automation`) with the environment's variables.
- `PageTestCase`: a unittest base class with one program and one session per test, `screenshot`
  (two animation frames first, saved under the build folder), `invoke` (a command through the
  page's own bridge), and the stand-in's answer table (`answers`) and call log (`calls`).
- Desktop helpers: `find_windows`, `type_into_file_dialog` (the GTK chooser, through xdotool),
  `read_clipboard` (xclip).
- Child processes: `stop_process` (SIGTERM, then a kill when that is not enough) and
  `wait_or_kill` for a child asked to end some other way.
- `HOSTILE_TEXTS`: texts that must reach the page as text and nothing else.

The programs are given by the environment: QUILLNEST_DESKTOP (the product),
QUILLNEST_DESKTOP_TEST (with the WebDriver switch), QUILLNEST_DESKTOP_STANDIN (the same with a
stand-in command table), QUILLNEST_SCREENSHOTS (where pictures go).

Waits: every wait here is a limit for a condition, never a pause that a quiet machine happens to
fill. Limits are generous by default (`wait_until` waits at least MIN_WAIT seconds, whatever
smaller timeout a test names) and all of them, the WebDriver client's and the subprocess limits
included, are multiplied by QUILLNEST_TEST_WAIT_SCALE (a number, 1 by default), which a loaded
machine can raise. Passing tests take no longer for it: a limit only costs time when it is hit.
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
TEST_DATA = os.path.join(SOURCE_DIR, 'tests', 'data')

DESKTOP = os.environ.get('QUILLNEST_DESKTOP', '')
DESKTOP_TEST = os.environ.get('QUILLNEST_DESKTOP_TEST', '')
DESKTOP_STANDIN = os.environ.get('QUILLNEST_DESKTOP_STANDIN', '')
SCREENSHOTS = os.environ.get('QUILLNEST_SCREENSHOTS', os.path.join(tempfile.gettempdir(),
                                                                   'quillnest-screenshots'))
WEBDRIVER = shutil.which('WebKitWebDriver') or '/usr/bin/WebKitWebDriver'
ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf'

# Texts from files, titles and sheet names that try to become markup, script or a placeholder
# expansion. Each must show exactly as it is.
HOSTILE_TEXTS = [
    '<img src=x onerror=window.pwned=1>',
    '</textarea><script>window.pwned=1</script>',
    '<b onmouseover="window.pwned=1">bold</b>',
    "{name}$&$'$`$1",
    'A\u202eevil.exe\u202c.xlsx',
    'x' * 10000,
    'Logins \U0001F512\U0001F600 \U0001F468\u200D\U0001F469\u200D\U0001F467 caf\u00e9',
    '"quoted" \'single\' & ampersand \\ backslash',
]


def _wait_scale():
    text = os.environ.get('QUILLNEST_TEST_WAIT_SCALE', '').strip()
    try:
        value = float(text) if text else 1.0
    except ValueError:
        raise ValueError('QUILLNEST_TEST_WAIT_SCALE must be a number, not %r' % text) from None
    return max(value, 1.0)


WAIT_SCALE = _wait_scale()
# The least time any wait_until gives its condition, before scaling: a busy two-core machine
# can stall a web view for several seconds at a time.
MIN_WAIT = 30.0


def scaled(seconds):
    """A time limit scaled for this machine (QUILLNEST_TEST_WAIT_SCALE)."""
    return seconds * WAIT_SCALE


def wait_until(predicate, timeout=10.0, interval=0.05, what='condition'):
    """Polls `predicate` until it gives a true value, which it returns. The limit is `timeout`
    seconds but at least MIN_WAIT, times QUILLNEST_TEST_WAIT_SCALE; past it the test fails."""
    limit = scaled(max(timeout, MIN_WAIT))
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError('timed out waiting for %s (%.0f s)' % (what, limit))
        time.sleep(interval)


def poll(predicate, seconds, interval=0.05):
    """Polls `predicate` for up to `seconds` (scaled) and gives its last value: for a try that
    has a fallback, where running out of time is not a failure."""
    deadline = time.monotonic() + scaled(seconds)
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def port_open(host, port):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def wait_or_kill(process, timeout=10):
    """Waits for a child that was asked to end; one still running after the timeout (scaled) is
    killed."""
    try:
        process.wait(timeout=scaled(timeout))
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def stop_process(process, timeout=10):
    """Ends a child that still runs with SIGTERM, and kills it when that is not enough."""
    if process.poll() is None:
        process.terminate()
        wait_or_kill(process, timeout)


def web_processes_of(pid):
    """The WebKit web processes whose parent is `pid` and that still run (not zombies)."""
    found = []
    for entry in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open('/proc/%s/stat' % entry, encoding='utf-8', errors='replace') as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.find('(') + 1:stat.rfind(')')]
        state, parent = stat[stat.rfind(')') + 2:].split()[:2]
        if int(parent) == pid and name.startswith('WebKitWebProces') and state != 'Z':
            found.append(int(entry))
    return found


# ---- The program's environment ----------------------------------------------------------------

class AppEnvironment:
    """Private folders for one program run, removed by `close`."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix='quillnest-window-')
        self.home = self._folder('home')
        self.runtime = self._folder('runtime', 0o700)
        self.data_dir = os.path.join(self.root, 'data')
        self.env = dict(os.environ)
        for name in ('WEBKIT_INSPECTOR_SERVER', 'WEBKIT_INSPECTOR_HTTP_SERVER'):
            self.env.pop(name, None)
        self.env.update({
            'HOME': self.home,
            'XDG_CONFIG_HOME': self._folder('config'),
            'XDG_DATA_HOME': self._folder('share'),
            'XDG_CACHE_HOME': self._folder('cache'),
            'XDG_RUNTIME_DIR': self.runtime,
            'QUILLNEST_DATA_DIR': self.data_dir,
            'GSETTINGS_BACKEND': 'memory',
            'NO_AT_BRIDGE': '1',
        })

    def _folder(self, name, mode=0o755):
        path = os.path.join(self.root, name)
        os.makedirs(path, mode=mode, exist_ok=True)
        os.chmod(path, mode)
        return path

    def data_path(self, name):
        os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
        return os.path.join(self.data_dir, name)

    def install_golden_vault(self):
        """The committed vault; its password is in tests/data/vault/golden.password."""
        shutil.copyfile(os.path.join(TEST_DATA, 'vault', 'golden.quillnest'),
                        self.data_path('vault.quillnest'))
        with open(os.path.join(TEST_DATA, 'vault', 'golden.password'), encoding='utf-8') as f:
            return f.read().rstrip('\n')

    def write_settings(self, settings):
        with open(self.data_path('settings.json'), 'w', encoding='utf-8') as f:
            json.dump(settings, f, indent=2, ensure_ascii=False)
            f.write('\n')

    def copy_fixture(self, relative, name=None):
        """A file from tests/data copied into a folder of its own; gives its path."""
        folder = self._folder('files')
        target = os.path.join(folder, name or os.path.basename(relative))
        shutil.copyfile(os.path.join(TEST_DATA, relative), target)
        return target

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


# ---- WebDriver --------------------------------------------------------------------------------

class WebDriverError(Exception):
    pass


class Element:
    def __init__(self, driver, element_id):
        self.driver = driver
        self.id = element_id

    def _path(self, suffix=''):
        return '/element/' + self.id + suffix

    def click(self):
        self.driver.command('POST', self._path('/click'), {})

    def send_keys(self, text):
        self.driver.command('POST', self._path('/value'), {'text': text})

    def clear(self):
        self.driver.command('POST', self._path('/clear'), {})

    @property
    def text(self):
        return self.driver.command('GET', self._path('/text'))

    def prop(self, name):
        return self.driver.command('GET', self._path('/property/' + name))

    def attr(self, name):
        return self.driver.command('GET', self._path('/attribute/' + name))

    def find(self, css):
        return self.driver._element(self._path('/element'), css)


class WebDriver:
    """One WebKitWebDriver process with one session of the program.

    With `target` ('127.0.0.1:<port>') the driver starts nothing: it attaches to a program
    already running under automation with WEBKIT_INSPECTOR_SERVER at that address (a program that
    restarts itself keeps the address, so a second driver can attach to the new image).
    """

    # How long an asynchronous script may take before WebDriver gives up on it (scaled).
    SCRIPT_LIMIT = 30

    def __init__(self, program, env, args=('--automation',), timeout=30, target=None):
        self.port = free_port()
        # Each HTTP request's limit: longer than any script may run.
        self.timeout = scaled(max(timeout, 30) + self.SCRIPT_LIMIT)
        self.log = tempfile.TemporaryFile()
        command = [WEBDRIVER, '--port=%d' % self.port]
        if target:
            command.append('--target=' + target)
        self.process = subprocess.Popen(command, env=env, stdout=self.log, stderr=self.log)
        self.base = 'http://127.0.0.1:%d' % self.port
        self.session = None
        try:
            wait_until(self._ready, timeout=10, what='WebKitWebDriver')
            capabilities = {'capabilities': {'alwaysMatch': {
                'browserName': 'Quillnest',
                'webkitgtk:browserOptions': {'binary': program, 'args': list(args)},
            }}}
            if target:
                host, _, port = target.rpartition(':')
                wait_until(lambda: port_open(host, int(port)), timeout=20,
                           what='the inspector at ' + target)
                del capabilities['capabilities']['alwaysMatch']['webkitgtk:browserOptions']
            value = self._http('POST', '/session', capabilities)
            self.session = value['sessionId']
            self.command('POST', '/timeouts',
                         {'script': int(scaled(self.SCRIPT_LIMIT) * 1000), 'implicit': 0})
        except Exception as failure:
            self.log.seek(0)
            output = self.log.read().decode('utf-8', 'replace')[-4000:]
            self.quit()
            raise WebDriverError('no session (%s); driver and program said:\n%s' %
                                 (failure, output)) from failure

    def _ready(self):
        try:
            return self._http('GET', '/status', timeout=1).get('ready', False)
        except (OSError, WebDriverError):
            return False

    def _http(self, method, path, body=None, timeout=None):
        data = None if body is None else json.dumps(body).encode('utf-8')
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=timeout or self.timeout) as response:
                answer = json.loads(response.read().decode('utf-8'))
        except urllib.error.HTTPError as failure:
            answer = json.loads(failure.read().decode('utf-8') or '{}')
            raise WebDriverError(json.dumps(answer.get('value', answer)))
        return answer.get('value')

    def command(self, method, path, body=None):
        return self._http(method, '/session/' + self.session + path, body)

    def execute(self, script, *args):
        return self.command('POST', '/execute/sync', {'script': script, 'args': list(args)})

    def execute_async(self, script, *args):
        return self.command('POST', '/execute/async', {'script': script, 'args': list(args)})

    def _element(self, path, css):
        try:
            value = self.command('POST', path, {'using': 'css selector', 'value': css})
        except WebDriverError:
            return None
        return Element(self, value[ELEMENT_KEY])

    def find(self, css):
        return self._element('/element', css)

    def find_all(self, css):
        values = self.command('POST', '/elements', {'using': 'css selector', 'value': css})
        return [Element(self, v[ELEMENT_KEY]) for v in values]

    def wait_for(self, css, timeout=10):
        return wait_until(lambda: self.find(css), timeout=timeout, what=css)

    @property
    def url(self):
        return self.command('GET', '/url')

    def screenshot_png(self):
        # The program paints without accelerated compositing, and then WebKit takes a screenshot
        # at the page's next paint, which a still page never makes (no caret, no animation).
        # Until the screenshot is taken, a transparent outline on the root changes every frame:
        # a repaint that changes no pixel.
        self.execute('const root = document.documentElement; let on = false;'
                     'window.__quillnestRepaint = true;'
                     'const step = () => { if (!window.__quillnestRepaint) {'
                     '  root.style.removeProperty("outline"); return; }'
                     '  on = !on; root.style.outline = (on ? "1px" : "2px") + " solid transparent";'
                     '  requestAnimationFrame(step); };'
                     'requestAnimationFrame(step);')
        try:
            return base64.b64decode(self.command('GET', '/screenshot'))
        finally:
            self.execute('window.__quillnestRepaint = false;')

    def quit(self):
        if self.session is not None:
            try:
                self._http('DELETE', '/session/' + self.session, timeout=scaled(30))
            except (OSError, WebDriverError):
                pass
            self.session = None
        stop_process(self.process)
        self.log.close()


class AttachedProgram:
    """The program under automation, started here, with a WebDriver session attached to it.

    The program is started here rather than by WebKitWebDriver: at every lock the program ends
    its page's process, which ends the WebDriver session too, and a session that had started the
    program would take the program with it. Attached, the program stays, and `across_lock`
    attaches a new session to the page loaded afresh."""

    def __init__(self, program, env, args=('--automation',)):
        self.inspector = '127.0.0.1:%d' % free_port()
        self.env = dict(env, WEBKIT_INSPECTOR_SERVER=self.inspector)
        self.output = tempfile.TemporaryFile()
        self.process = subprocess.Popen([program, *args], env=self.env, stdout=self.output,
                                        stderr=self.output)
        self.driver = None
        try:
            self.attach()
        except Exception:
            self.stop()
            raise

    def attach(self):
        """A new WebDriver session on the program's page (the one before it ends first)."""
        if self.driver is not None:
            self.driver.quit()
            self.driver = None
        try:
            self.driver = WebDriver(None, self.env, target=self.inspector)
        except WebDriverError as failure:
            self.output.seek(0)
            said = self.output.read().decode('utf-8', 'replace')[-4000:]
            raise WebDriverError('%s\nthe program said:\n%s' % (failure, said)) from failure

    def across_lock(self, action, timeout=20):
        """Runs `action`, which locks the program, and attaches to the page loaded afresh.

        At every lock the program ends its page's process and loads the page again, so the
        action's own answer may never come (WebDriver then reports an error), and the session
        ends with the process; that end is waited for, then a new session is attached."""
        try:
            action()
        except WebDriverError:
            pass

        def session_ended():
            try:
                self.driver.execute('return 1;')
            except WebDriverError as failure:
                return 'invalid session id' in str(failure)
            return False

        wait_until(session_ended, timeout=timeout, what="the page's process to end at the lock")
        self.attach()

    def stop(self):
        """Ends the session and the program."""
        if self.driver is not None:
            self.driver.quit()
            self.driver = None
        stop_process(self.process)
        self.output.close()


# ---- Desktop helpers --------------------------------------------------------------------------

def find_windows(title='Quillnest', visible=True):
    command = ['xdotool', 'search'] + (['--onlyvisible'] if visible else []) + \
        ['--name', '^%s$' % title]
    result = subprocess.run(command, capture_output=True, text=True, timeout=scaled(30))
    return result.stdout.split()


def window_geometry(window):
    out = subprocess.run(['xdotool', 'getwindowgeometry', '--shell', window], capture_output=True,
                         text=True, timeout=scaled(30), check=True).stdout
    values = dict(line.split('=', 1) for line in out.split())
    return {k: int(values[k]) for k in ('X', 'Y', 'WIDTH', 'HEIGHT')}


def window_hidden(window):
    out = subprocess.run(['xprop', '-id', window, '_NET_WM_STATE'], capture_output=True,
                         text=True, timeout=scaled(30)).stdout
    return '_NET_WM_STATE_HIDDEN' in out


# The chooser's location entry completes what is typed from the folder it loads meanwhile, and a
# Return that comes before that settles is not taken: a moment to settle (scaled), and Return
# again while the chooser stays open (see type_into_file_dialog).
SETTLE = 0.3


def settle():
    time.sleep(scaled(SETTLE))


def xdotool(*args, timeout=30):
    subprocess.run(['xdotool', *args], check=True, timeout=scaled(timeout))


def type_into_file_dialog(title, path, timeout=15):
    """Types an absolute path into GTK's own file chooser titled `title` and accepts it: Return
    is pressed again while the chooser is still open (an open dialog on an existing file closes
    on Return once its entry has settled)."""
    windows = wait_until(lambda: subprocess.run(
        ['xdotool', 'search', '--onlyvisible', '--name', '^%s$' % title],
        capture_output=True, text=True).stdout.split(), timeout=timeout, what='file dialog')
    window = windows[0]
    xdotool('windowactivate', '--sync', window)
    xdotool('key', '--clearmodifiers', 'ctrl+l')
    xdotool('type', '--delay', '20', path, timeout=120)
    settle()
    xdotool('key', 'Return')
    for _ in range(5):
        if poll(lambda: window not in find_windows(title), 3):
            return
        # Not checked: the chooser may close between the look and the keys.
        subprocess.run(['xdotool', 'windowactivate', '--sync', window], timeout=scaled(30))
        subprocess.run(['xdotool', 'key', 'Return'], timeout=scaled(30))


def read_clipboard(target=None):
    command = ['timeout', str(int(scaled(10))), 'xclip', '-selection', 'clipboard', '-o']
    if target:
        command[5:5] = ['-t', target]
    result = subprocess.run(command, capture_output=True, timeout=scaled(20))
    return result.stdout.decode('utf-8') if result.returncode == 0 else None


# ---- Test cases -------------------------------------------------------------------------------

class PageTestCase(unittest.TestCase):
    """One program with one WebDriver session per test.

    `program` picks the binary (the stand-in by default); `answers` is the stand-in's table,
    written before the program starts and again by `set_answers`.
    """

    program = property(lambda self: DESKTOP_STANDIN)
    answers = {}

    def setUp(self):
        self.environment = AppEnvironment()
        self.addCleanup(self.environment.close)
        self.answer_file = os.path.join(self.environment.root, 'answers.json')
        self.call_log = os.path.join(self.environment.root, 'calls.jsonl')
        self.set_answers(self.answers)
        self.prepare_environment(self.environment)
        self.start_program()
        # Runs before the program is stopped (clean-ups run last first).
        self.addCleanup(self._report_failure)

    def _report_failure(self):
        """After a failed test, what the page showed and the commands it called: a failure on a
        loaded machine may not come back when someone looks again."""
        result = getattr(getattr(self, '_outcome', None), 'result', None)
        failed = getattr(result, 'failures', []) + getattr(result, 'errors', [])
        if not any(test is self for test, _ in failed):
            return
        try:
            shown = self.driver.execute(
                'const t = document.getElementById("toast");'
                'const p = document.querySelector("#app > .page");'
                'return {screen: p ? p.getAttribute("data-screen") : null,'
                ' toast: t ? [t.hidden, t.textContent] : null,'
                ' modal: !!document.querySelector(".modal"),'
                ' buttons: [...document.querySelectorAll("button")].map((b) =>'
                '   b.textContent + (b.disabled ? " (disabled)" : ""))};')
        except Exception as failure:  # the page may be gone: report that instead
            shown = 'the page could not be read: %s' % failure
        calls = [c['name'] for c in self.calls()]
        print('\n-- after the failure: page %s\n-- commands called, in order: %s' %
              (json.dumps(shown, ensure_ascii=False), ', '.join(calls)), flush=True)

    def prepare_environment(self, environment):
        """Overridden by tests that need files or variables in place before the start."""

    def start_program(self):
        """Starts the program under automation with a WebDriver session on its page."""
        env = dict(self.environment.env)
        env['QUILLNEST_STAND_IN'] = self.answer_file
        env['QUILLNEST_STAND_IN_LOG'] = self.call_log
        self.app = AttachedProgram(self.program, env)
        self.addCleanup(self.app.stop)
        self.wait_for_page()

    driver = property(lambda self: self.app.driver)
    process = property(lambda self: self.app.process)

    def stop_program(self):
        self.app.stop()

    def across_lock(self, action, screen='locked-vault', timeout=20):
        """Runs `action`, which locks the program, and waits for the page loaded afresh, which
        must show `screen` (see AttachedProgram.across_lock)."""
        self.app.across_lock(action, timeout)
        self.wait_for_screen(screen, timeout)

    def wait_for_page(self):
        self.driver.wait_for('#app > .page')

    def set_answers(self, answers):
        temporary = self.answer_file + '.new'
        with open(temporary, 'w', encoding='utf-8') as f:
            json.dump(answers, f, ensure_ascii=False)
        os.replace(temporary, self.answer_file)

    def calls(self, name=None):
        if not os.path.exists(self.call_log):
            return []
        with open(self.call_log, encoding='utf-8') as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [e for e in entries if name is None or e['name'] == name]

    def invoke(self, name, args=None):
        """Calls a command through the page's bridge: {'ok': value} or {'error': message}."""
        return self.driver.execute_async(
            'const done = arguments[arguments.length - 1];'
            'window.__QUILLNEST__.core.invoke(arguments[0], arguments[1])'
            '.then((v) => done({ok: v}), (e) => done({error: e.message,'
            ' isError: e instanceof Error}));', name, args if args is not None else {})

    def emit(self, name, payload=None):
        """Sends an event from the program to the page (stand-in only)."""
        return self.invoke('test_emit', {'name': name, 'payload': payload})

    def screen(self):
        return self.driver.execute(
            'const p = document.querySelector("#app > .page");'
            'return p ? p.getAttribute("data-screen") : null;')

    def wait_for_screen(self, name, timeout=10):
        wait_until(lambda: self.screen() == name, timeout=timeout, what='screen ' + name)

    def texts(self, css):
        return self.driver.execute(
            'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);', css)

    def button(self, label, timeout=10):
        """The visible button whose text is exactly `label`."""
        value = wait_until(lambda: self.driver.execute(
            'return [...document.querySelectorAll("button")].find((b) =>'
            ' b.textContent === arguments[0] && b.offsetParent !== null) || null;', label),
            timeout=timeout, what='button ' + label)
        return Element(self.driver, value[ELEMENT_KEY])

    def active_element_text(self):
        return self.driver.execute('return document.activeElement.textContent;')

    def screenshot(self, name):
        """Saves the window as <QUILLNEST_SCREENSHOTS>/<name>.png after two animation frames."""
        self.driver.execute_async(
            'const done = arguments[arguments.length - 1];'
            'requestAnimationFrame(() => requestAnimationFrame(() => done(true)));')
        os.makedirs(SCREENSHOTS, exist_ok=True)
        path = os.path.join(SCREENSHOTS, name + '.png')
        with open(path, 'wb') as f:
            f.write(self.driver.screenshot_png())
        return path
