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
    # What `make test` installs, as the project's Makefile says it: a list named through a
    # variable, in the recipe of a target that `test` depends on through another.
    MAKEFILE = textwrap.dedent('''\
        BUILD_LIST := tools/packages-build.txt
        test: check-programs
        \t@sh tools/run-tests.sh
        check-programs: deps-test
        \t@sh tools/check_test_programs.sh
        deps-test:
        \t@sh tools/install-deps.sh $(BUILD_LIST) {lists}
        deps-fixtures:
        \t@sh tools/install-deps.sh tools/packages-fixtures.txt
        ''')

    def tree(self, declared, files, make_test_installs='tools/packages-test.txt'):
        folder = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ['rm', '-rf', folder])
        write(folder, 'tools/packages-build.txt', 'cmake\n')
        write(folder, 'tools/packages-test.txt', 'xdotool\n')
        write(folder, 'tools/packages-fixtures.txt', 'x11-utils\n')
        write(folder, 'tools/test-programs.txt', 'sh dash\n' + declared)
        write(folder, 'Makefile', self.MAKEFILE.format(lists=make_test_installs))
        for path, line in files.items():
            write(folder, path, 'import subprocess\n' + line + '\n')
        write(folder, 'CMakeLists.txt', 'add_executable(quillnest-desktop main.cpp)\n')
        return folder

    def test_findings_name_the_program_its_place_and_its_package(self):
        test = 'tests/window/test_x.py'
        cases = [
            # (declarations, the files' lines that start programs, the lists `make test`
            #  installs beside packages-build.txt, what the finding must say; None: no finding)
            ('', {test: "subprocess.Popen(['xlogo'])"}, 'tools/packages-test.txt',
             'tests/window/test_x.py:2 starts xlogo, which tools/test-programs.txt does not '
             'declare'),
            ('xlogo x11-apps\n', {test: "subprocess.Popen(['xlogo'])"}, 'tools/packages-test.txt',
             'tools/test-programs.txt:2: xlogo comes from the Debian package x11-apps, which no '
             'tools/packages-*.txt lists'),
            ('quillnest-absent-program coreutils\n',
             {test: "subprocess.run(['quillnest-absent-program'])"}, 'tools/packages-test.txt',
             'quillnest-absent-program is missing: the tests start it, and it comes from the '
             'Debian package coreutils (apt-get install coreutils)'),
            # A package of a list `make test` installs: what it gives must be there.
            ('quillnest-absent-program xdotool\n',
             {test: "subprocess.run(['quillnest-absent-program'])"}, 'tools/packages-test.txt',
             'quillnest-absent-program is missing: the tests start it, and it comes from the '
             'Debian package xdotool (apt-get install xdotool)'),
            # A list `make test` does not install: what the tests start from it is reported,
            # whether this machine has it or not.
            ('quillnest-absent-program xdotool\n',
             {test: "subprocess.run(['quillnest-absent-program'])"}, '',
             'tests/window/test_x.py:2 starts quillnest-absent-program, which comes from the '
             'Debian package xdotool, and no list `make test` installs names it (only '
             'tools/packages-test.txt)'),
            ('quillnest-absent-program x11-utils\n',
             {test: "subprocess.run(['quillnest-absent-program'])"}, 'tools/packages-test.txt',
             'tests/window/test_x.py:2 starts quillnest-absent-program, which comes from the '
             'Debian package x11-utils, and no list `make test` installs names it (only '
             'tools/packages-fixtures.txt)'),
            # ... but a fixture generator, run by hand, may start it.
            ('quillnest-absent-program x11-utils\n',
             {'tools/make_fixture.py': "subprocess.run(['quillnest-absent-program'])"},
             'tools/packages-test.txt', None),
            # A step of `make test` in tools/ is no fixture generator.
            ('quillnest-absent-program x11-utils\n',
             {'tools/run-tests.sh': '#!/bin/sh\nquillnest-absent-program'},
             'tools/packages-test.txt',
             'tools/run-tests.sh:3 starts quillnest-absent-program, which comes from the Debian '
             'package x11-utils, and no list `make test` installs names it'),
            # The build list, named through a variable.
            ('cmake cmake\n', {test: "subprocess.run(['cmake', '--version'])"}, '', None),
            ('', {test: "subprocess.run(['quillnest-desktop', '--automation'])"},
             'tools/packages-test.txt', None),
            ('', {test: "subprocess.run(['sh', '-c', 'true'])"}, 'tools/packages-test.txt', None),
        ]
        for declared, files, installs, finding in cases:
            result = run_checker('--root', self.tree(declared, files, installs))
            what = '%s with make test installing %r' % (files, installs)
            if finding is None:
                self.assertEqual((result.returncode, result.stderr), (0, ''), what)
            else:
                self.assertEqual(result.returncode, 1, what)
                self.assertIn(finding, result.stderr, what)

    def test_a_makefile_that_installs_no_list_is_reported(self):
        folder = self.tree('', {})
        write(folder, 'Makefile', 'test:\n\t@sh tools/run-tests.sh\n')
        result = run_checker('--root', folder)
        self.assertEqual(result.returncode, 1)
        self.assertIn('Makefile: no recipe of `make test` or of what it depends on installs a '
                      'tools/packages-*.txt list', result.stderr)


if __name__ == '__main__':
    unittest.main()
