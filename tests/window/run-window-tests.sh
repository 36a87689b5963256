#!/bin/sh
# Runs window test modules in a private X server (Xvfb, with openbox as the window manager) and
# a private session bus: run-window-tests.sh <module>...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
export PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}"
# Nothing written into the source tree.
export PYTHONDONTWRITEBYTECODE=1
exec "$here/with-private-display.sh" /usr/bin/python3 -m unittest -v "$@"
