"""The check that every program the tests start comes from an installed package: what its scan
finds in each way the project's sources start a program, and what it says about a small tree."""

import importlib.util
import os
import subprocess
import tempfile
import textwrap
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), 'tools', 'check_test_programs.py')


def load_checker():
    module_spec = importlib.util.spec_from_file_location('check_test_programs', CHECKER)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def run_checker(*args):
    return subprocess.run(['/usr/bin/python3', CHECKER, *args], capture_output=True, text=True,
                          timeout=120)


def write(folder, path, text):
    full = os.path.join(folder, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, 'w') as f:
        f.write(textwrap.dedent(text))


class ScanTest(unittest.TestCase):
    # (file name, source, the programs it starts)
    CASES = [
        ('t.py', "other = subprocess.Popen(['xlogo'], stdout=subprocess.DEVNULL)\n", ['xlogo']),
        ('t.py', "out = subprocess.run(['xdotool', 'getwindowgeometry', w]).stdout\n",
         ['xdotool']),
        ('t.py', "command = ['timeout', str(int(scaled(10))), 'xclip', '-o']\n",
         ['timeout', 'xclip']),
        ('t.py', "run('minisign', '-G', '-W')\n", ['minisign']),
        ('t.py', "wait_until(lambda: subprocess.run(\n    ['xmessage', 'x']))\n", ['xmessage']),
        ('t.py', "p = subprocess.Popen(['/usr/bin/python3', SERVER])\n", ['/usr/bin/python3']),
        ('t.py', "fields = ['title', 'website']\nrun(*command)\n", []),
        ('t.py', "self.gate(['held.xlsx'])\n", []),
        ('t.cpp', 'must_run({"openssl", "req", "-x509"});\n', ['openssl']),
        ('t.cpp', 'char* argv[] = {const_cast<char*>("/usr/bin/python3"), script};\n',
         ['/usr/bin/python3']),
        ('t.cpp', 'execlp("dbus-run-session", "dbus-run-session", "--", "xvfb-run", "-a");\n',
         ['dbus-run-session', 'xvfb-run']),
        ('t.cpp', 'run("printf other | xclip -selection clipboard -i & echo $!");\n', ['xclip']),
        ('t.cpp', 'std::string command = "node " SOURCE_DIR "/x.js";\n', ['node']),
        ('t.cpp', 'run({"sh", "-c",\n     "cd x && tar -czf p.tar.gz ."});\n', ['sh', 'tar']),
        ('t.cpp', 'rows.push_back({"Site", "User", "Password"});\n', []),
        ('t.js', "const b = await chromium.launch({ executablePath: '/usr/bin/chromium' });\n",
         ['/usr/bin/chromium']),
        ('t.sh', '#!/bin/sh\nstart() { openbox & }\nstart\n'
                 'until xprop -root | grep -q id; do sleep 0.05; done\n'
                 'n=$((n + 1)); echo "x" >&2\n', ['openbox', 'xprop', 'grep', 'sleep']),
        ('t.sh', '#!/bin/sh\nexec dbus-run-session -- xvfb-run -a -s "-screen 0" sh -c \'\n'
                 '    timeout 5 xclip -o\n\'\n', ['dbus-run-session', 'xvfb-run', 'sh',
                                                'timeout', 'xclip']),
        ('t.sh', '#!/bin/sh\ncat <<LIST\nnodejs\nLIST\n', ['cat']),
        ('Makefile', 'test: deps\n\t@JOBS=$(JOBS) sh tools/run.sh $(RELEASE)\n', ['sh']),
        ('CMakeLists.txt', 'add_test(NAME x COMMAND sh -c "\\"$1\\" && /usr/bin/python3 \\"$2\\""'
                           ' sh a b)\n', ['sh', '/usr/bin/python3']),
        ('CMakeLists.txt', 'add_test(NAME y COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run.sh m)\n', []),
    ]

    def test_each_way_of_starting_a_program(self):
        checker = load_checker()
        for name, source, expected in self.CASES:
            found = [program for _, program in checker.scan_text(name, source)]
            self.assertEqual(sorted(found), sorted(expected), '%s: %r' % (name, source))

    def test_the_scan_names_the_line(self):
        with tempfile.NamedTemporaryFile('w', suffix='.py') as f:
            f.write("import subprocess\n\nsubprocess.run(['xdotool', 'key', 'Return'])\n")
            f.flush()
            self.assertEqual(run_checker('--scan', f.name).stdout, '3 xdotool\n')


class CheckTest(unittest.TestCase):
    def tree(self, declared, test_line):
        folder = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ['rm', '-rf', folder])
        write(folder, 'tools/packages-test.txt', 'xdotool\n')
        write(folder, 'tools/test-programs.txt', declared)
        write(folder, 'tests/window/test_x.py', 'import subprocess\n' + test_line + '\n')
        write(folder, 'CMakeLists.txt', 'add_executable(quillnest-desktop main.cpp)\n')
        return folder

    def test_findings_name_the_program_its_place_and_its_package(self):
        cases = [
            # (declarations, the test's line, what the finding must say; None: no finding)
            ('sh dash\n', "subprocess.Popen(['xlogo'])",
             'tests/window/test_x.py:2 starts xlogo, which tools/test-programs.txt does not '
             'declare'),
            ('xlogo x11-apps\n', "subprocess.Popen(['xlogo'])",
             'tools/test-programs.txt:1: xlogo comes from the Debian package x11-apps, which no '
             'tools/packages-*.txt lists'),
            ('quillnest-absent-program coreutils\n',
             "subprocess.run(['quillnest-absent-program'])",
             'quillnest-absent-program is missing: the tests start it, and it comes from the '
             'Debian package coreutils (apt-get install coreutils)'),
            ('sh dash\n', "subprocess.run(['quillnest-desktop', '--automation'])", None),
            ('sh dash\n', "subprocess.run(['sh', '-c', 'true'])", None),
        ]
        for declared, line, finding in cases:
            result = run_checker('--root', self.tree(declared, line))
            if finding is None:
                self.assertEqual((result.returncode, result.stderr), (0, ''), line)
            else:
                self.assertEqual(result.returncode, 1, line)
                self.assertIn(finding, result.stderr, line)


if __name__ == '__main__':
    unittest.main()
