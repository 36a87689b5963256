#!/usr/bin/python3
"""Checks, before any test runs, that every outside program the tests, benchmarks, tools and CI
start comes from a Debian package the project installs.

A program the tests start but no package list names passes on a machine that happens to have it
and fails deep inside a test on a fresh one. So `make test` runs this right after its install
step, and CTest runs it too (`test_programs`):

1. The sources are scanned for the programs they start (the forms they use to start one: a
   Python command list, a C++ argument list or command text, a shell command word, a CMake
   COMMAND, a browser's executable path). Each must be declared in tools/test-programs.txt as
   "<program> <package>", or be one of ours (a CMake executable).
2. Each declared package must be named in a tools/packages-*.txt list, or be one Debian installs
   everywhere (Essential, or of priority required).
3. Each declared program whose package `make test` installs must be found, on PATH or at its
   absolute path. Which lists that is, the Makefile says: those its recipes for `test` and for
   every target `test` depends on name. A program whose package only other lists name (the
   fixture generators', which `make deps-fixtures` installs) may be started by the files under
   tools/ that are run by hand, and by nothing `make test` runs: started anywhere else, it is
   reported whether this machine has it or not.

Every finding names the program, where it is started and its package. Exit status 1 when there
is any. `--root FOLDER` checks another tree than this one; `--scan FILE...` prints what the scan
finds in the given files instead (both for the checker's own test).
"""

import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DECLARED = os.path.join('tools', 'test-programs.txt')
MAKE_TEST = 'test'
PACKAGE_LIST = re.compile(r'\bpackages-[\w-]+\.txt\b')

# Where programs are started from.
SCANNED = ('tests', 'bench', 'tools', 'fuzz', 'cmake', '.ci', 'CMakeLists.txt', 'Makefile')
SKIPPED_FOLDERS = {'node_modules', 'data', '__pycache__', 'build', '.git'}
# The checker's own test holds samples of every form, undeclared programs among them.
SKIPPED_FILES = {os.path.join('tests', 'tools', 'check_test_programs_test.py')}

# A program as the sources name it: a bare name, or a path in the system's program folders.
NAME = r'(?:[A-Za-z][\w.+-]*|/(?:usr/)?s?bin/[\w.+-]+)'

PYTHON_FORMS = [
    # subprocess.run(['xdotool', ...]), wait_until(lambda: subprocess.run([...])), command = [...]
    re.compile(r"(?:\b(?:Popen|run|call|check_call|check_output|spawn\w*|exec\w*)\(\s*"
               r"|\b(?:command|cmd|argv|args)\s*=\s*)\[\s*(['\"])(" + NAME + r")\1"),
    # run('openssl', ...): the tests' helpers that take the command's words as arguments
    re.compile(r"(?<![\w.])(?:run|must_run|run_tool)\(\s*(['\"])(" + NAME + r")\1"),
    re.compile(r"\b(?:shutil\.which|os\.exec\w*|os\.spawn\w*)\(\s*(['\"])(" + NAME + r")\1"),
]
CPP_FORMS = [
    # run({"minisign", "-G", ...}), must_run({"openssl", ...})
    re.compile(r'\b(?:run|must_run|run_tool|run_program|spawn)\(\s*\{\s*(")(' + NAME + r')"'),
    # char* argv[] = {const_cast<char*>("/usr/bin/python3"), ...}; std::vector<...> argv = {"x"}
    re.compile(r'\b(?:argv|args|command)\s*(?:\[\])?\s*=\s*\{\s*(?:const_cast<char\s*\*>\()?(")('
               + NAME + r')"'),
    re.compile(r'\b(?:execlp|execvp|execl|execv|posix_spawnp?)\([^;]*?(")(' + NAME + r')"'),
]
JS_FORMS = [
    re.compile(r"\b(?:spawn|spawnSync|execFile|execFileSync)\(\s*(['\"])(" + NAME + r")\1"),
    re.compile(r"\bexecutablePath\s*:\s*(['\"])(" + NAME + r")\1"),
]
# Texts a shell runs: popen's command line, `sh -c` bodies.
SHELL_TEXT_FORMS = [
    re.compile(r'(?:\bcommand\s*=\s*(?:std::string\()?|\b(?:run|popen|system)\(\s*)(")((?:[^"\\\n]|\\.)*)"'),
    re.compile(r"""(['"])-c\1\s*,\s*(['"])((?:(?!\2)[^\\\n]|\\.)*)\2"""),
]

# Words a shell reads as its own: keywords, builtins and what only looks like a command.
SHELL_WORDS = {
    'if', 'then', 'else', 'elif', 'fi', 'for', 'while', 'until', 'do', 'done', 'case', 'esac',
    'in', 'function', 'return', 'local', 'export', 'set', 'unset', 'trap', 'exit', 'shift', 'cd',
    'echo', 'printf', 'read', 'wait', 'kill', 'test', 'true', 'false', 'exec', 'eval', 'source',
    'break', 'continue', 'command', 'type', 'umask', 'ulimit', 'readonly', 'getopts', 'hash',
    'time', 'alias', 'let', 'declare', 'pwd', 'jobs', 'fg', 'bg',
}
# Shell words after which the next word is again a command.
SHELL_PREFIXES = {'then', 'else', 'do', 'exec', 'time', '!', 'command', 'if', 'elif', 'while',
                  'until'}
# Programs that start the command that follows their options.
WRAPPERS = {'timeout', 'nice', 'env', 'xvfb-run', 'dbus-run-session', 'taskset', 'unshare',
            'setpriv', 'nohup', 'stdbuf', 'ionice', 'sudo'}
SHELL_SEPARATORS = re.compile(r';|&&|\|\||\||\$\(|`|&(?!&)|\(|\{')
QUOTED = re.compile(r"'[^'\n]*'|\"(?:[^\"\\\n]|\\.)*\"")
# A quoted text stands for an argument; it can never match NAME.
ARGUMENT = ' _ '


def wrapped_command(words):
    """The command a wrapper (timeout 10 xclip ...) starts: its first word that is not an option,
    an option's value or a variable setting."""
    for word in words:
        if word.startswith('-') or word == '_' or re.match(r'^\w+=', word):
            continue
        if re.fullmatch(NAME, word) and not re.fullmatch(r'[\d.]+[smhd]?', word):
            return word
        if not re.fullmatch(r'[\d.,:]+[smhd]?', word):
            return None
    return None


def command_words(words):
    """The programs a list of words starts: the first, and what it wraps."""
    found = []
    while words:
        word = words[0]
        if word in SHELL_WORDS and word not in WRAPPERS or not re.fullmatch(NAME, word) \
                or word.endswith(')'):
            break
        found.append(word)
        if os.path.basename(word) not in WRAPPERS:
            break
        inner = wrapped_command(words[1:])
        if inner is None:
            break
        words = words[words.index(inner, 1):]
    return found


def strip_shell_comment(line):
    # A '#' that starts a word begins a comment; quotes are not tracked across lines, which is
    # good enough for the project's own scripts (and scans inside `sh -c '...'` texts too).
    return re.sub(r'(^|\s)#.*$', '', line)


def shell_commands(text):
    """The programs a shell script starts, with their line numbers."""
    functions = set(re.findall(r'^\s*([\w-]+)\s*\(\)', text, re.M))
    found = []
    joined = text.replace('\\\n', ' \n')
    heredoc_end = None
    for number, line in enumerate(joined.split('\n'), 1):
        if heredoc_end is not None:
            if line.strip() == heredoc_end:
                heredoc_end = None
            continue
        line = strip_shell_comment(line)
        heredoc = re.search(r"<<-?\s*['\"]?(\w+)", line)
        if heredoc:
            heredoc_end = heredoc.group(1)
        # Arithmetic is no command; a quoted text is an argument (`sh -c '...'` bodies stand on
        # lines of their own in the project's scripts, where the scan reads them as script lines).
        line = re.sub(r'\$\(\([^)]*\)\)', ARGUMENT, line)
        line = QUOTED.sub(ARGUMENT, line)
        for part in SHELL_SEPARATORS.split(line):
            words = part.split()
            while words and (words[0] in SHELL_PREFIXES or re.match(r'^\w+=', words[0])):
                words.pop(0)
            for word in command_words(words):
                if word not in functions:
                    found.append((number, word))
    return found


def makefile_commands(text):
    """The programs a Makefile's recipes (lines that start with a tab) start."""
    recipes = []
    for line in text.split('\n'):
        if line.startswith('\t'):
            line = re.sub(r'^\t[@+-]*', '', line)
            line = re.sub(r'\$\([^)]*\)', 'VALUE', line)
            recipes.append(line.replace('$$', '$'))
        else:
            recipes.append('')
    return shell_commands('\n'.join(recipes))


def line_of(text, offset):
    return text.count('\n', 0, offset) + 1


def literals_after(text, offset):
    """The string literals of the statement that goes on at `offset` (to the end of its line)."""
    line_end = text.find('\n', offset)
    rest = text[offset:line_end if line_end >= 0 else len(text)]
    return [m.group(0)[1:-1] for m in QUOTED.finditer(rest)]


def scan_text(path, text):
    """[(line, program)] that the file at `path` starts."""
    name = os.path.basename(path)
    if name == 'Makefile':
        return makefile_commands(text)
    if name.endswith('.sh') or re.match(r'#!(/usr/bin/env |/bin/)(ba)?sh\b', text):
        return shell_commands(text)
    if name == 'CMakeLists.txt' or name.endswith('.cmake'):
        found = []
        for match in re.finditer(r'\bCOMMAND\s+([^\n]*)', text):
            # The quotes of `sh -c "..."` and its escaped inner quotes go: what remains reads as
            # the script it is.
            script = match.group(1).replace('\\"', '').replace('"', '')
            found += [(line_of(text, match.start(1)), word) for _, word in shell_commands(script)]
        return found
    if name.endswith('.py'):
        forms = PYTHON_FORMS
    elif name.endswith(('.cpp', '.h', '.cc', '.in')):
        forms = CPP_FORMS
    elif name.endswith(('.js', '.mjs')):
        forms = JS_FORMS
    else:
        return []
    found = []
    for form in forms:
        for match in form.finditer(text):
            number = line_of(text, match.start(2))
            program = match.group(2)
            found.append((number, program))
            # timeout 10 xclip ...: the wrapped program, from the rest of the list
            if os.path.basename(program) in WRAPPERS:
                words = [w if re.fullmatch(NAME, w) or w.startswith('-') else '_'
                         for w in literals_after(text, match.end(2) + 1)]
                if words[:1] == [program]:  # execlp's argv[0]
                    words = words[1:]
                found += [(number, word) for word in command_words([program] + words)[1:]]
    for form in SHELL_TEXT_FORMS:
        for match in form.finditer(text):
            script = match.group(3 if form.groups == 3 else 2).replace('\\"', '"')
            number = line_of(text, match.start())
            found += [(number, word) for _, word in shell_commands(script)]
    return found


def files_under(entries):
    for entry in entries:
        top = os.path.join(ROOT, entry)
        if os.path.isfile(top):
            yield entry
            continue
        for folder, subfolders, files in os.walk(top):
            subfolders[:] = sorted(f for f in subfolders if f not in SKIPPED_FOLDERS)
            for file in sorted(files):
                path = os.path.relpath(os.path.join(folder, file), ROOT)
                if path not in SKIPPED_FILES:
                    yield path


def source_files():
    return files_under(SCANNED)


def read(path):
    with open(os.path.join(ROOT, path), encoding='utf-8', errors='replace') as f:
        return f.read()


def our_programs():
    """The executables the project builds, which the tests start by name too."""
    names = set()
    for path in files_under(['.']):
        if os.path.basename(path) == 'CMakeLists.txt' or path.endswith('.cmake'):
            names.update(re.findall(r'\badd_executable\(\s*([\w.+-]+)', read(path)))
    return names


def makefile_rules(text):
    """{target: (prerequisites, recipe lines)} of a Makefile, its variables expanded in both."""
    text = text.replace('\\\n', ' ')
    variables = dict(re.findall(r'^([A-Za-z_]\w*)\s*[:?]?=[ \t]*(.*)$', text, re.M))

    def expand(line, depth=0):
        if depth == 5:  # a variable that names itself
            return line
        expanded = re.sub(r'\$[({]([A-Za-z_]\w*)[)}]', lambda m: variables.get(m.group(1), ''),
                          line)
        return expanded if expanded == line else expand(expanded, depth + 1)

    rules = {}
    current = []
    for line in text.split('\n'):
        if line.startswith('\t'):
            for target in current:
                rules[target][1].append(expand(line))
            continue
        rule = re.match(r'^([^\s#=:][^#=:]*):(?![:=])([^=]*)$', line)
        if rule is None:
            if line.strip() and not line.lstrip().startswith('#'):
                current = []
            continue
        current = expand(rule.group(1)).split()
        for target in current:
            rules.setdefault(target, ([], []))[0].extend(expand(rule.group(2)).split())
    return rules


def make_test_lists(makefile_text):
    """The tools/packages-*.txt lists `make test` installs: those named in the recipes of its
    target and of every target it depends on."""
    rules = makefile_rules(makefile_text)
    names, seen, pending = set(), set(), [MAKE_TEST]
    while pending:
        target = pending.pop()
        if target in seen or target not in rules:
            continue
        seen.add(target)
        prerequisites, recipe = rules[target]
        pending += prerequisites
        for line in recipe:
            names.update(PACKAGE_LIST.findall(line))
    return names


def started_by_make_test(path, makefile_text):
    """Whether `make test` runs what the file at `path` starts: everything scanned but the tools
    in tools/ that are run by hand (those the Makefile does not run)."""
    if not path.startswith('tools' + os.sep):
        return True
    return re.search(r'(?<![\w./-])' + re.escape(path) + r'(?![\w.-])', makefile_text) is not None


def package_lists():
    """{list file name: set of packages}"""
    lists = {}
    tools = os.path.join(ROOT, 'tools')
    for name in sorted(os.listdir(tools)):
        if re.fullmatch(r'packages-[\w-]+\.txt', name):
            words = re.sub(r'#.*', '', read(os.path.join('tools', name))).split()
            lists[name] = set(words)
    return lists


def declared_programs():
    """{program: (package, line)} from tools/test-programs.txt."""
    declared = {}
    for number, line in enumerate(read(DECLARED).split('\n'), 1):
        words = re.sub(r'#.*', '', line).split()
        if not words:
            continue
        if len(words) != 2:
            raise SystemExit('%s:%d: expected "<program> <package>"' % (DECLARED, number))
        declared[words[0]] = (words[1], number)
    return declared


def installed_everywhere(packages):
    """Those of `packages` that every Debian system has (Essential, or of priority required)."""
    try:
        out = subprocess.run(['dpkg-query', '-W', '-f=${Package} ${Essential} ${Priority}\n',
                              *sorted(packages)], capture_output=True, text=True,
                             timeout=120).stdout
    except OSError:
        return set()
    return {words[0] for words in map(str.split, out.splitlines())
            if len(words) == 3 and (words[1] == 'yes' or words[2] == 'required')}


def program_found(program):
    if program.startswith('/'):
        return os.path.isfile(program) and os.access(program, os.X_OK)
    return shutil.which(program) is not None


def check():
    problems = []
    declared = declared_programs()
    ours = our_programs()
    lists = package_lists()
    makefile_text = read('Makefile') if os.path.isfile(os.path.join(ROOT, 'Makefile')) else ''
    installed_lists = make_test_lists(makefile_text)
    if not installed_lists:
        problems.append('Makefile: no recipe of `make %s` or of what it depends on installs a '
                        'tools/packages-*.txt list, so no program can be counted on'
                        % MAKE_TEST)

    # 1. Every program started is declared.
    started = {}  # program: the first (path, line) where something make test runs starts it
    for path in source_files():
        by_make_test = started_by_make_test(path, makefile_text)
        for number, program in scan_text(path, read(path)):
            if by_make_test:
                started.setdefault(program, (path, number))
            base = os.path.basename(program)
            if program in declared or base in ours or program in ours:
                continue
            problems.append('%s:%d starts %s, which %s does not declare with its Debian package '
                            '(add a line "%s <package>" and list the package in '
                            'tools/packages-test.txt)' % (path, number, program, DECLARED, program))

    # 2. Every declared package is installed by a list, or everywhere.
    unlisted = {package for package, _ in declared.values()
                if not any(package in packages for packages in lists.values())}
    everywhere = installed_everywhere(unlisted) if unlisted else set()
    for program, (package, number) in sorted(declared.items()):
        listed = [name for name, packages in lists.items() if package in packages]
        if not listed:
            if package not in everywhere:
                problems.append('%s:%d: %s comes from the Debian package %s, which no '
                                'tools/packages-*.txt lists: a fresh machine will not have it'
                                % (DECLARED, number, program, package))
                continue
        # 3. What make test installs is there, and nothing make test runs needs more.
        installs = not listed or any(name in installed_lists for name in listed)
        if installs and not program_found(program):
            problems.append('%s is missing: the tests start it, and it comes from the Debian '
                            'package %s (apt-get install %s)' % (program, package, package))
        elif not installs and program in started:
            path, number = started[program]
            problems.append('%s:%d starts %s, which comes from the Debian package %s, and no '
                            'list `make %s` installs names it (only %s): a fresh machine will '
                            'not have it' % (path, number, program, package, MAKE_TEST,
                                             ', '.join('tools/' + name for name in listed)))
    return problems


def main(args):
    global ROOT
    if args[:1] == ['--root']:
        ROOT = os.path.abspath(args[1])
        args = args[2:]
    if args[:1] == ['--scan']:
        for path in args[1:]:
            with open(path, encoding='utf-8', errors='replace') as f:
                for number, program in scan_text(path, f.read()):
                    print('%d %s' % (number, program))
        return 0
    problems = check()
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print('The tests would fail on a fresh machine or here; mend the above before running '
              'them.', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
