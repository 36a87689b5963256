"""Secrets in the memory of the running program, as a person uses it.

The test program is started without WebDriver (so no test driver holds a copy of anything), the
master password is typed into the lock screen with xdotool, the first login's password is shown
in the details with the keyboard, and the vault locks itself after a minute idle. The program's
memory is read whole from /proc/<pid>/mem after the unlock and after the lock.

Live memory rather than a core dump: the program keeps its large secret buffers out of core
dumps (MADV_DONTDUMP), and a reader of the live process sees those too, so it is the stricter
measure. Only pages in memory are read (the web engine reserves tens of GB it never touches).

Each copy found is put down to what holds its memory: the C library's heap (the main heap, the
threads' arenas, blocks mapped on their own), a thread's stack, or other memory, which in this
program is the web engine's own allocator (bmalloc): the script engine's strings and WebKit's
message buffers. Our code and GLib allocate from the C library and run on those stacks, so no
copy may be there; WebKit's copies are out of our reach and only reported, as are the web
process's (the page's script heap). A text is looked for by its last 16 characters: a freed
block's first 16 bytes (or 32) are taken by the allocator's own pointers, and the rest of a
copy stays readable there until the block is used again.
"""

import json
import os
import secrets
import string
import struct
import subprocess
import time
import unittest

from quillnest_window import DESKTOP_TEST, AppEnvironment, scaled, wait_until, xdotool

MAKE_LOGIN_VAULT = os.environ.get('QUILLNEST_MAKE_LOGIN_VAULT', '')
TEST_EXTENSION_ID = os.environ.get('QUILLNEST_TEST_EXTENSION_ID', '')
NATIVE_HOST = os.path.join(os.path.dirname(os.path.realpath(DESKTOP_TEST or '.')),
                           'quillnest-native-host')
PAGE = 4096
ARENA_ALIGNMENT = 64 << 20   # a C library arena's heaps start on 64 MiB boundaries
MMAPPED_CHUNK = 0x2          # the size field's flag of a block mapped on its own
TAIL = 16
# Keys from the main screen's search box (focused after an unlock): the first row, its details,
# then Tab past "Open website" and "Copy username" to "Show".
REVEAL_KEYS = ['Down', 'Return', 'Tab', 'Tab', 'Tab', 'Return']
LISTED = 'user0@mail.example'  # the first login's user name, which its row shows
OWNERS = ('C library heap', 'thread stack', 'web engine and other')


def random_text(length):
    return ''.join(secrets.choice(string.ascii_letters + string.digits) for _ in range(length))


# ---- Reading a process's memory ----------------------------------------------------------------

def mappings(pid):
    """(start, end, perms, name, resident KiB) of every mapping."""
    out, current = [], None
    with open('/proc/%d/smaps' % pid) as f:
        for line in f:
            head = line.split(None, 1)[0]
            if not head.endswith(':'):
                parts = line.split(None, 5)
                start, end = (int(x, 16) for x in parts[0].split('-'))
                current = [start, end, parts[1], parts[5].strip() if len(parts) > 5 else '', 0]
                out.append(current)
            elif head == 'Rss:':
                current[4] = int(line.split()[1])
    return out


def resident_runs(pagemap, start, end):
    """The runs of pages of [start, end) that are in memory or swapped out."""
    runs, run = [], None
    page, last = start // PAGE, end // PAGE
    while page < last:
        count = min(1 << 18, last - page)
        pagemap.seek(page * 8)
        entries = struct.unpack('<%dQ' % count, pagemap.read(count * 8))
        for i, entry in enumerate(entries):
            here = (page + i) * PAGE
            if entry >> 62:
                if run is None:
                    run = here
            elif run is not None:
                runs.append((run, here))
                run = None
        page += count
    if run is not None:
        runs.append((run, end))
    return runs


def stack_pointers(pid):
    """Each thread's stack pointer, from /proc/<pid>/task/<tid>/syscall (blocked threads)."""
    pointers = []
    for tid in os.listdir('/proc/%d/task' % pid):
        try:
            with open('/proc/%d/task/%s/syscall' % (pid, tid)) as f:
                fields = f.read().split()
        except OSError:
            continue
        if len(fields) >= 8:
            pointers.append(int(fields[-2], 16))
    return pointers


def owner(mem, mapping, stacks):
    start, end, _, name, _ = mapping
    if name == '[heap]':
        return OWNERS[0]
    if name == '[stack]' or any(start <= sp < end for sp in stacks):
        return OWNERS[1]
    if name == '':
        if start % ARENA_ALIGNMENT == 0:
            return OWNERS[0]
        mem.seek(start)
        prev_size, size = struct.unpack('<QQ', mem.read(16))
        if prev_size == 0 and size == (end - start) | MMAPPED_CHUNK:
            return OWNERS[0]
    return OWNERS[2]


def copies(pid, texts):
    """{text: {owner: count}} of each text's last TAIL characters in the process's memory."""
    needles = {text: text[-TAIL:].encode('utf-8') for text in texts}
    found = {text: dict.fromkeys(OWNERS, 0) for text in texts}
    stacks = stack_pointers(pid)
    with open('/proc/%d/mem' % pid, 'rb', buffering=0) as mem, \
            open('/proc/%d/pagemap' % pid, 'rb', buffering=0) as pagemap:
        for mapping in mappings(pid):
            start, end, perms, name, resident = mapping
            if not resident or perms[0] != 'r' or name in ('[vvar]', '[vsyscall]'):
                continue
            try:
                holder = owner(mem, mapping, stacks)
            except OSError:
                continue
            for a, b in resident_runs(pagemap, start, end):
                try:
                    mem.seek(a)
                    data = mem.read(b - a)
                except OSError:
                    continue
                for text, needle in needles.items():
                    found[text][holder] += data.count(needle)
    return found


def child_named(pid, prefix):
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % entry) as f:
                parent = int(f.read().rsplit(')', 1)[1].split()[1])
            with open('/proc/%s/comm' % entry) as f:
                name = f.read().strip()
        except OSError:
            continue
        if parent == pid and name.startswith(prefix):
            return int(entry)
    return None


# ---- The test ----------------------------------------------------------------------------------

@unittest.skipUnless(os.geteuid() == 0,
                     'reading the memory of a program that is not dumpable needs root '
                     '(CAP_SYS_PTRACE)')
class SecretsInMemoryTest(unittest.TestCase):
    def setUp(self):
        for name, value in (('QUILLNEST_DESKTOP_TEST', DESKTOP_TEST),
                            ('QUILLNEST_MAKE_LOGIN_VAULT', MAKE_LOGIN_VAULT),
                            ('QUILLNEST_TEST_EXTENSION_ID', TEST_EXTENSION_ID)):
            self.assertTrue(value, '%s is not set' % name)
        self.environment = AppEnvironment()
        self.addCleanup(self.environment.close)
        # Random texts no other run and no program file holds, long enough that their last 16
        # characters lie past a freed block's first 32 bytes even with a short text before them.
        self.master = random_text(40)
        self.shown = random_text(40)
        subprocess.run([MAKE_LOGIN_VAULT, self.environment.data_path('vault.quillnest'),
                        self.master, '1', self.shown], check=True, timeout=scaled(60))
        self.environment.write_settings({'mode': 'vault', 'onboarded': True,
                                         'browser_step_done': True, 'idle_lock_minutes': 1})

    def status(self):
        body = json.dumps({'v': 1, 'id': 's', 'type': 'status'}).encode('utf-8')
        host = subprocess.run([NATIVE_HOST, 'chrome-extension://%s/' % TEST_EXTENSION_ID],
                              input=struct.pack('<I', len(body)) + body, capture_output=True,
                              env=self.environment.env, timeout=scaled(60))
        out = host.stdout
        if len(out) < 4:
            return None
        reply = json.loads(out[4:4 + struct.unpack('<I', out[:4])[0]])
        return reply.get('result', {}).get('state')

    def window(self):
        found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^Quillnest$'],
                               capture_output=True, text=True, timeout=scaled(30)).stdout.split()
        return found[0] if found else None

    def type_master_password(self, window):
        """Types the master password and Return until the program says it is unlocked: keys
        typed before the page has drawn its lock screen go nowhere, so it is typed again over
        whatever the box holds."""
        for _ in range(10):
            xdotool('windowactivate', '--sync', window)
            xdotool('key', '--clearmodifiers', 'ctrl+a')
            xdotool('type', '--delay', '10', self.master, timeout=120)
            xdotool('key', 'Return')
            deadline = time.monotonic() + scaled(10)
            while time.monotonic() < deadline:
                if self.status() == 'unlocked':
                    return
                time.sleep(0.3)
        self.fail('the vault did not open with the typed master password')

    def report(self, moment, process, found):
        for label, text in (('master password', self.master), ('shown password', self.shown)):
            print('%s, %s process, %s: %s' % (moment, process, label, ', '.join(
                '%s %d' % (holder, count) for holder, count in found[text].items())), flush=True)

    def assert_none_of_ours(self, found, text, what):
        ours = {holder: found[text][holder] for holder in OWNERS[:2]}
        self.assertEqual(sum(ours.values()), 0, '%s in memory the program writes: %s' % (what, ours))

    def test_typed_and_shown_passwords_leave_no_copy_of_ours(self):
        program = subprocess.Popen([DESKTOP_TEST], env=self.environment.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (program.poll() is None and program.kill(), program.wait()))
        window = wait_until(self.window, timeout=60, what='the window')
        wait_until(lambda: self.status() == 'locked', timeout=60, what='the locked program')
        self.type_master_password(window)
        web = wait_until(lambda: child_named(program.pid, 'WebKitWebProces'), timeout=30,
                         what='the web process')
        texts = (self.master, self.shown)

        unlocked = copies(program.pid, texts)
        self.report('after the unlock', 'desktop', unlocked)
        self.report('after the unlock', 'web', copies(web, texts))

        # The list has reached the page before the keys go to it.
        wait_until(lambda: sum(copies(web, (LISTED,))[LISTED].values()) > 0, timeout=30,
                   what='the list in the page')
        for key in REVEAL_KEYS:
            xdotool('key', key)
            time.sleep(scaled(1.0 if key == 'Return' else 0.3))
        # The page holds the password while it shows it: proof the keys reached "Show".
        wait_until(lambda: sum(copies(web, (self.shown,))[self.shown].values()) > 0,
                   timeout=30, what='the password shown in the details')

        wait_until(lambda: self.status() == 'locked', timeout=180, what='the idle lock')
        locked = copies(program.pid, texts)
        self.report('after the lock', 'desktop', locked)
        self.report('after the lock', 'web', copies(web, texts))

        self.assert_none_of_ours(unlocked, self.master, 'the master password after the unlock')
        self.assert_none_of_ours(locked, self.master, 'the master password after the lock')
        self.assert_none_of_ours(locked, self.shown, 'the shown password after the lock')


if __name__ == '__main__':
    unittest.main()
