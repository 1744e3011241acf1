#!/usr/bin/env bash
# with-keyring.sh <test program> [gtest arguments…]
# with-keyring.sh --once <program> [arguments…]   (a benchmark: the program runs once, as it is)
# with-keyring.sh --serve <address-file> <keyring-folder>
#                                                (a desktop session for other programs: the private
#                                                 bus's address is written to <address-file>; the bus
#                                                 and its keyring end once that file is removed. The
#                                                 keyring is kept in <keyring-folder>, so the next
#                                                 session there finds what this one stored, as after
#                                                 logging out and in)
#
# Runs a GoogleTest program against a real Secret Service of its own: a private D-Bus session bus
# (dbus-run-session) with a fresh gnome-keyring-daemon, unlocked with a throw-away password, its
# keyring in a temporary HOME / XDG directories. The user's own keyring and session bus are never
# touched. Each test runs in its own process, as under ctest. Works as root without a desktop
# session. When the keyring cannot be started the script fails loudly: it never skips.
set -euo pipefail

fail() {
    echo "with-keyring: $*" >&2
    exit 1
}

if [[ "${1:-}" != "--inside" ]]; then
    [[ $# -ge 1 ]] || fail "usage: with-keyring.sh <test program> [gtest arguments…]"
    for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (see scripts/packages.txt)"
    done
    work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-keyring-XXXXXX")"
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/home" "$work/data" "$work/config"
    mkdir -m 700 "$work/runtime"
    export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
    if [[ "$1" == "--serve" ]]; then
        [[ $# -eq 3 ]] || fail "usage: with-keyring.sh --serve <address-file> <keyring-folder>"
        mkdir -p -m 700 "$3"
        export XDG_DATA_HOME="$3"
    fi
    unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS
    # dbus-run-session ends the bus when the inner run ends; the daemon leaves with its bus.
    status=0
    dbus-run-session -- "$0" --inside "$@" || status=$?
    exit "$status"
fi

shift  # --inside
once=no
serve=no
if [[ "${1:-}" == "--once" ]]; then
    once=yes
    shift
elif [[ "${1:-}" == "--serve" ]]; then
    serve=yes
    shift
fi
program="$1"
shift

bus_call() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "$@"
}

if [[ "$serve" == yes ]]; then
    # The keyring's throw-away password stays with it, for the next session in that folder.
    [[ -e "$XDG_DATA_HOME/password" ]] || (umask 077 && head -c 18 /dev/urandom | base64 >"$XDG_DATA_HOME/password")
    password="$(cat "$XDG_DATA_HOME/password")"
else
    password="$(head -c 18 /dev/urandom | base64)"
fi
printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
    fail "gnome-keyring-daemon could not be started"
unset password

owned=no
for _ in $(seq 200); do
    if bus_call org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
        owned=yes
        break
    fi
    sleep 0.05
done
[[ "$owned" == yes ]] || fail "the keyring did not appear on the private session bus"
daemon_pid="$(bus_call org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets |
    awk '/uint32/ {print $2}')"
stop_daemon() {
    [[ -n "$daemon_pid" ]] && kill "$daemon_pid" 2>/dev/null || true
}
trap stop_daemon EXIT

if [[ "$serve" == yes ]]; then
    # "$program" is the address file here.
    printf '%s' "$DBUS_SESSION_BUS_ADDRESS" >"$program.new"
    mv "$program.new" "$program"
    while [[ -e "$program" ]]; do
        sleep 0.05
    done
    exit 0
fi

if [[ "$once" == yes ]]; then
    status=0
    "$program" "$@" || status=$?
    exit "$status"
fi

tests="$("$program" --gtest_list_tests "$@" | awk '
    /^[^ ]/ { suite = $1; next }
    /^  [^ ]/ { print suite $1 }')"
[[ -n "$tests" ]] || fail "$program lists no tests"

failed=()
count=0
while IFS= read -r name; do
    count=$((count + 1))
    # The test's own filter comes last, so that it wins over a filter among the arguments.
    if ! "$program" "$@" --gtest_filter="$name"; then
        failed+=("$name")
    fi
done <<<"$tests"

echo "with-keyring: $((count - ${#failed[@]})) of $count tests passed"
if [[ ${#failed[@]} -gt 0 ]]; then
    printf 'with-keyring: FAILED %s\n' "${failed[@]}" >&2
    exit 1
fi
