"""An update installed by the real program: check, install, restart into the new version.

The test program is copied into a temporary install folder as a release lays it out (Quillnest,
quillnest-desktop, quillnest-native-host) with update-test.json beside it, which points it at a
local HTTPS server (https_server.py of the updater tests) with a certificate authority made here
by openssl and a minisign key made here. It runs as the one instance on the module's session bus
(--unique) with its inspector at a fixed address, so a second WebDriver can attach to the program
that replaces it. The new version is the same program with a marker file; the restart keeps the
process id, so "new" is told by the executable's file and by what the process owns.
"""

import fcntl
import glob
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tarfile
import time
import unittest

from quillnest_window import (DESKTOP_TEST, ELEMENT_KEY, SCREENSHOTS, AppEnvironment, Element,
                              WebDriver, WebDriverError, find_windows, free_port, stop_process,
                              wait_until)
from update_fixture import (NATIVE_HOST, SigningKey, UpdateServer, point_at_server,
                            release_manifest, strip_into)

APP_ID = 'com.quillnest.desktop'
NEW_VERSION = '0.1.6'


def bus_call(method, *args):
    """A call to the session bus daemon itself; the first value of its answer."""
    out = subprocess.run(['gdbus', 'call', '--session', '--dest', 'org.freedesktop.DBus',
                          '--object-path', '/org/freedesktop/DBus', '--method',
                          'org.freedesktop.DBus.' + method, *args],
                         capture_output=True, text=True, timeout=10)
    if out.returncode != 0:
        return None
    match = re.match(r"\((?:uint32 )?'?([^',)]*)'?,\)", out.stdout.strip())
    return match.group(1) if match else None


def id_owner():
    """The unique connection name that owns the application id, and that connection's pid."""
    owner = bus_call('GetNameOwner', APP_ID)
    pid = bus_call('GetConnectionUnixProcessID', owner) if owner else None
    return (owner, int(pid)) if pid else None


class UpdateAndRestart(unittest.TestCase):
    def setUp(self):
        self.environment = AppEnvironment()
        self.addCleanup(self.environment.close)
        root = self.environment.root
        self.server = UpdateServer(root)
        self.addCleanup(self.server.stop)

        # The installed program: a release's folder with the test's update server beside it.
        self.parent = os.path.join(root, 'programs')
        self.app = os.path.join(self.parent, 'app')
        os.makedirs(self.app)
        strip_into(DESKTOP_TEST, os.path.join(self.app, 'Quillnest'))
        shutil.copyfile(os.path.join(self.app, 'Quillnest'),
                        os.path.join(self.app, 'quillnest-desktop'))
        os.chmod(os.path.join(self.app, 'quillnest-desktop'), 0o755)
        strip_into(NATIVE_HOST, os.path.join(self.app, 'quillnest-native-host'))
        key = SigningKey(os.path.join(root, 'keys'))
        point_at_server(self.app, self.server, key)

        # The release: the same programs and a marker, signed for its version.
        release = os.path.join(root, 'release')
        shutil.copytree(self.app, release)
        with open(os.path.join(release, 'release.txt'), 'w') as f:
            f.write(NEW_VERSION + '\n')
        package = os.path.join(self.server.folder, 'quillnest-%s.tar.gz' % NEW_VERSION)
        with tarfile.open(package, 'w:gz') as tar:
            tar.add(release, arcname='.')
        signature = key.sign(package, NEW_VERSION)
        size = os.path.getsize(package)
        manifest = release_manifest(NEW_VERSION, self.server.url('quillnest.tar.gz'), signature,
                                    notes='Faster search.')
        # Thirty pieces a tenth of a second apart: the page's progress has time to show.
        self.server.set_routes({
            '/latest.json': {'body': json.dumps(manifest)},
            '/quillnest.tar.gz': {'file': package, 'chunks': [size // 30 + 1] * 30,
                                  'pause_ms': 100},
        })

        self.inspector = '127.0.0.1:%d' % free_port()
        self.env = dict(self.environment.env)
        self.env['WEBKIT_INSPECTOR_SERVER'] = self.inspector
        self.process = subprocess.Popen([os.path.join(self.app, 'Quillnest'), '--automation',
                                         '--unique'], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_program)
        self.drivers = []
        self.addCleanup(lambda: [d.quit() for d in self.drivers])

    def stop_program(self):
        stop_process(self.process)

    def attach(self):
        driver = WebDriver(None, self.env, target=self.inspector)
        self.drivers.append(driver)
        driver.wait_for('#app > .page', timeout=20)
        return driver

    @staticmethod
    def screenshot(driver, name):
        driver.execute_async(
            'const done = arguments[arguments.length - 1];'
            'requestAnimationFrame(() => requestAnimationFrame(() => done(true)));')
        os.makedirs(SCREENSHOTS, exist_ok=True)
        with open(os.path.join(SCREENSHOTS, name + '.png'), 'wb') as f:
            f.write(driver.screenshot_png())

    @staticmethod
    def invoke(driver, name, args=None):
        return driver.execute_async(
            'const done = arguments[arguments.length - 1];'
            'window.__QUILLNEST__.core.invoke(arguments[0], arguments[1])'
            '.then((v) => done({ok: v}), (e) => done({error: e.message}));',
            name, args or {})

    def lock_file(self):
        found = glob.glob(os.path.join(self.environment.runtime, 'quillnest', '*.lock'))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def lock_holders(self, path):
        """The pids /proc/locks names for flock locks on the file."""
        inode = os.stat(path).st_ino
        holders = []
        with open('/proc/locks') as f:
            for line in f:
                fields = line.split()
                if 'FLOCK' in fields and fields[-3].endswith(':%d' % inode):
                    holders.append(int(fields[-4]))
        return holders

    @staticmethod
    def socket_server_pid(path):
        try:
            with socket.socket(socket.AF_UNIX) as client:
                client.settimeout(5)
                client.connect(path)
                peer = client.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                         struct.calcsize('3i'))
                return struct.unpack('3i', peer)[0]
        except OSError:
            return None

    @staticmethod
    def zombie_children(pid):
        zombies = []
        for stat in glob.glob('/proc/[0-9]*/stat'):
            try:
                with open(stat) as f:
                    fields = f.read().rsplit(')', 1)[1].split()
            except OSError:
                continue
            if fields[0] == 'Z' and int(fields[1]) == pid:
                zombies.append(stat)
        return zombies

    def test_check_install_and_restart_into_the_new_version(self):
        pid = self.process.pid
        driver = self.attach()
        old_owner = wait_until(id_owner, timeout=20, what='the application id on the bus')
        self.assertEqual(old_owner[1], pid)
        old_exe = os.stat('/proc/%d/exe' % pid).st_ino
        self.assertEqual(self.lock_holders(self.lock_file()), [pid])

        # A check through the page's bridge finds the release; its status reaches the page.
        self.assertEqual(self.invoke(driver, 'check_for_update'), {'ok': NEW_VERSION})
        update = self.invoke(driver, 'get_state')['ok']['update']
        self.assertEqual(update, {'state': 'available', 'version': NEW_VERSION,
                                  'notes': 'Faster search.'})

        # The page's own install button, then its progress text while the package arrives.
        button = driver.execute(
            'const b = installButton(); b.id = "install-test"; document.body.append(b);'
            'return b;')
        Element(driver, button[ELEMENT_KEY]).click()
        seen = set()
        states = set()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                text = driver.execute(
                    'const p = document.querySelector("#install-test [data-update-progress]");'
                    'return p ? p.textContent : null;')
                if text:
                    seen.add(text)
                if not states and text:
                    states.add(self.invoke(driver, 'get_state')['ok']['update']['state'])
                    self.screenshot(driver, 'update-installing')
            except (WebDriverError, OSError, KeyError, TypeError):
                break  # the program replaced itself
            if os.path.exists(os.path.join(self.app, 'release.txt')):
                break
            time.sleep(0.05)
        self.assertTrue(any(re.fullmatch(r'(\d|[1-9]\d|100)%', t) for t in seen), seen)
        self.assertEqual(states, {'installing'})
        self.assertEqual(self.server.requests('quillnest.tar.gz'), 1)
        for d in self.drivers:
            d.quit()
        self.drivers.clear()

        # The same process, now the new program from the swapped folder.
        new_exe = os.path.join(self.app, 'Quillnest')
        wait_until(lambda: os.path.exists(os.path.join(self.app, 'release.txt')), timeout=60,
                   what='the new version in place')
        def runs_new_program():
            try:
                return os.stat('/proc/%d/exe' % pid).st_ino == os.stat(new_exe).st_ino
            except FileNotFoundError:
                return False  # in the middle of its exec, the process has no program file

        wait_until(runs_new_program, timeout=30, what='the process running the new program')
        self.assertNotEqual(os.stat(new_exe).st_ino, old_exe)
        self.assertIsNone(self.process.poll())

        # It owns the application id (a connection of its own) and the instance lock.
        new_owner = wait_until(lambda: (lambda o: o if o and o[0] != old_owner[0] else None)(
            id_owner()), timeout=30, what='the new program on the bus')
        self.assertEqual(new_owner[1], pid)
        wait_until(lambda: self.lock_holders(self.lock_file()) == [pid], timeout=30,
                   what='the instance lock held again')
        with open(self.lock_file(), 'rb') as f:
            with self.assertRaises(BlockingIOError):
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        socket_path = self.lock_file()[:-len('.lock')]
        if os.path.exists(socket_path):
            # The browser socket: the old image's listener is gone, the new one serves it.
            wait_until(lambda: self.socket_server_pid(socket_path) == pid, timeout=30,
                       what='the browser socket served again')

        # Its page comes up, with the state of a fresh start, in the one window.
        driver = self.attach()
        state = self.invoke(driver, 'get_state')['ok']
        self.assertEqual(state['update'], {'state': 'unknown'})
        self.assertEqual(state['app_version'], '0.1.5')
        self.screenshot(driver, 'update-restarted')
        wait_until(lambda: len(find_windows()) == 1, timeout=20, what='one window')

        # The earlier image's children (its web processes) do not stay as zombies.
        wait_until(lambda: not self.zombie_children(pid), timeout=30,
                   what='the earlier image\'s children reaped')

        # The old version beside the folder is gone at the new program's start.
        wait_until(lambda: sorted(os.listdir(self.parent)) == ['app'], timeout=30,
                   what='the old version removed')

        # A second start finds the new program and ends.
        env = dict(self.env)
        env.pop('WEBKIT_INSPECTOR_SERVER')
        second = subprocess.run([new_exe], env=env, capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIsNone(self.process.poll())
        self.assertEqual(len(find_windows()), 1)


if __name__ == '__main__':
    unittest.main()
