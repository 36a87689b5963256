#!/bin/sh
# The real program under browser load (bridge_load_bench.py burst|mixed), in its own X server
# (with openbox) and session bus, like the window tests:
#   bridge_load_bench.sh <desktop-test> <test host> <make-login-vault> <extension id> <scenario>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
export QUILLNEST_DESKTOP_TEST="$1" QUILLNEST_TEST_HOST="$2" QUILLNEST_MAKE_LOGIN_VAULT="$3"
export QUILLNEST_TEST_EXTENSION_ID="$4"
export PYTHONPATH="$here/../tests/window${PYTHONPATH:+:$PYTHONPATH}"
exec "$here/../tests/window/with-private-display.sh" /usr/bin/python3 \
    "$here/bridge_load_bench.py" "$5"
