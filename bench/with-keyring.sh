#!/usr/bin/env bash
# with-keyring.sh <benchmark program> [arguments…]
#
# Runs a benchmark that starts VelmoraDriveFP against a Secret Service of its own: a private D-Bus
# session bus with a fresh gnome-keyring-daemon unlocked with a throw-away password, its keyring and
# home in a temporary folder. The user's own keyring and session bus are never touched.
set -euo pipefail

fail() {
    echo "with-keyring: $*" >&2
    exit 1
}

if [[ "${1:-}" != "--inside" ]]; then
    [[ $# -ge 1 ]] || fail "usage: with-keyring.sh <benchmark program> [arguments…]"
    for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (see scripts/packages.txt)"
    done
    work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench-keyring-XXXXXX")"
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/home" "$work/data" "$work/config"
    mkdir -m 700 "$work/runtime"
    export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
    unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS
    status=0
    dbus-run-session -- "$0" --inside "$@" || status=$?
    exit "$status"
fi

shift  # --inside
bus_call() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "$@"
}
password="$(head -c 18 /dev/urandom | base64)"
printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
    fail "gnome-keyring-daemon could not be started"
unset password
for _ in $(seq 200); do
    if bus_call org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
        daemon_pid="$(bus_call org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets |
            awk '/uint32/ {print $2}')"
        trap '[[ -n "$daemon_pid" ]] && kill "$daemon_pid" 2>/dev/null || true' EXIT
        "$@"
        exit $?
    fi
    sleep 0.05
done
fail "the keyring did not appear on the private session bus"
