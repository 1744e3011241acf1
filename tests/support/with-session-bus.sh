#!/usr/bin/env bash
# with-session-bus.sh <program> [arguments…]
#
# Runs a program offscreen (QT_QPA_PLATFORM=offscreen) on a private D-Bus session bus of its own
# (dbus-run-session), so tests can own names such as org.freedesktop.Notifications without touching
# the user's session or display. The bus ends with the program. Fails loudly when no bus can be had.
set -euo pipefail
command -v dbus-run-session >/dev/null || {
    echo "with-session-bus: dbus-run-session is not installed (see scripts/packages.txt)" >&2
    exit 1
}
export QT_QPA_PLATFORM=offscreen
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
exec dbus-run-session -- "$@"
