"""Start-up of the product program: display, window, single instance, inspector variables."""

import os
import socket
import subprocess
import time
import unittest

from quillnest_window import (DESKTOP, AppEnvironment, find_windows, free_port, scaled,
                              stop_process, wait_until, web_processes_of, window_geometry,
                              window_hidden)


class Program:
    """The product program started in the background, stopped at the end of the test."""

    def __init__(self, env, *args):
        self.process = subprocess.Popen([DESKTOP, *args], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)

    def stop(self):
        stop_process(self.process)
        self.process.stdout.close()
        self.process.stderr.close()


class StartUp(unittest.TestCase):
    def setUp(self):
        self.environment = AppEnvironment()
        self.addCleanup(self.environment.close)

    def start(self, env=None, *args):
        program = Program(env or self.environment.env, *args)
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


if __name__ == '__main__':
    unittest.main()
