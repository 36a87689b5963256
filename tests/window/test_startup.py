"""Start-up of the product program: display, window, single instance, inspector variables,
signals."""

import glob
import json
import os
import select
import shutil
import socket
import stat
import struct
import subprocess
import time
import unittest

from quillnest_window import (DESKTOP, AppEnvironment, find_windows, free_port, scaled,
                              stop_process, wait_until, web_processes_of, window_geometry,
                              window_hidden)
from update_fixture import strip_into

NODE = os.environ.get('QUILLNEST_NODE', 'node')
# Connections the browser bridge serves at once; later clients wait in the listen backlog.
SERVED_AT_ONCE = 16
# Connects that many clients to the socket, says "held" once all are connected, sends nothing,
# and closes them when its standard input ends.
HOLDER = r"""
const net = require('net');
const [path, count] = [process.argv[1], Number(process.argv[2])];
const held = [];
for (let i = 0; i < count; i++) {
  const client = net.connect(path, () => {
    if (held.push(client) === count) process.stdout.write('held\n');
  });
  client.on('error', (e) => { process.stdout.write(e.code + '\n'); process.exit(1); });
}
process.stdin.on('end', () => held.forEach((client) => client.destroy()));
process.stdin.resume();
"""
NOT_ALLOWED = {'error': {'code': 'not_allowed',
                         'message': "This extension isn't allowed to use Quillnest."},
               'id': None, 'ok': False, 'v': 1}


class Program:
    """The product program started in the background, stopped at the end of the test."""

    def __init__(self, env, *args, program=DESKTOP):
        self.process = subprocess.Popen([program, *args], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)

    def stop(self):
        stop_process(self.process)
        self.process.stdout.close()
        self.process.stderr.close()


class StartUp(unittest.TestCase):
    def setUp(self):
        self.environment = AppEnvironment()
        self.addCleanup(self.environment.close)

    def start(self, env=None, *args, program=DESKTOP):
        program = Program(env or self.environment.env, *args, program=program)
        self.addCleanup(program.stop)
        return program

    def wait_for_window(self):
        return wait_until(find_windows, timeout=20, what='the Quillnest window')[0]

    def test_no_display_gives_our_message(self):
        env = dict(self.environment.env)
        env.pop('DISPLAY', None)
        env.pop('WAYLAND_DISPLAY', None)
        result = subprocess.run([DESKTOP], env=env, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertTrue(result.stderr.startswith('error while starting Quillnest: '),
                        result.stderr)
        self.assertFalse(os.path.exists(self.environment.data_dir),
                         'nothing is touched before the display is there')

    def test_window_opens_centred_at_its_size_and_keeps_its_minimum(self):
        self.start()
        window = self.wait_for_window()
        geometry = wait_until(lambda: (lambda g: g if g['WIDTH'] == 1120 else None)(
            window_geometry(window)), what='the window at its size')
        self.assertEqual((geometry['WIDTH'], geometry['HEIGHT']), (1120, 800))
        # The screen is 1600 x 1000; the frame's title bar moves the client down a little.
        self.assertLessEqual(abs(geometry['X'] + 560 - 800), 20, geometry)
        self.assertLessEqual(abs(geometry['Y'] + 400 - 500), 40, geometry)
        self.assertTrue(os.path.isdir(self.environment.data_dir), 'the data folder is made')

        subprocess.run(['xdotool', 'windowsize', window, '300', '200'], check=True,
                       timeout=scaled(30))
        # The window manager asks, the program answers with its minimum: wait for the answer,
        # and then that it is the minimum and not something smaller.
        small = wait_until(lambda: (lambda g: g if g['WIDTH'] != 1120 else None)(
            window_geometry(window)), what='the window resized')
        self.assertEqual((small['WIDTH'], small['HEIGHT']), (820, 620))

    def test_second_start_brings_back_the_first_window_and_ends_with_0(self):
        first = self.start()
        window = self.wait_for_window()
        subprocess.run(['xdotool', 'windowminimize', '--sync', window], check=True, timeout=10)
        wait_until(lambda: window_hidden(window), what='the window minimised')

        # Arguments are ignored: GApplication would refuse them as files to open.
        second = subprocess.run([DESKTOP, '/tmp/some file.txt', '--flag'],
                                env=self.environment.env, capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn('can not open files', second.stderr)

        wait_until(lambda: not window_hidden(window), what='the window shown again')
        self.assertEqual(find_windows(), [window])
        self.assertIsNone(first.process.poll(), 'the first program still runs')

    def test_without_a_session_bus_the_lock_file_keeps_one_instance(self):
        env = dict(self.environment.env)
        env['DBUS_SESSION_BUS_ADDRESS'] = 'unix:path=' + os.path.join(self.environment.root,
                                                                      'no-bus')
        first = self.start(env)
        window = self.wait_for_window()
        second = subprocess.run([DESKTOP], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        time.sleep(0.5)
        self.assertEqual(find_windows(), [window])
        self.assertIsNone(first.process.poll())

    def test_inspector_variables_open_no_port(self):
        ports = [free_port(), free_port()]
        env = dict(self.environment.env)
        env['WEBKIT_INSPECTOR_SERVER'] = '127.0.0.1:%d' % ports[0]
        env['WEBKIT_INSPECTOR_HTTP_SERVER'] = '127.0.0.1:%d' % ports[1]
        program = self.start(env)
        self.wait_for_window()
        # The page's web process is where an inspector would listen: wait for it to run, and
        # then a moment more for it to have opened whatever it opens at its start.
        wait_until(lambda: web_processes_of(program.process.pid), what='the web process')
        time.sleep(1.0)
        for port in ports:
            with socket.socket() as s:
                s.settimeout(2)
                self.assertNotEqual(s.connect_ex(('127.0.0.1', port)), 0,
                                    'an inspector listens on %d' % port)

    def bridge_socket(self):
        folder = os.path.join(self.environment.runtime, 'quillnest')
        found = [path for path in glob.glob(os.path.join(folder, 'quillnest-v1-*'))
                 if stat.S_ISSOCK(os.lstat(path).st_mode)]
        return found[0] if len(found) == 1 else None

    @staticmethod
    def answer_to_a_stranger(path):
        """What the bridge tells a client that is not the native host: one frame, then the
        end. None when it cannot be reached."""
        try:
            with socket.socket(socket.AF_UNIX) as client:
                client.settimeout(scaled(30))
                client.connect(path)
                data = b''
                while chunk := client.recv(4096):
                    data += chunk
        except OSError:
            return None
        if len(data) < 4 or len(data) != 4 + struct.unpack('<I', data[:4])[0]:
            return 'not one frame: %r' % data
        return json.loads(data[4:])

    def test_a_refused_client_that_leaves_before_its_answer_ends_nothing(self):
        # The program in a folder of its own, with node as the native host beside it, so that
        # one node process holds every connection the bridge serves at once, idle. A client
        # the bridge refuses then waits in the backlog and leaves; once the slots free, its
        # refusal is sent to a closed peer, which raises SIGPIPE in the sender unless that is
        # ignored.
        folder = os.path.join(self.environment.root, 'program')
        os.makedirs(folder)
        program = os.path.join(folder, os.path.basename(DESKTOP))
        strip_into(DESKTOP, program)
        os.symlink(os.path.realpath(shutil.which(NODE) or NODE),
                   os.path.join(folder, 'quillnest-native-host'))
        running = self.start(program=program)
        path = wait_until(self.bridge_socket, timeout=20, what='the bridge socket')
        self.assertEqual(wait_until(lambda: self.answer_to_a_stranger(path), timeout=20,
                                    what='the bridge to answer'), NOT_ALLOWED)

        holder = subprocess.Popen([NODE, '-e', HOLDER, path, str(SERVED_AT_ONCE)],
                                  env=self.environment.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)

        def end_holder():
            holder.stdin.close()
            stop_process(holder)
            holder.stdout.close()
        self.addCleanup(end_holder)
        self.assertEqual(holder.stdout.readline(), 'held\n')
        with socket.socket(socket.AF_UNIX) as leaving:
            leaving.connect(path)
            # Behind the holders: it is not even accepted while they hold every slot. (A
            # server that took it at once would answer it within this wait.)
            self.assertEqual(select.select([leaving], [], [], 0.5)[0], [],
                             'answered while every slot was held')
        holder.stdin.close()
        holder.wait(timeout=scaled(30))

        # The backlog is served in order: an answer to a later client means the one that left
        # was taken and refused first.
        self.assertEqual(self.answer_to_a_stranger(path), NOT_ALLOWED,
                         'program exit status %r' % running.process.poll())
        self.assertIsNone(running.process.poll())


if __name__ == '__main__':
    unittest.main()
