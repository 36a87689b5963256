#!/bin/sh
# Runs a command in a private X server (Xvfb, with openbox as the window manager) and a private
# session bus, and ends with the command's status: with-private-display.sh <command> [<arg>...].
set -eu
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" sh -c '
    wm_log=$(mktemp)
    trap "rm -f \"\$wm_log\"" EXIT
    start_wm() {
        openbox >"$wm_log" 2>&1 &
        wm=$!
    }
    start_wm
    # 30 s at least, times QUILLNEST_TEST_WAIT_SCALE: a loaded machine may be slow to start it.
    limit=$(awk -v s="${QUILLNEST_TEST_WAIT_SCALE:-1}" "BEGIN { print int(600 * (s > 1 ? s : 1)) }")
    tries=0
    restarts=0
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
        tries=$((tries + 1))
        if ! kill -0 $wm 2>/dev/null; then
            # It ended before it took the screen: start it again a few times, then say why.
            restarts=$((restarts + 1))
            if [ $restarts -gt 3 ]; then
                echo "openbox ended before it managed the screen:" >&2
                cat "$wm_log" >&2
                exit 1
            fi
            start_wm
        fi
        if [ $tries -gt "$limit" ]; then
            echo "openbox did not start:" >&2
            cat "$wm_log" >&2
            xdpyinfo >/dev/null 2>&1 || echo "and the X server does not answer" >&2
            exit 1
        fi
        sleep 0.05
    done
    status=0
    "$@" || status=$?
    kill $wm 2>/dev/null || true
    wait $wm 2>/dev/null || true
    exit $status
' sh "$@"
