"""Secrets in the memory of the running program, as a person uses it.

Each flow starts the test program afresh, without WebDriver (so no test driver holds a copy of
anything), on a data folder of its own, and works it with real keystrokes (xdotool): the master
password typed into the lock screen, then one of: nothing more; a new master password in
Settings; a login added with a typed password; a saved password shown in the details; or, on a
linked encrypted workbook, the workbook's password. Then the Lock control, reached by keyboard.

Whenever the program is unlocked, the desktop process holds no plaintext master password
anywhere, and what the open vault or workbook keeps (the saved passwords, the workbook's
password) only in the C library's heap, where our wiping types keep it: not on a thread's stack
and not in the web engine's memory, which holds only what crosses between page and desktop.
After the lock, no process of the program (the desktop process and every process it started:
the page's web process, the network process) holds any secret of the flow: the page's web
process, whose script heap holds whatever the page was given or typed, has ended with it.

Live memory rather than a core dump: the program keeps its large secret buffers out of core
dumps (MADV_DONTDUMP), and a reader of the live process sees those too, so it is the stricter
measure. Only pages in memory are read (the web engine reserves tens of GB it never touches).

Each copy found is put down to what holds its memory: the C library's heap (the main heap, the
arenas' heaps, known by their heads, and blocks mapped on their own), a thread's stack, or other
memory, which in this program is the web engine's own allocator (bmalloc): the script engine's
strings and WebKit's message buffers. Our wiping buffers of 1 MiB and more are mapped on their
own and count as other memory; the flows' vaults and workbook are far smaller.

A text is looked for by its last 16 characters, in UTF-8 and in UTF-16: a freed block's first 16
bytes (or 32) are taken by the allocator's own pointers, and the rest of a copy stays readable
there until the block is used again.

A snapshot misses a copy that was freed unwiped and then overwritten. So the desktop process
runs with a free watcher preloaded (tests/tools/free_watch_shim.cpp), which looks through every
block the C library takes back (free, g_free, operator delete, realloc) for the flow's secrets
and writes each hit with its backtrace; a flow passes only with none. The processes the desktop
starts run without it: the page's process holds what the user types by design.
"""

import json
import os
import re
import secrets
import string
import struct
import subprocess
import unittest

import openpyxl

from quillnest_window import (DESKTOP_TEST, AppEnvironment, poll, scaled, wait_until, xdotool)

MAKE_LOGIN_VAULT = os.environ.get('QUILLNEST_MAKE_LOGIN_VAULT', '')
ENCRYPT_WORKBOOK = os.environ.get('QUILLNEST_ENCRYPT_WORKBOOK', '')
FREE_WATCH_SHIM = os.environ.get('QUILLNEST_FREE_WATCH_SHIM', '')
TEST_EXTENSION_ID = os.environ.get('QUILLNEST_TEST_EXTENSION_ID', '')
NATIVE_HOST = os.path.join(os.path.dirname(os.path.realpath(DESKTOP_TEST or '.')),
                           'quillnest-native-host')
PAGE = 4096
ARENA_ALIGNMENT = 64 << 20   # a C library arena's heaps start on 64 MiB boundaries
# The head of such a heap (glibc's heap_info): its arena, the arena's previous heap, its size
# and the part of it made writable; the first heap holds the arena right after the head.
HEAP_INFO = struct.Struct('<QQQQ')
HEAP_INFO_BYTES = 48
MMAPPED_CHUNK = 0x2          # the size field's flag of a block mapped on its own
CHUNK_FLAGS = 0x7
TAIL = 16                    # characters of a secret looked for (the free watcher's too)
# A text is looked for as UTF-8 and as UTF-16: the script engine keeps a string typed into the
# page in UTF-16, and so do ICU and the strength estimator.
ENCODINGS = ('utf-8', 'utf-16-le')
OWNERS = ('C library heap', 'thread stack', 'web engine and other')
WEB_PROCESS = 'WebKitWebProces'  # the web process's name as /proc shows it (15 characters)
# How long the web process that showed the page may take to end once the state is locked.
LOCK_SETTLE = 30

# The first login of a made vault, as its row shows it, and its notes, which reach the page only
# with the login's details (get_entry).
LISTED = 'user0@mail.example'
NOTES = 'Customer number 0, questions in the blue notebook.'

# Keys, each group checked by hand against screenshots of the window. The search box has the
# focus on the main screen, and the Lock control comes right before it (the last of the top bar).
LOCK_FROM_SEARCH = ['shift+Tab', 'Return']
# The top bar before the search box: Lock, Settings, Password generator, + Add login.
SETTINGS_FROM_SEARCH = ['shift+Tab', 'shift+Tab', 'Return']
ADD_FROM_SEARCH = ['shift+Tab'] * 4 + ['Return']
# Settings is drawn with the focus on nothing: the back link, the two lists of the locking card,
# then "Change master password".
CHANGE_FROM_SETTINGS = ['Tab'] * 4 + ['Return']
# In the master password dialog: the current password's Show button, the passcode assistant's link,
# then the new password; its Hide button, then the repeat; its Hide button, Cancel, Change.
NEW_FROM_CURRENT = ['Tab'] * 3
AGAIN_FROM_NEW = ['Tab'] * 2
CHANGE_FROM_AGAIN = ['Tab'] * 3 + ['Return']
# Back from the dialog's opener, "Change master password", past the two lists to the back link,
# which leads to the main screen (the search box focused).
HOME_FROM_CHANGE = ['shift+Tab'] * 3 + ['Return']
# In the add dialog: the name, the websites, the username, then the password.
PASSWORD_FROM_NAME = ['Tab'] * 3
# From the add dialog's opener, "+ Add login": Password generator, Settings, Lock.
LOCK_FROM_ADD = ['Tab'] * 3 + ['Return']
# The first row, its details; past "Open website" and "Copy username" to "Show".
SHOW_FROM_SEARCH = ['Down', 'Return']
REVEAL_FROM_ROW = ['Tab'] * 3 + ['Return']
# From the details' Show (now Hide): Copy username, Open website, the row, the search box, Lock.
LOCK_FROM_SHOW = ['shift+Tab'] * 5 + ['Return']

SHEET_HEADINGS = ['Name', 'Website', 'Username', 'Password', 'Notes']
SHEET_FIELDS = ['title', 'website', 'username', 'password', 'notes']


def random_text(length=40):
    """A text no other run and no program file holds, long enough that its last 16 characters
    lie past a freed block's first 32 bytes in either encoding."""
    return ''.join(secrets.choice(string.ascii_letters + string.digits) for _ in range(length))


def needles(text):
    """The text's last TAIL characters in each encoding."""
    return [text[-TAIL:].encode(encoding) for encoding in ENCODINGS]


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


def arena_heap(mem, start, end):
    """True when the mapping is a heap of one of the C library's arenas. The web engine's own
    allocator reserves its regions on such boundaries too, so the head must fit as well."""
    if start % ARENA_ALIGNMENT:
        return False
    mem.seek(start)
    arena, previous, size, writable = HEAP_INFO.unpack(mem.read(HEAP_INFO.size))
    if previous == 0:
        named = arena == start + HEAP_INFO_BYTES
    else:
        named = previous % ARENA_ALIGNMENT == 0 and (arena - HEAP_INFO_BYTES) % ARENA_ALIGNMENT == 0
    return named and 0 < size <= writable <= end - start and writable % PAGE == 0


def mapped_blocks_end(mem, start, end):
    """Where the blocks that the C library mapped on their own, one after another from the
    mapping's start, end: the kernel joins neighbouring mappings into one."""
    at = start
    while at + 16 <= end:
        mem.seek(at)
        correction, size = struct.unpack('<QQ', mem.read(16))
        length = size & ~CHUNK_FLAGS
        if correction or size & CHUNK_FLAGS != MMAPPED_CHUNK or not length or length % PAGE or \
                at + length > end:
            break
        at += length
    return at


def holders(mem, mapping, stacks):
    """[(start, end, holder)] of the mapping's parts."""
    start, end, _, name, _ = mapping
    if name == '[heap]':
        return [(start, end, OWNERS[0])]
    if name == '[stack]' or any(start <= sp < end for sp in stacks):
        return [(start, end, OWNERS[1])]
    if name == '':
        if arena_heap(mem, start, end):
            return [(start, end, OWNERS[0])]
        blocks = mapped_blocks_end(mem, start, end)
        if blocks > start:
            return [(start, blocks, OWNERS[0]), (blocks, end, OWNERS[2])]
    return [(start, end, OWNERS[2])]


def copies(pid, texts):
    """{text: {owner: [count in each encoding]}} of each text's last TAIL characters in the
    process's memory; None when the process has ended."""
    wanted = {text: needles(text) for text in texts}
    found = {text: {holder: [0] * len(ENCODINGS) for holder in OWNERS} for text in texts}
    try:
        stacks = stack_pointers(pid)
        maps = mappings(pid)
        mem = open('/proc/%d/mem' % pid, 'rb', buffering=0)
        pagemap = open('/proc/%d/pagemap' % pid, 'rb', buffering=0)
    except OSError:
        return None
    with mem, pagemap:
        for mapping in maps:
            start, end, perms, name, resident = mapping
            if not resident or perms[0] != 'r' or name in ('[vvar]', '[vsyscall]'):
                continue
            try:
                parts = holders(mem, mapping, stacks)
                runs = resident_runs(pagemap, start, end)
            except OSError:
                continue
            for a, b in runs:
                for part_start, part_end, holder in parts:
                    low, high = max(a, part_start), min(b, part_end)
                    if low >= high:
                        continue
                    try:
                        mem.seek(low)
                        data = mem.read(high - low)
                    except OSError:
                        continue
                    for text, forms in wanted.items():
                        for n, needle in enumerate(forms):
                            found[text][holder][n] += data.count(needle)
    return found


def held(counts, allowed=()):
    """The holders of a text outside `allowed`, each with its count in every encoding."""
    return {holder: '+'.join(map(str, n)) if any(n[1:]) else str(n[0])
            for holder, n in counts.items() if sum(n) and holder not in allowed}


def describe(counts):
    return ', '.join('%s %d' % (holder, n[0]) for holder, n in counts.items()) + \
        ' (in UTF-16: %s)' % ', '.join(str(n[1]) for n in counts.values())


# ---- The program's processes -------------------------------------------------------------------

def process_table():
    """{pid: (parent pid, name, state)} of every process, zombies included."""
    table = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index('(') + 1:stat.rindex(')')]
        fields = stat[stat.rindex(')') + 2:].split()
        table[int(entry)] = (int(fields[1]), name, fields[0])
    return table


def program_processes(root):
    """{pid: name} of the program's live processes: the desktop process and its descendants."""
    table = process_table()
    found = {}
    for pid, (_, name, state) in table.items():
        at = pid
        while at in table and at != root and at > 1:
            at = table[at][0]
        if at == root and state not in 'ZX':
            found[pid] = name
    return found


def web_processes(root):
    return {pid for pid, name in program_processes(root).items() if name.startswith(WEB_PROCESS)}


# ---- The free watcher's lines ------------------------------------------------------------------

FRAME = re.compile(r'^(.*)\+0x([0-9a-f]+)(?:\((.*)\))?$')


def without_arguments(function):
    """A demangled C++ name without its argument list: 'a::b(int) const' is 'a::b'."""
    depth, end = 0, len(function)
    for at in range(len(function) - 1, -1, -1):
        if function[at] == ')':
            depth += 1
        elif function[at] == '(':
            depth -= 1
            if depth == 0:
                end = at
                break
    return function[:end] if function.rstrip().endswith((')', 'const')) else function


def symbolised(frames):
    """Each frame (<object>+0x<offset>[(<symbol>)]) as function and line where the object has
    line tables (ours), else as the object, the offset and the symbol that holds it if exported."""
    parsed = [FRAME.match(frame) for frame in frames]
    by_object = {}
    for match in parsed:
        if match and match.group(1) != '?':
            by_object.setdefault(match.group(1), set()).add(match.group(2))
    names = {}
    for path, offsets in by_object.items():
        offsets = sorted(offsets)
        result = subprocess.run(['addr2line', '-a', '-f', '-C', '-i', '-e', path] +
                                ['0x' + o for o in offsets], capture_output=True, text=True,
                                timeout=scaled(60))
        current, lines = None, []
        for line in result.stdout.splitlines() + ['0x']:
            if line.startswith('0x'):
                if current is not None:
                    pairs = list(zip(lines[0::2], lines[1::2]))
                    # The last of a chain of inlined calls is the function the code is in,
                    # with the line of the call. Without line tables addr2line names the
                    # nearest exported function, which may be another's: the object and
                    # offset say more then.
                    if pairs and not pairs[-1][1].startswith('??'):
                        function, where = pairs[-1]
                        names[(path, current)] = '%s (%s)' % (without_arguments(function),
                                                              os.path.basename(where))
                current = '%x' % int(line, 16) if len(line) > 2 else None
                lines = []
            else:
                lines.append(line)
    out = []
    for frame, match in zip(frames, parsed):
        if not match:
            out.append(frame)
            continue
        path, offset, symbol = match.groups()
        name = names.get((path, '%x' % int(offset, 16)))
        out.append(name or '%s+0x%s%s' % (os.path.basename(path), offset,
                                          ' (%s)' % symbol if symbol else ''))
    return out


# ---- The flows ---------------------------------------------------------------------------------

@unittest.skipUnless(os.geteuid() == 0,
                     'reading the memory of a program that is not dumpable needs root '
                     '(CAP_SYS_PTRACE)')
class SecretsInMemoryTest(unittest.TestCase):
    def setUp(self):
        for name, value in (('QUILLNEST_DESKTOP_TEST', DESKTOP_TEST),
                            ('QUILLNEST_MAKE_LOGIN_VAULT', MAKE_LOGIN_VAULT),
                            ('QUILLNEST_ENCRYPT_WORKBOOK', ENCRYPT_WORKBOOK),
                            ('QUILLNEST_FREE_WATCH_SHIM', FREE_WATCH_SHIM),
                            ('QUILLNEST_TEST_EXTENSION_ID', TEST_EXTENSION_ID)):
            self.assertTrue(value, '%s is not set' % name)
        self.environment = AppEnvironment()
        self.addCleanup(self.environment.close)
        self.free_log = os.path.join(self.environment.root, 'frees.log')
        self.problems = []
        self.secrets = {}  # what the flow looks for: label -> text

    # ---- Starting and reading the program -----------------------------------------------------

    def make_vault(self, master, shown=None):
        self.vault = self.environment.data_path('vault.quillnest')
        subprocess.run([MAKE_LOGIN_VAULT, self.vault, master, '1'] + ([shown] if shown else []),
                       check=True, timeout=scaled(60))
        self.environment.write_settings({'mode': 'vault', 'onboarded': True,
                                         'browser_step_done': True})

    def start(self):
        """Starts the program with the free watcher looking for every secret of the flow, and
        waits for its window and its locked state."""
        env = dict(self.environment.env)
        env['LD_PRELOAD'] = FREE_WATCH_SHIM
        env['QUILLNEST_FREE_WATCH'] = ','.join(
            '%s=%s' % (name, needle.hex()) for name, needle in self.watched().items())
        env['QUILLNEST_FREE_WATCH_LOG'] = self.free_log
        # GLib's slice allocator hands small blocks out of slabs of its own, whose frees the C
        # library never sees; with this each is a block of its own.
        env['G_SLICE'] = 'always-malloc'
        self.program = subprocess.Popen([DESKTOP_TEST], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (self.program.poll() is None and self.program.kill(),
                                 self.program.wait()))
        self.window = wait_until(self.find_window, timeout=60, what='the window')
        wait_until(lambda: self.status() == 'locked', timeout=60, what='the locked program')

    def watched(self):
        """{name: bytes} of what the free watcher looks for, its names without spaces."""
        return {'%s:%s' % (label.replace(' ', '-'), encoding): needle
                for label, text in self.secrets.items()
                for encoding, needle in zip(ENCODINGS, needles(text))}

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

    def find_window(self):
        found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^Quillnest$'],
                               capture_output=True, text=True, timeout=scaled(30)).stdout.split()
        return found[0] if found else None

    def in_page(self, text):
        """True once the page's web process holds the text: an answer has reached the page."""
        for pid in web_processes(self.program.pid):
            found = copies(pid, (text,))
            if found and held(found[text]):
                return True
        return False

    # ---- The keyboard -------------------------------------------------------------------------

    def keys(self, keys):
        """Presses keys in the window, in order; the page handles each before the next. Every
        group here is one whose effect the page draws at once (a move of the focus, a dialog, a
        screen drawn from what it holds): where an effect waits for the program, the flow waits
        for it before the next group."""
        xdotool('windowactivate', '--sync', self.window)
        xdotool('key', '--clearmodifiers', '--delay', '50', *keys)

    def type_text(self, text):
        xdotool('windowactivate', '--sync', self.window)
        xdotool('type', '--delay', '10', text, timeout=120)

    def unlock(self, password, listed):
        """Types the password into the lock screen and Return until the program says it is
        unlocked (keys typed before the page has drawn its lock screen go nowhere, so it is typed
        again over whatever the box holds), then waits for the list in the page."""
        for _ in range(10):
            self.keys(['ctrl+a'])
            self.type_text(password)
            self.keys(['Return'])
            if poll(lambda: self.status() == 'unlocked', 10, interval=0.3):
                break
        else:
            self.fail('the typed password did not unlock the program')
        wait_until(lambda: self.in_page(listed), timeout=30, what='the list in the page')

    def wait_for_vault_write(self, before, what):
        wait_until(lambda: self.vault_bytes() not in (before, None), timeout=60, what=what)

    def vault_bytes(self):
        try:
            with open(self.vault, 'rb') as f:
                return f.read()
        except FileNotFoundError:  # between the renames of a save
            return None

    def lock(self, keys):
        """Presses the Lock control and waits for the locked state, then for the web process
        that showed the page to end and a new one to be up. The limit for the second wait is not
        a failure: what is still running then is read like the rest."""
        before = web_processes(self.program.pid)
        self.assertTrue(before, 'no web process before the lock')
        self.keys(keys)
        wait_until(lambda: self.status() == 'locked', timeout=30, what='the lock')
        poll(lambda: not (web_processes(self.program.pid) & before)
             and web_processes(self.program.pid), LOCK_SETTLE, interval=0.2)
        still = web_processes(self.program.pid) & before
        if still:
            self.problems.append('the web process that showed the page before the lock still '
                                 'runs after it: %s' % sorted(still))

    # ---- What the flows check -----------------------------------------------------------------

    def read_all(self, moment):
        """{(pid, name): found} of every process of the program, printed per holder."""
        readings = {}
        for pid, name in sorted(program_processes(self.program.pid).items()):
            found = copies(pid, self.secrets.values())
            if found is None:
                continue
            readings[(pid, name)] = found
            for label, text in self.secrets.items():
                print('%s: %s, process %d (%s), %s: %s' % (
                    self._testMethodName, moment, pid, name, label, describe(found[text])),
                    flush=True)
        return readings

    def check_while_unlocked(self, kept=()):
        """No master password in the desktop process; what the open vault or workbook keeps
        (`kept`, labels) only in the C library's heap."""
        readings = self.read_all('while unlocked')
        desktop = next(found for (pid, _), found in readings.items() if pid == self.program.pid)
        for label, text in self.secrets.items():
            holders = held(desktop[text], OWNERS[:1] if label in kept else ())
            if holders:
                self.problems.append('while unlocked, the desktop process holds the %s: %s' %
                                     (label, holders))

    def check_after_lock(self):
        for (pid, name), found in self.read_all('after the lock').items():
            for label, text in self.secrets.items():
                holders = held(found[text])
                if holders:
                    self.problems.append('after the lock, process %d (%s) holds the %s: %s' %
                                         (pid, name, label, holders))

    def check_frees(self):
        """Every block the desktop process freed with a secret in it, with the caller."""
        if not os.path.exists(self.free_log):
            return
        with open(self.free_log, encoding='utf-8', errors='replace') as f:
            lines = [line.split() for line in f if line.strip()]
        for fields in lines:
            name, how, block, offset = fields[:4]
            label, encoding = name.rsplit(':', 1)
            what = '%s (%s)' % (label.replace('-', ' '), encoding)
            frames = symbolised(fields[5:])
            print('%s: %s of a block holding the %s, %s, %s:\n    %s' % (
                self._testMethodName, how, what, block, offset, '\n    '.join(frames)),
                flush=True)
            self.problems.append('the desktop process gave back a block holding the %s (%s), '
                                 'called from %s' % (what, how, ' < '.join(frames[:6])))

    def finish(self):
        self.check_frees()
        if self.problems:
            self.fail('\n'.join(self.problems))

    # ---- The flows ----------------------------------------------------------------------------

    def test_unlock_then_lock(self):
        master = random_text()
        self.secrets = {'master password': master}
        self.make_vault(master)
        self.start()
        self.unlock(master, LISTED)
        self.check_while_unlocked()
        self.lock(LOCK_FROM_SEARCH)
        self.check_after_lock()
        self.finish()

    def test_master_password_change_then_lock(self):
        master, new = random_text(), random_text()
        self.secrets = {'master password': master, 'new master password': new}
        self.make_vault(master)
        self.start()
        self.unlock(master, LISTED)
        written = self.vault_bytes()
        self.keys(SETTINGS_FROM_SEARCH + CHANGE_FROM_SETTINGS)
        self.type_text(master)
        self.keys(NEW_FROM_CURRENT)
        self.type_text(new)
        self.keys(AGAIN_FROM_NEW)
        self.type_text(new)
        self.keys(CHANGE_FROM_AGAIN)
        self.wait_for_vault_write(written, 'the vault written with the new master password')
        # The dialog closes with the answer; Escape closes it if the answer is still on its way.
        # Either way the focus is back on the dialog's opener.
        self.keys(['Escape'] + HOME_FROM_CHANGE)
        self.check_while_unlocked()
        self.lock(LOCK_FROM_SEARCH)
        self.check_after_lock()
        self.finish()

    def test_added_login_then_lock(self):
        master, typed = random_text(), random_text()
        self.secrets = {'master password': master, 'typed login password': typed}
        self.make_vault(master)
        self.start()
        self.unlock(master, LISTED)
        written = self.vault_bytes()
        self.keys(ADD_FROM_SEARCH)
        self.type_text('Typed login')
        self.keys(PASSWORD_FROM_NAME)
        self.type_text(typed)
        self.keys(['Return'])
        self.wait_for_vault_write(written, 'the vault written with the added login')
        self.keys(['Escape'])
        self.check_while_unlocked(kept=('typed login password',))
        self.lock(LOCK_FROM_ADD)
        self.check_after_lock()
        self.finish()

    def test_shown_password_then_lock(self):
        master, shown = random_text(), random_text()
        self.secrets = {'master password': master, 'shown password': shown}
        self.make_vault(master, shown)
        self.start()
        self.unlock(master, LISTED)
        self.keys(SHOW_FROM_SEARCH)
        wait_until(lambda: self.in_page(NOTES), timeout=30, what='the details in the page')
        self.keys(REVEAL_FROM_ROW)
        # The page holds the password while it shows it: proof the keys reached "Show".
        wait_until(lambda: self.in_page(shown), timeout=30, what='the password shown')
        self.check_while_unlocked(kept=('shown password',))
        self.lock(LOCK_FROM_SHOW)
        self.check_after_lock()
        self.finish()

    def test_workbook_password_then_lock(self):
        password, saved = random_text(), random_text()
        username = 'sheet-%s@mail.example' % random_text(12)
        self.secrets = {'workbook password': password, 'password saved in the workbook': saved}
        book = openpyxl.Workbook()
        book.active.title = 'Logins'
        book.active.append(SHEET_HEADINGS)
        book.active.append(['Shared login', 'shared.example', username, saved, ''])
        plain = os.path.join(self.environment.root, 'plain.xlsx')
        book.save(plain)
        linked = os.path.join(self.environment.root, 'Family logins.xlsx')
        subprocess.run([ENCRYPT_WORKBOOK, plain, linked, password], check=True,
                       timeout=scaled(60))
        self.environment.write_settings({
            'mode': 'excel', 'onboarded': True, 'browser_step_done': True, 'excel': {
                'path': linked, 'encrypted': True,
                'mapping': {'sheet': 'Logins', 'header_row': 0, 'columns': [
                    {'column': n, 'header': heading, 'field': field}
                    for n, (heading, field) in enumerate(zip(SHEET_HEADINGS, SHEET_FIELDS))]}}})
        self.start()
        self.unlock(password, username)
        self.check_while_unlocked(kept=('workbook password', 'password saved in the workbook'))
        self.lock(LOCK_FROM_SEARCH)
        self.check_after_lock()
        self.finish()


if __name__ == '__main__':
    unittest.main()
