"""Keystroke to painted list over 10,000 vault logins, measured in the page.

The page leaves a performance measure "quillnest-search" for every answer it paints: from the
input event's time to the animation frame that shows the list. Here real key presses
(WebDriver) go into the search box of the real program; each measured keystroke turns a query
set beforehand into one whose answer is one login, fifty logins (a note they share) or every
login. Targets: p50 within 16 ms for a query matching at most 50 logins, within 100 ms for one
matching everything.
"""

import os
import statistics
import subprocess
import sys
import time

from quillnest_window import AppEnvironment, WebDriver, wait_until

COUNT = 10000
RUNS = 40
PASSWORD = 'bench master password'
TARGETS = {'few': 16.0, 'all': 100.0}


def main():
    environment = AppEnvironment()
    try:
        vault = environment.data_path('vault.quillnest')
        subprocess.run([os.environ['PAGE_LIST_VAULT'], vault, PASSWORD, str(COUNT)], check=True)
        environment.write_settings({'mode': 'vault', 'onboarded': True,
                                    'browser_step_done': True})
        driver = WebDriver(os.environ['QUILLNEST_DESKTOP_TEST'], environment.env)
        try:
            return run(driver)
        finally:
            driver.quit()
    finally:
        environment.close()


def measure(driver, search, before, key, expected_rows):
    """Sets the box to `before` without an event, presses `key`, and gives the measure in ms."""
    driver.execute('performance.clearMeasures("quillnest-search");'
                   'const box = document.querySelector(".searchbox input");'
                   'box.value = arguments[0]; mainList.query = arguments[0];', before)
    search.send_keys(key)
    # Polled slowly: each WebDriver call is work on the program's main thread, which also
    # answers the page's commands, and would otherwise be timed with them.
    time.sleep(0.3)
    entry = wait_until(lambda: driver.execute(
        'const m = performance.getEntriesByName("quillnest-search");'
        'return m.length ? m[m.length - 1].duration : null;'), timeout=20, interval=0.3,
        what='the painted list')
    rows = driver.execute('return document.querySelectorAll(".list button[data-id]").length;')
    assert rows == expected_rows, (before + key, rows)
    return entry


def run(driver):
    driver.wait_for('#app input[type=password]', timeout=30)
    driver.find('#app input[type=password]').send_keys(PASSWORD + '\ue007')
    search = driver.wait_for('.searchbox input', timeout=60)
    wait_until(lambda: driver.execute(
        'return document.querySelectorAll(".list button[data-id]").length;') > 0, timeout=30)
    one, fifty, every = [], [], []
    for run_index in range(RUNS):
        number = '%05d' % (run_index * 241 % COUNT)
        one.append(measure(driver, search, 'account ' + number[:4], number[4], 1))
        fifty.append(measure(driver, search, 'recovery code', 's', 50))
        every.append(measure(driver, search, 'accoun', 't', 50))
    failed = False
    for name, label, values in (('few', 'one login of 10,000', one),
                                ('few', '50 logins of 10,000', fifty),
                                ('all', 'all 10,000 logins', every)):
        p50 = statistics.median(values)
        p90 = sorted(values)[int(len(values) * 0.9) - 1]
        ok = p50 <= TARGETS[name]
        failed |= not ok
        print('keystroke to painted list, %s: p50 %.1f ms, p90 %.1f ms, min %.1f ms '
              '(target p50 <= %.0f ms) %s' % (label, p50, p90, min(values), TARGETS[name],
                                              'ok' if ok else 'MISSED'))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
