"""Keystroke to painted list over 10,000 and 100,000 vault logins, measured in the page.

The page leaves a performance measure "quillnest-search" for every answer it paints: from the
input event's time to the animation frame that shows the list. Here real key presses
(WebDriver) go into the search box of the real program; each measured keystroke turns a query
set beforehand into one whose answer is one login, fifty logins of 10,000 (500 of 100,000: a note
they share) or every login. Targets over 10,000 logins: p50 within 16 ms for a query matching at
most 50 logins, within 100 ms for one matching everything. The 100,000-login rows are reported
beside them.

page_memory_bench.py uses the pieces here (open_program, unlock, keystroke_rows).
"""

import os
import statistics
import subprocess
import sys
import time

from quillnest_window import AppEnvironment, AttachedProgram, wait_until

# PAGE_LIST_COUNTS=10000 runs one size only.
COUNTS = tuple(int(c) for c in os.environ.get('PAGE_LIST_COUNTS', '10000,100000').split(','))
RUNS = {10000: 40, 100000: 20}
PASSWORD = 'bench master password'
TARGETS = {'few': 16.0, 'all': 100.0}
ROWS = '.list button[data-id]'


def write_vault(environment, count):
    """The vault of `count` bench logins and settings that open it; gives the vault's path."""
    vault = environment.data_path('vault.quillnest')
    subprocess.run([os.environ['PAGE_LIST_VAULT'], vault, PASSWORD, str(count)], check=True)
    environment.write_settings({'mode': 'vault', 'onboarded': True, 'browser_step_done': True})
    return vault


def open_program(environment):
    """The test program under automation with a WebDriver session, on its lock screen."""
    app = AttachedProgram(os.environ['QUILLNEST_DESKTOP_TEST'], environment.env)
    try:
        app.driver.wait_for('#app input[type=password]', timeout=60)
    except Exception:
        app.stop()
        raise
    return app


def unlock(driver):
    """Types the password and Enter; gives the milliseconds from the Enter key to the frame that
    shows the first rows of the list, as the page saw them."""
    driver.execute(
        'window.__benchUnlock = new Promise((done) => {'
        '  let start = null;'
        '  document.addEventListener("keydown", (e) => {'
        '    if (e.key === "Enter" && start === null) start = performance.now();'
        '  }, true);'
        '  const check = () => start !== null && document.querySelector(arguments[0]);'
        '  new MutationObserver((changes, observer) => {'
        '    if (!check()) return;'
        '    observer.disconnect();'
        '    requestAnimationFrame(() => requestAnimationFrame(() =>'
        '      done(performance.now() - start)));'
        '  }).observe(document.body, { childList: true, subtree: true });'
        '});', ROWS)
    driver.find('#app input[type=password]').send_keys(PASSWORD + '\ue007')
    return driver.execute_async('const done = arguments[arguments.length - 1];'
                                'window.__benchUnlock.then(done);')


def measure(driver, search, before, key, matches):
    """Sets the box to `before` without an event, presses `key`, and gives the measure in ms.
    Waits for the rest of the answer's parts too (the page paints the first one), so that the
    next keystroke starts on a quiet page, and checks that the list holds `matches` rows."""
    driver.execute('performance.clearMeasures("quillnest-search");'
                   'const box = document.querySelector(".searchbox input");'
                   'box.value = arguments[0]; mainList.query = arguments[0];', before)
    search.send_keys(key)
    # Polled slowly: each WebDriver call is work on the program's main thread, which also
    # answers the page's commands, and would otherwise be timed with them.
    time.sleep(0.3)
    entry = wait_until(lambda: driver.execute(
        'const m = performance.getEntriesByName("quillnest-search");'
        'return m.length ? m[m.length - 1].duration : null;'), timeout=30, interval=0.3,
        what='the painted list')
    listed = wait_until(lambda: driver.execute(
        'return mainList.complete ? mainList.rows.length : null;'), timeout=60, interval=0.3,
        what='the whole list')
    painted = driver.execute('return document.querySelectorAll(arguments[0]).length;', ROWS)
    assert listed == matches and 0 < painted <= matches, (before + key, listed, painted)
    return entry


def keystroke_rows(driver, count, runs):
    """The measured keystrokes over an unlocked vault of `count` bench logins: a list of
    (target name, label, values in ms)."""
    search = driver.wait_for('.searchbox input', timeout=60)
    one, shared, every = [], [], []
    for run_index in range(runs):
        number = '%05d' % (run_index * 241 % count)
        one.append(measure(driver, search, 'account ' + number[:4], number[4], 1))
        shared.append(measure(driver, search, 'recovery code', 's', count // 200))
        every.append(measure(driver, search, 'accoun', 't', count))
    return [('few', 'one login of %s' % format(count, ','), one),
            ('few', '%s logins of %s' % (format(count // 200, ','), format(count, ',')), shared),
            ('all', 'all %s logins' % format(count, ','), every)]


def report_keystrokes(count, rows):
    """Prints the rows; targets hold over 10,000 logins (at most 50 matches, or all). Gives
    whether a target was missed."""
    failed = False
    for name, label, values in rows:
        p50 = statistics.median(values)
        p90 = sorted(values)[int(len(values) * 0.9) - 1]
        judged = count == 10000 and (name == 'all' or label.startswith(('one', '50 ')))
        ok = p50 <= TARGETS[name]
        failed |= judged and not ok
        verdict = ('(target p50 <= %.0f ms) %s' % (TARGETS[name], 'ok' if ok else 'MISSED')
                   if judged else '(reported)')
        print('keystroke to painted list, %s: p50 %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f '
              'ms %s' % (label, p50, p90, min(values), max(values), verdict), flush=True)
    return failed


def main():
    failed = False
    for count in COUNTS:
        environment = AppEnvironment()
        try:
            write_vault(environment, count)
            app = open_program(environment)
            driver = app.driver
            try:
                unlock(driver)
                wait_until(lambda: driver.execute(
                    'return document.querySelectorAll(arguments[0]).length;', ROWS) > 0,
                    timeout=60)
                failed |= report_keystrokes(count, keystroke_rows(driver, count, RUNS[count]))
            finally:
                app.stop()
        finally:
            environment.close()
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
