#!/bin/bash
# cmake --install into a temporary prefix: every program in place, the state
# and configuration folders, a systemd unit that systemd-analyze takes, and
# the installed service, started from the prefix with the installed
# environment file, serving the installed default site. The applet started
# as its desktop entry starts it (no environment) opens the installed hive,
# and a tool that sets aside a group-writable environment file says why. An
# install again keeps every file its administrator changed and puts the new
# one beside it.
#
#   install.sh BUILD_DIR
set -u
BUILD=$1
if [ -d /run/systemd/system ]; then
    echo "SKIP: systemd manages this host: velmorad -install would write a unit into the system"
    exit 77
fi
command -v curl > /dev/null || { echo "SKIP: curl is not installed"; exit 77; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-install.XXXXXX") || exit 1
PREFIX="$WORK/prefix"
cleanup() {
    [ -x "$PREFIX/bin/velmora-sc" ] && "$PREFIX/bin/velmora-sc" stop Velmora > /dev/null 2>&1
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$BUILD" --prefix "$PREFIX" > "$WORK/install.out" 2>&1 || { cat "$WORK/install.out"; fail "the install failed"; }
for program in bin/velmora bin/velmora-sc bin/velmora-reg bin/velmora-cpl sbin/velmorad libexec/velmora/velmora-logon; do
    [ -x "$PREFIX/$program" ] || fail "the install puts no $program in place"
done
[ -f "$PREFIX/lib/velmora/velmoconf.so" ] || fail "the install puts no lib/velmora/velmoconf.so in place"
for folder in var/lib/velmora/log etc/velmora; do
    [ -d "$PREFIX/$folder" ] || fail "the install makes no $folder"
done
unit="$PREFIX/lib/systemd/system/velmora.service"
[ -f "$unit" ] || fail "the install puts no systemd unit in place"
# A crashed service comes back, and it may hold a connection per descriptor
# well past a login shell's 1,024.
service_value() { sed -n '/^\[Service\]/,/^\[/ s/^'"$1"'=//p' "$unit"; }
[ "$(service_value Restart)" = on-failure ] || fail "the unit does not restart a service that failed"
[ "$(service_value LimitNOFILE)" -ge 65536 ] 2> /dev/null || fail "the unit leaves the descriptor limit low"
if command -v systemd-analyze > /dev/null; then
    systemd-analyze verify "$unit" || fail "systemd-analyze does not take the unit"
else
    echo "systemd-analyze is not installed: the unit is not verified"
fi

# The installed service, as the README starts it, on ports chosen now and
# with shared memory of its own beside other runs on this machine.
set -a
. "$PREFIX/etc/velmora/velmora.env" || fail "the environment file does not read"
set +a
export VELMORA_SHM_PREFIX="vinst$$"
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
product='HKLM\Software\Tessaline\Velmora'
"$PREFIX/libexec/velmora/velmora-seed" > "$WORK/seed.out" 2>&1 || { cat "$WORK/seed.out"; fail "the seeding failed"; }
"$PREFIX/bin/velmora-reg" set "$product\\HTTP\\Servers\\8080:127.0.0.1" Port REG_DWORD "$port" || fail "velmora-reg set"
"$PREFIX/bin/velmora-reg" set "$product\\ChatRoom\\Rooms\\Lobby" Port REG_DWORD "$(free_port)" || fail "velmora-reg set"
# As root the server checks Basic logons through PAM, in the install's own
# logon checker: a refused logon is served as an anonymous request; one the
# server could not check (no checker found) would be answered 503.
if [ "$(id -u)" = 0 ]; then
    "$PREFIX/bin/velmora-reg" set "$product\\HTTP\\Servers\\8080:127.0.0.1" UseNTAuthentication REG_DWORD 1 ||
        fail "velmora-reg set"
fi
[ "$("$PREFIX/sbin/velmorad" -install)" = "Service successfully installed!" ] || fail "velmorad -install"
"$PREFIX/bin/velmora-sc" start Velmora > "$WORK/start.out" 2>&1 || { cat "$WORK/start.out"; fail "the installed service does not start"; }
curl --fail --silent --max-time 30 "http://127.0.0.1:$port/" | grep -q 'Velmora is running' ||
    fail "the installed service does not serve the installed site"
if [ "$(id -u)" = 0 ]; then
    status=$(curl --silent --max-time 30 -o /dev/null -w '%{http_code}' -u "velmora-nobody-$$:wrong" "http://127.0.0.1:$port/")
    [ "$status" = 200 ] || fail "a wrong logon to the installed service is answered $status, not as anonymous"
fi

# As a desktop entry starts a program: with no environment. What it would
# make in root's own places (/var/lib/velmora, /run/velmora) or in a home
# folder, had it not found the install, lands in the test's folders.
bare() {
    mkdir -p "$WORK/home" "$WORK/var-lib" "$WORK/run"
    if [ "$(id -u)" = 0 ] && unshare --mount -- true 2> /dev/null; then
        unshare --mount -- sh -c 'mount --bind "$0/var-lib" /var/lib && mount --bind "$0/run" /run &&
                                  exec env -i HOME="$0/home" "$@"' "$WORK" "$@"
    else
        env -i HOME="$WORK/home" "$@"
    fi
}
# The applet marks a change in the hive it opens as it loads.
stamp() { "$PREFIX/bin/velmora-reg" query "$product" LastMod 2> /dev/null; }
before=$(stamp)
bare "$PREFIX/bin/velmora-cpl" -l > "$WORK/applet.out" 2>&1 || { cat "$WORK/applet.out"; fail "velmora-cpl -l"; }
[ "$(stamp)" != "$before" ] ||
    fail "the applet started with no environment does not open the installed hive: $(cat "$WORK/applet.out")"
env_file="$PREFIX/etc/velmora/velmora.env"
chmod g+w "$env_file"
out=$(bare "$PREFIX/bin/velmora-sc" query Velmora 2>&1)
chmod g-w "$env_file"
grep -qF "$env_file is not used: its group or others may write it" <<< "$out" ||
    fail "velmora-sc does not say why it set aside a group-writable environment file: $out"

"$PREFIX/bin/velmora-sc" stop Velmora > /dev/null || fail "the installed service does not stop"
[ "$("$PREFIX/sbin/velmorad" -remove)" = "Service successfully removed!" ] || fail "velmorad -remove"

# An upgrade is an install again: the administrator's changes stay, the new
# files go beside the changed ones, and a file nobody changed gets no twin.
edited="etc/velmora/odbc.ini etc/velmora/velmora.env etc/logrotate.d/velmora share/velmora/www/index.html"
for file in $edited; do
    echo "# changed by the administrator" >> "$PREFIX/$file"
    cp "$PREFIX/$file" "$WORK/$(basename "$file").edited"
done
cmake --install "$BUILD" --prefix "$PREFIX" > "$WORK/again.out" 2>&1 || { cat "$WORK/again.out"; fail "the install again failed"; }
for file in $edited; do
    cmp -s "$PREFIX/$file" "$WORK/$(basename "$file").edited" || fail "the install again replaced the changed $file"
    [ -f "$PREFIX/$file.new" ] || fail "the install again puts no $file.new beside the changed $file"
    grep -qF "Kept the changed $PREFIX/$file: the new one is $PREFIX/$file.new" "$WORK/again.out" ||
        fail "the install again does not say it kept $file: $(cat "$WORK/again.out")"
done
grep -qF "# changed by the administrator" "$PREFIX/etc/velmora/odbc.ini.new" && fail "odbc.ini.new is not the new file"
twins=$(cd "$PREFIX" && find . -name '*.new' | sort | tr '\n' ' ')
[ "$twins" = "$(for file in $edited; do echo "./$file.new"; done | sort | tr '\n' ' ')" ] ||
    fail "files nobody changed got a .new beside them: $twins"
echo "PASS"
