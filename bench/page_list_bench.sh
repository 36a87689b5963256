#!/bin/sh
# Keystroke to painted list in the real window: page_list_bench.sh <desktop-test> <vault writer>.
# Starts its own X server (with openbox) and session bus, like the window tests.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
export QUILLNEST_DESKTOP_TEST="$1" PAGE_LIST_VAULT="$2"
export PYTHONPATH="$here/../tests/window${PYTHONPATH:+:$PYTHONPATH}"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" sh -c '
    openbox >/dev/null 2>&1 &
    wm=$!
    tries=0
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
        tries=$((tries + 1))
        if [ $tries -gt 200 ]; then echo "openbox did not start" >&2; exit 1; fi
        sleep 0.05
    done
    status=0
    /usr/bin/python3 "$0" || status=$?
    kill $wm 2>/dev/null || true
    wait $wm 2>/dev/null || true
    exit $status
' "$here/page_list_bench.py"
