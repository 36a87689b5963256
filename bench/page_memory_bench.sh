#!/bin/sh
# Memory per process and unlock to the painted list in the real window, beside a bare WebKitGTK
# window: page_memory_bench.sh <desktop> <desktop-test> <vault writer> <shell_floor>.
# Starts its own X server (with openbox) and session bus, like the window tests.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
export QUILLNEST_DESKTOP="$1" QUILLNEST_DESKTOP_TEST="$2" PAGE_LIST_VAULT="$3" SHELL_FLOOR="$4"
export PYTHONPATH="$here:$here/../tests/window${PYTHONPATH:+:$PYTHONPATH}"
exec "$here/../tests/window/with-private-display.sh" /usr/bin/python3 "$here/page_memory_bench.py"
