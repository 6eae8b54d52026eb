#!/bin/bash
# velmora-sc's stop and query of the installed service started as its
# systemd unit starts it: the unit's ExecStartPre and ExecStart, with its
# environment file, detached, no terminal, and no service entry needed.
# stop says the service stopped; a query from a run folder that holds
# nothing of the service never calls it STOPPED, and names that folder; as
# root, a query with no environment at all finds it where the install put it.
#
#   unit_control.sh BUILD_DIR
set -u
BUILD=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-unit.XXXXXX") || exit 1
PREFIX="$WORK/prefix"
service_pid=""
cleanup() {
    [ -n "$service_pid" ] && kill -9 "$service_pid" 2> /dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$BUILD" --prefix "$PREFIX" > "$WORK/install.out" 2>&1 || { cat "$WORK/install.out"; fail "the install failed"; }
unit="$PREFIX/lib/systemd/system/velmora.service"
set -a
. "$(sed -n 's/^EnvironmentFile=//p' "$unit")" || fail "the unit's environment file does not read"
set +a
export VELMORA_SHM_PREFIX="vunit$$"
sc="$PREFIX/bin/velmora-sc"
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
$(sed -n 's/^ExecStartPre=//p' "$unit") > "$WORK/seed.out" 2>&1 || { cat "$WORK/seed.out"; fail "ExecStartPre failed"; }
product='HKLM\Software\Tessaline\Velmora'
"$PREFIX/bin/velmora-reg" set "$product\\HTTP\\Servers\\8080:127.0.0.1" Port REG_DWORD "$(free_port)" || fail "velmora-reg set"
"$PREFIX/bin/velmora-reg" set "$product\\ChatRoom\\Rooms\\Lobby" Port REG_DWORD "$(free_port)" || fail "velmora-reg set"

start_as_unit() {
    (cd / && exec setsid $(sed -n 's/^ExecStart=//p' "$unit") < /dev/null >> "$WORK/service.out" 2>&1) &
    service_pid=$!
    for _ in $(seq 600); do
        "$sc" query Velmora 2> /dev/null | grep -q '^STATE *: 4 RUNNING' && return 0
        kill -0 "$service_pid" 2> /dev/null || break
        sleep 0.1
    done
    cat "$WORK/service.out"
    fail "the service started as the unit does never ran"
}
stopped() {
    for _ in $(seq 600); do
        kill -0 "$service_pid" 2> /dev/null || { service_pid=""; return 0; }
        sleep 0.1
    done
    return 1
}

# Stop, with no service entry in the hive (the unit needs none).
start_as_unit
# As root, the installed tool finds the installed service without the
# environment file read first.
if [ "$(id -u)" = 0 ]; then
    out=$(env -u VELMORA_REGISTRY -u VELMORA_HOME -u VELMORA_RUN_DIR -u ODBCINI -u ODBCSYSINI "$sc" query Velmora 2>&1)
    grep -q '^STATE *: 4 RUNNING' <<< "$out" ||
        fail "as root without the environment file read, query does not find the installed service: $out"
else
    echo "note: not root: the query without the environment file is not tried (it needs root)"
fi
out=$(timeout 120 "$sc" stop Velmora 2>&1) || fail "stop of the unit-started service: $out"
grep -q '^STATE *: 1 STOPPED' <<< "$out" || fail "stop does not say it stopped: $out"
# Said once its process has ended (it holds its lock until then).
grep -q '^VmRSS' "/proc/$service_pid/status" 2> /dev/null && fail "stop said STOPPED while the process still runs"
# With no entry, the record it left says it stopped: it is not missing.
out=$("$sc" query Velmora 2>&1)
grep -q '^STATE *: 1 STOPPED' <<< "$out" || fail "a query right after the stop does not say STOPPED: $out"
stopped || fail "the service still runs after its stop"

# Query from a shell without VELMORA_RUN_DIR, the entry there.
"$sc" create Velmora binPath= "$PREFIX/sbin/velmorad" > /dev/null || fail "velmora-sc create"
start_as_unit
mkdir -p "$WORK/xdg"
if [ "$(id -u)" = 0 ]; then looked=/run/velmora; else looked="$WORK/xdg/velmora"; fi
if ls "$looked"/velmora.* > /dev/null 2>&1; then
    echo "SKIP: $looked holds another run's files"
    exit 77
fi
out=$(env -u VELMORA_RUN_DIR XDG_RUNTIME_DIR="$WORK/xdg" "$sc" query Velmora 2>&1)
grep -q 'STOPPED' <<< "$out" && fail "query calls a running service STOPPED: $out"
grep -qF "$looked" <<< "$out" || fail "query does not say it looked in $looked: $out"
"$sc" stop Velmora > /dev/null || fail "stop with the unit's environment"
stopped || fail "the service still runs after its stop"
echo "PASS"
