"""Memory of the real program per process, and unlock to the painted list, beside a bare window.

For each figure the processes are found from the program's process down: the program itself
(the UI process), WebKit's web process and its network process. Per process it reads the peak
resident size (VmHWM, /proc/<pid>/status) and the proportional set size (Pss,
/proc/<pid>/smaps_rollup: shared pages split among the processes that map them).

1. The bare floor: bench's shell_floor (a WebKitGTK window of the same size showing a one-line
   page from a custom scheme) and the product program (quillnest-desktop, no automation) on its
   lock screen, in turns, each alone and settled (its web process up and its Pss steady).
   Target: the program's summed Pss at most 1.2 times the floor's.
2. The test program under WebDriver on 10,000 and 100,000 bench logins: at the lock screen;
   then unlocked (Enter to the first painted rows, against the vault's own open time in the same
   run: page_list_vault --time-open, open_vault in a fresh process, as the program's own first
   unlock is; a second open in that process, on a heap that has the memory already, is shown
   beside it), listed, searched and scrolled. Targets at 100,000 logins:
   the UI process's peak grows by at most 3 times the vault file's size, the web process's by
   at most 100 MiB; unlock to painted list at most twice the vault's own open time.
   After the figures, the unlock's parts: the vault_unlock command's round trip from the page
   (on the page loaded afresh after a lock), list_entries for an empty query from the page, for
   its first 100 rows (what the page asks for first) and whole in one answer (the desktop's
   answer, the bridge and the bridge's parse), and the parse alone of the whole text in the
   page. Then the lock: from the page's lock command to the first painted frame of the page
   loaded afresh in a new process, the lock screen with the focus in its field. Target: 1 s.

Each is repeated RUNS times; medians, with the lowest and highest in brackets.
"""

import os
import signal
import statistics
import subprocess
import sys
import time

import page_list_bench as plb
from quillnest_window import AppEnvironment, wait_until

RUNS = int(os.environ.get('PAGE_MEMORY_RUNS', '3'))
COUNTS = (10000, 100000)
MIB = 1024.0


# ---- Processes and their figures ----------------------------------------------------------------

def children(pid):
    found = []
    for task in os.listdir('/proc/%d/task' % pid):
        try:
            with open('/proc/%d/task/%s/children' % (pid, task)) as f:
                found += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return found


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        current = todo.pop()
        out.append(current)
        try:
            todo += children(current)
        except OSError:
            pass
    return out


def role(pid):
    with open('/proc/%d/comm' % pid) as f:
        comm = f.read().strip()
    if comm.startswith('WebKitWebProces'):
        return 'web'
    if comm.startswith('WebKitNetworkPr'):
        return 'network'
    return comm


def kib(path, field):
    with open(path) as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def figures(root):
    """{role: (peak MiB, Pss MiB)} of the process `root` (as 'ui') and its WebKit processes."""
    out = {}
    for pid in descendants(root):
        try:
            name = 'ui' if pid == root else role(pid)
            if name not in ('ui', 'web', 'network'):
                continue
            out[name] = (kib('/proc/%d/status' % pid, 'VmHWM:') / MIB,
                         kib('/proc/%d/smaps_rollup' % pid, 'Pss:') / MIB)
        except OSError:
            pass
    return out


def settle(root, timeout=30):
    """Waits until the web process is up and the summed Pss stays within 1 % for a second."""
    def total():
        f = figures(root)
        return sum(pss for _, pss in f.values()) if 'web' in f else None
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        now = total()
        if now is not None and last is not None and abs(now - last) <= 0.01 * last:
            return figures(root)
        last = now
        time.sleep(1.0)
    raise AssertionError('the processes did not settle')


# ---- 1. The locked screen beside the bare window ----------------------------------------------

def plain_start(command, environment):
    process = subprocess.Popen(command, env=environment.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(2.0)
        return settle(process.pid)
    finally:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        time.sleep(0.5)


def floor_beside_lock_screen():
    floor, ours = [], []
    for _ in range(RUNS):
        environment = AppEnvironment()
        try:
            floor.append(plain_start([os.environ['SHELL_FLOOR'], '--stay'], environment))
        finally:
            environment.close()
        environment = AppEnvironment()
        try:
            plb.write_vault(environment, 10)
            ours.append(plain_start([os.environ['QUILLNEST_DESKTOP']], environment))
        finally:
            environment.close()
    return floor, ours


# ---- 2. The test program through unlock, list, search and scroll -------------------------------

def vault_open_ms(vault):
    """open_vault's milliseconds in a fresh process, and again in that process (medians of 5)."""
    out = subprocess.run([os.environ['PAGE_LIST_VAULT'], '--time-open', vault, plb.PASSWORD,
                          '5'], check=True, capture_output=True, text=True).stdout
    fresh, again = out.split()
    return float(fresh), float(again)


SCROLL = ('const done = arguments[arguments.length - 1];'
          'const list = document.querySelector(".list"); let n = 0;'
          'const step = () => { list.scrollTop = list.scrollHeight;'
          '  if (++n < 20) requestAnimationFrame(step); else done(true); };'
          'step();')

ROUND_TRIPS = ('const done = arguments[arguments.length - 1];'
               '(async () => { const core = window.__QUILLNEST__.core; const out = {};'
               '  let t = performance.now();'
               '  await core.invoke("list_entries", { query: "", offset: 0, limit: 100 });'
               '  out.first = performance.now() - t;'
               '  t = performance.now();'
               '  const rows = await core.invoke("list_entries", { query: "" });'
               '  out.list = performance.now() - t;'
               '  const text = JSON.stringify(rows); t = performance.now(); JSON.parse(text);'
               '  out.parse = performance.now() - t; out.bytes = text.length;'
               '  return out; })().then(done, (e) => done({ error: String(e) }));')

# The page's clock (milliseconds since 1970, as performance.timeOrigin counts them) when it asks
# for the lock, and the time of the fresh page's first painted frame on the same clock.
LOCK = ('const t = performance.timeOrigin + performance.now();'
        'window.__QUILLNEST__.core.invoke("lock"); return t;')
FIRST_PAINT = ('const paint = performance.getEntriesByName("first-contentful-paint")[0];'
               'return performance.timeOrigin + paint.startTime;')

# On the page loaded afresh after a lock (the lock ends the page's process).
UNLOCK_TRIP = ('const done = arguments[arguments.length - 1];'
               '(async () => { const t = performance.now();'
               '  await window.__QUILLNEST__.core.invoke("vault_unlock", { password: arguments[0] });'
               '  return performance.now() - t; })().then(done, (e) => done({ error: String(e) }));')


def program_run(count):
    environment = AppEnvironment()
    try:
        vault = plb.write_vault(environment, count)
        file_mib = os.path.getsize(vault) / MIB / MIB
        app = plb.open_program(environment)
        driver = app.driver
        try:
            root = app.process.pid
            locked = settle(root)
            opened_ms, again_ms = vault_open_ms(vault)
            unlock_ms = plb.unlock(driver)
            rows = plb.keystroke_rows(driver, count, 3)
            driver.execute('const box = document.querySelector(".searchbox input");'
                           'box.value = ""; query = "";')
            plb.measure(driver, driver.find('.searchbox input'), '', 'a', count)
            driver.execute_async(SCROLL)
            time.sleep(1.0)
            after = figures(root)
            parts = driver.execute_async(ROUND_TRIPS, plb.PASSWORD)
            assert 'error' not in parts, parts
            # The lock ends the page's process; the fresh page's first painted frame is its lock
            # screen, with the focus in its field.
            locked_at = []
            app.across_lock(lambda: locked_at.append(app.driver.execute(LOCK)))
            app.driver.wait_for('#app input[type=password]:focus', timeout=60)
            parts['lock_screen'] = app.driver.execute(FIRST_PAINT) - locked_at[0]
            parts['unlock'] = app.driver.execute_async(UNLOCK_TRIP, plb.PASSWORD)
            assert not isinstance(parts['unlock'], dict), parts
            return {'file': file_mib, 'locked': locked, 'after': after, 'unlock': unlock_ms,
                    'open': opened_ms, 'again': again_ms, 'parts': parts, 'rows': rows}
        finally:
            app.stop()
    finally:
        environment.close()


# ---- Report ------------------------------------------------------------------------------------

def spread(values):
    return '%.1f (%.1f to %.1f)' % (statistics.median(values), min(values), max(values))


def report_processes(title, samples):
    print(title)
    for name in ('ui', 'web', 'network'):
        print('  %-8s peak %s MiB, Pss %s MiB' % (
            name, spread([s[name][0] for s in samples if name in s]),
            spread([s[name][1] for s in samples if name in s])))
    print('  sum      peak %s MiB, Pss %s MiB' % (
        spread([sum(v[0] for v in s.values()) for s in samples]),
        spread([sum(v[1] for v in s.values()) for s in samples])))


def verdict(ok):
    return 'met' if ok else 'NOT MET'


def main():
    failed = False
    floor, ours = floor_beside_lock_screen()
    report_processes('bare WebKitGTK window (shell_floor), settled:', floor)
    report_processes('quillnest-desktop, lock screen, settled:', ours)
    ratios = [sum(v[1] for v in o.values()) / sum(v[1] for v in f.values())
              for f, o in zip(floor, ours)]
    ratio = statistics.median(ratios)
    print('  summed Pss, program / floor: %s (target <= 1.2): %s' % (spread(ratios),
                                                                    verdict(ratio <= 1.2)))
    failed |= ratio > 1.2

    for count in COUNTS:
        runs = [program_run(count) for _ in range(RUNS)]
        label = format(count, ',')
        print('test program under WebDriver, %s logins (vault file %.1f MiB):' % (
            label, runs[0]['file']))
        report_processes(' lock screen:', [r['locked'] for r in runs])
        report_processes(' unlocked, listed, searched, scrolled:', [r['after'] for r in runs])
        ui = [r['after']['ui'][0] - r['locked']['ui'][0] for r in runs]
        web = [r['after']['web'][0] - r['locked']['web'][0] for r in runs]
        ui_ratio = [g / r['file'] for g, r in zip(ui, runs)]
        print('  growth of the peak: UI %s MiB (%s times the vault file), web %s MiB' % (
            spread(ui), spread(ui_ratio), spread(web)))
        unlock = [r['unlock'] for r in runs]
        opened = [r['open'] for r in runs]
        unlock_ratio = [r['unlock'] / r['open'] for r in runs]
        print('  Enter to painted list %s ms; the vault\'s own open in a fresh process %s ms '
              '(again in that process %s ms); ratio %s' % (
                  spread(unlock), spread(opened), spread([r['again'] for r in runs]),
                  spread(unlock_ratio)))
        print('  parts: vault_unlock from the page %s ms; list_entries "" from the page, its '
              'first 100 rows (what the page asks first) %s ms, all in one answer %s ms (%d '
              'characters), of which the page\'s parse %s ms' % (
                  spread([r['parts']['unlock'] for r in runs]),
                  spread([r['parts']['first'] for r in runs]),
                  spread([r['parts']['list'] for r in runs]), runs[0]['parts']['bytes'],
                  spread([r['parts']['parse'] for r in runs])))
        lock_screen = [r['parts']['lock_screen'] for r in runs]
        ok_lock = statistics.median(lock_screen) <= 1000
        print('  the lock to the fresh page\'s lock screen painted, focus in its field, %s ms '
              '(target <= 1000 ms): %s' % (spread(lock_screen), verdict(ok_lock)))
        failed |= not ok_lock
        if count == 100000:
            ok_ui = statistics.median(ui_ratio) <= 3
            ok_web = statistics.median(web) <= 100
            ok_unlock = statistics.median(unlock_ratio) <= 2
            print('  targets: UI growth <= 3 x file %s; web growth <= 100 MiB %s; '
                  'unlock <= 2 x open %s' % (verdict(ok_ui), verdict(ok_web),
                                            verdict(ok_unlock)))
            failed |= not (ok_ui and ok_web and ok_unlock)
        sys.stdout.flush()
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
