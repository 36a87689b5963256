"""The real desktop program under browser load: its window's answers and its memory.

The test program (quillnest-desktop-test) runs a vault of 10,000 generated logins, unlocked
through its lock screen, with the main screen listing them. Test native hosts
(test-bin/quillnest-native-host, the product's code and waits, allowing the test extension)
relay frames written to their standard input, as a browser would send them:

- burst: one host is handed 2,000 status requests in one go;
- mixed: 16 hosts for 60 s, each sending its next request as soon as the last one is answered,
  mixing list_matches, get_fill and copy over the 10,000 logins (fills and copies are rate
  limited by the program after 30 a minute, which is part of the load).

Meanwhile get_state is called through the page's own bridge every 100 ms and timed in the page,
from the call to its answer (p50 and p99; the WebDriver round trip is reported beside it). The
resident memory of the program and of its web process is read from /proc before the load (once
the main screen has settled) and after it (once the replies are in and the memory has settled).

Targets: get_state p99 <= 100 ms during the load; after it the program's memory within 10 % and
the web process's within 20 % of their levels before.

Usage (inside with-private-display.sh): bridge_load_bench.py burst|mixed. The last line of the
output is "RESULT " and the figures as JSON, which bridge_bench reads.
"""

import json
import os
import random
import statistics
import struct
import subprocess
import sys
import threading
import time

from quillnest_window import AppEnvironment, WebDriver, wait_until

DESKTOP_TEST = os.environ['QUILLNEST_DESKTOP_TEST']
HOST = os.environ['QUILLNEST_TEST_HOST']
MAKE_LOGIN_VAULT = os.environ['QUILLNEST_MAKE_LOGIN_VAULT']
EXTENSION_ID = os.environ['QUILLNEST_TEST_EXTENSION_ID']

LOGINS = 10000
PASSWORD = 'bridge load bench 2026'
BURST = 2000
HOSTS = 16
MIXED_SECONDS = 60
SAMPLE_EVERY = 0.1
TARGETS = {'get_state_p99_ms': 100.0, 'desktop_rss_growth_pct': 10.0,
           'web_rss_growth_pct': 20.0}


def login(n):
    return {'id': '00000000-0000-4000-8000-%012d' % n,
            'origin': 'https://login.service%d.example' % n}


def frame(message):
    body = json.dumps(message, separators=(',', ':')).encode('utf-8')
    return struct.pack('<I', len(body)) + body


def read_exact(stream, count):
    data = b''
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Host:
    """One test native host: frames in on its standard input, replies out on its output."""

    def __init__(self, env):
        self.process = subprocess.Popen([HOST, 'chrome-extension://%s/' % EXTENSION_ID],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)

    def send(self, message):
        self.process.stdin.write(frame(message))
        self.process.stdin.flush()

    def reply(self):
        prefix = read_exact(self.process.stdout, 4)
        if prefix is None:
            return None
        body = read_exact(self.process.stdout, struct.unpack('<I', prefix)[0])
        return None if body is None else json.loads(body)

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# ---- Processes and memory ---------------------------------------------------------------------

def processes():
    for name in os.listdir('/proc'):
        if name.isdigit():
            yield int(name)


def read_proc(pid, what, mode='r'):
    try:
        with open('/proc/%d/%s' % (pid, what), mode) as f:
            return f.read()
    except OSError:
        return None


def find_program(data_dir):
    """The test program of this environment (several benches may run side by side)."""
    marker = ('QUILLNEST_DATA_DIR=' + data_dir).encode('utf-8')
    for pid in processes():
        environ = read_proc(pid, 'environ', 'rb')
        if not environ or marker not in environ.split(b'\0'):
            continue
        try:
            if os.path.realpath('/proc/%d/exe' % pid) == os.path.realpath(DESKTOP_TEST):
                return pid
        except OSError:
            continue
    return None


def find_web_process(parent):
    for pid in processes():
        stat = read_proc(pid, 'stat')
        if not stat:
            continue
        name = stat[stat.index('(') + 1:stat.rindex(')')]
        ppid = int(stat[stat.rindex(')') + 2:].split()[1])
        if ppid == parent and name.startswith('WebKitWebProces'):
            return pid
    return None


def rss_kib(pid):
    status = read_proc(pid, 'status') or ''
    for line in status.splitlines():
        if line.startswith('VmRSS:'):
            return int(line.split()[1])
    return 0


def settled_rss(pids, timeout=30.0):
    """The resident sizes once two readings a second apart agree within 1 %."""
    deadline = time.monotonic() + timeout
    last = [rss_kib(p) for p in pids]
    while time.monotonic() < deadline:
        time.sleep(1.0)
        now = [rss_kib(p) for p in pids]
        if all(abs(a - b) <= 0.01 * max(a, 1) for a, b in zip(now, last)):
            return now
        last = now
    return last


# ---- The page ---------------------------------------------------------------------------------

GET_STATE_TIMED = (
    'const done = arguments[arguments.length - 1];'
    'const t0 = performance.now();'
    'window.__QUILLNEST__.core.invoke("get_state")'
    '.then(() => done(performance.now() - t0), (e) => done(-1));')


class Sampler(threading.Thread):
    """get_state through the page every SAMPLE_EVERY seconds until stopped."""

    def __init__(self, driver):
        super().__init__(daemon=True)
        self.driver = driver
        self.in_page = []
        self.round_trip = []
        self.failures = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            start = time.monotonic()
            try:
                took = self.driver.execute_async(GET_STATE_TIMED)
            except Exception:  # a WebDriver time-out counts as a failure to answer
                took = -1
            if took is None or took < 0:
                self.failures += 1
            else:
                self.in_page.append(took)
                self.round_trip.append((time.monotonic() - start) * 1000)
            self.stopping.wait(SAMPLE_EVERY)

    def stop(self):
        self.stopping.set()
        self.join(timeout=120)


def percentile(values, p):
    if not values:
        return -1.0  # no answer at all; JSON has no NaN
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * (len(ordered) - 1)))]


# ---- Loads ------------------------------------------------------------------------------------

def burst(env):
    host = Host(env)
    replies = []

    def read_all():
        for _ in range(BURST):
            reply = host.reply()
            if reply is None:
                return
            replies.append(reply)

    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()
    start = time.monotonic()
    data = b''.join(frame({'v': 1, 'id': 's%d' % i, 'type': 'status'}) for i in range(BURST))
    host.process.stdin.write(data)
    host.process.stdin.flush()
    reader.join(timeout=600)
    took = time.monotonic() - start
    host.close()
    answered = sum(1 for r in replies if r.get('ok'))
    return {'requests': BURST, 'answered': answered, 'seconds': took}


def mixed(env):
    stop = time.monotonic() + MIXED_SECONDS
    counts = {'sent': 0, 'ok': 0, 'refused': 0, 'lost': 0}
    lock = threading.Lock()

    def run(index):
        rng = random.Random(index)
        host = Host(env)
        try:
            n = 0
            while time.monotonic() < stop:
                one = login(rng.randrange(LOGINS))
                kind = rng.random()
                if kind < 0.6:
                    message = {'type': 'list_matches', 'origin': one['origin']}
                elif kind < 0.8:
                    message = {'type': 'get_fill', 'entry_id': one['id'],
                               'origin': one['origin']}
                else:
                    message = {'type': 'copy', 'entry_id': one['id'], 'field': 'password',
                               'origin': one['origin']}
                message.update({'v': 1, 'id': 'h%dn%d' % (index, n)})
                n += 1
                host.send(message)
                reply = host.reply()
                with lock:
                    counts['sent'] += 1
                    if reply is None:
                        counts['lost'] += 1
                        return
                    counts['ok' if reply.get('ok') else 'refused'] += 1
        finally:
            host.close()

    start = time.monotonic()
    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(HOSTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=MIXED_SECONDS + 120)
    took = time.monotonic() - start
    return dict(counts, seconds=took, requests=counts['sent'])


# ---- The run ----------------------------------------------------------------------------------

def main(scenario):
    environment = AppEnvironment()
    driver = None
    try:
        subprocess.run([MAKE_LOGIN_VAULT, environment.data_path('vault.quillnest'), PASSWORD,
                        str(LOGINS)], check=True, timeout=300)
        environment.write_settings({'version': 1, 'onboarded': True, 'mode': 'vault',
                                    'browser_integration': True, 'browser_step_done': True,
                                    'extensions_seen': ['chrome']})
        driver = WebDriver(DESKTOP_TEST, environment.env)
        driver.wait_for('#app input[type=password]', timeout=60)
        driver.find('#app input[type=password]').send_keys(PASSWORD + '\ue007')
        wait_until(lambda: driver.execute(
            'return document.querySelectorAll(".list button[data-id]").length;') > 0,
            timeout=120, what='the list of logins')
        program = wait_until(lambda: find_program(environment.data_dir), timeout=30,
                             what='the program process')
        web = wait_until(lambda: find_web_process(program), timeout=30,
                         what='its web process')
        time.sleep(3)  # the first paint of 10,000 logins, and what it leaves to collect
        before = settled_rss([program, web])

        quiet = Sampler(driver)
        quiet.start()
        time.sleep(3)
        quiet.stop()

        sampler = Sampler(driver)
        sampler.start()
        load = burst(environment.env) if scenario == 'burst' else mixed(environment.env)
        sampler.stop()
        after = settled_rss([program, web])
        alive = driver.execute('return document.querySelectorAll(".list button[data-id]")'
                               '.length;')

        result = {
            'scenario': scenario,
            'load': load,
            'samples': len(sampler.in_page),
            'get_state_failures': sampler.failures,
            'get_state_p50_ms': percentile(sampler.in_page, 0.50),
            'get_state_p99_ms': percentile(sampler.in_page, 0.99),
            'get_state_max_ms': max(sampler.in_page) if sampler.in_page else -1.0,
            'round_trip_p50_ms': percentile(sampler.round_trip, 0.50),
            'round_trip_p99_ms': percentile(sampler.round_trip, 0.99),
            'quiet_get_state_p50_ms': percentile(quiet.in_page, 0.50),
            'desktop_rss_before_mib': before[0] / 1024,
            'desktop_rss_after_mib': after[0] / 1024,
            'web_rss_before_mib': before[1] / 1024,
            'web_rss_after_mib': after[1] / 1024,
            'desktop_rss_growth_pct': 100.0 * (after[0] - before[0]) / max(before[0], 1),
            'web_rss_growth_pct': 100.0 * (after[1] - before[1]) / max(before[1], 1),
            'list_rows_after': alive,
        }
        failed = False
        for key, target in TARGETS.items():
            ok = 0 <= result[key] <= target if key.startswith('get_state') else \
                result[key] <= target
            failed |= not ok
            print('%s %s: %.1f (target <= %.0f) %s' % (scenario, key, result[key], target,
                                                      'ok' if ok else 'MISSED'))
        if sampler.failures:
            failed = True
            print('%s get_state: %d calls not answered within 20 s MISSED'
                  % (scenario, sampler.failures))
        print('%s: %d requests in %.1f s; get_state p50 %.1f ms (quiet %.1f ms), max %.1f ms, '
              'WebDriver round trip p99 %.1f ms; memory %.0f -> %.0f MiB, web %.0f -> %.0f MiB'
              % (scenario, load['requests'], load['seconds'], result['get_state_p50_ms'],
                 result['quiet_get_state_p50_ms'], result['get_state_max_ms'],
                 result['round_trip_p99_ms'], result['desktop_rss_before_mib'],
                 result['desktop_rss_after_mib'], result['web_rss_before_mib'],
                 result['web_rss_after_mib']))
        print('RESULT ' + json.dumps(result))
        sys.stdout.flush()
        return 1 if failed else 0
    finally:
        if driver is not None:
            driver.quit()
        environment.close()


if __name__ == '__main__':
    if len(sys.argv) != 2 or sys.argv[1] not in ('burst', 'mixed'):
        sys.stderr.write('usage: bridge_load_bench.py burst|mixed\n')
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
