#!/bin/sh
# Keystroke to painted list in the real window: page_list_bench.sh <desktop-test> <vault writer>.
# Starts its own X server (with openbox) and session bus, like the window tests.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
export QUILLNEST_DESKTOP_TEST="$1" PAGE_LIST_VAULT="$2"
export PYTHONPATH="$here/../tests/window${PYTHONPATH:+:$PYTHONPATH}"
exec "$here/../tests/window/with-private-display.sh" /usr/bin/python3 "$here/page_list_bench.py"
