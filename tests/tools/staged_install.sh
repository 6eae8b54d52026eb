#!/bin/bash
# A staged install, as a package build makes it: DESTDIR=STAGE cmake
# --install --prefix /usr puts every file under STAGE, the systemd unit and
# the logrotate entry included, the configuration under STAGE/etc and the
# state folder under STAGE/var as a package has them, writes nothing at the
# final places, and the files that name folders name the final ones: run
# files and logs in /run/velmora and /var/log/velmora, the documents in
# /usr/share/doc/velmora. The installed index page names no folder, and the
# install's list names no file in the stage. A /usr/local install puts its
# logrotate entry where logrotate reads it (/etc/logrotate.d) and its state
# in /var.
#
#   staged_install.sh BUILD_DIR
set -u
BUILD=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-staged.XXXXXX") || exit 1
STAGE="$WORK/stage"
PREFIX=/usr
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# The final places this install must not touch; one that a real install
# holds already cannot show it.
final="/usr/sbin/velmorad /etc/velmora /var/lib/velmora /etc/logrotate.d/velmora"
untouched=""
for place in $final; do [ -e "$place" ] || untouched="$untouched $place"; done

DESTDIR="$STAGE" cmake --install "$BUILD" --prefix "$PREFIX" > "$WORK/install.out" 2>&1 ||
    { cat "$WORK/install.out"; fail "the staged install failed"; }
for place in $untouched; do
    [ -e "$place" ] && fail "the staged install wrote at the final place $place"
done
for file in usr/bin/velmora usr/bin/velmora-sc usr/bin/velmora-reg usr/sbin/velmorad usr/lib/velmora/velmoconf.so \
            usr/share/velmora/www/index.html usr/share/velmora/default-config.reg etc/velmora/velmora.env \
            etc/velmora/odbc.ini etc/logrotate.d/velmora usr/libexec/velmora/velmora-seed usr/libexec/velmora/velmora-logon \
            usr/lib/systemd/system/velmora.service usr/share/doc/velmora/README.md; do
    [ -f "$STAGE/$file" ] || fail "the staged tree has no $file"
done
[ -d "$STAGE/var/lib/velmora" ] || fail "the staged tree has no state folder var/lib/velmora"
unit="$STAGE/usr/lib/systemd/system/velmora.service"
[ "$(sed -n 's/^ExecStart=//p' "$unit")" = /usr/sbin/velmorad ] ||
    fail "the unit's ExecStart: $(grep ^ExecStart= "$unit")"
[ "$(sed -n 's/^EnvironmentFile=//p' "$unit")" = /etc/velmora/velmora.env ] ||
    fail "the unit's EnvironmentFile: $(grep ^EnvironmentFile= "$unit")"
for line in VELMORA_HOME=/var/lib/velmora VELMORA_RUN_DIR=/run/velmora VELMORA_LOG_DIR=/var/log/velmora; do
    grep -qx "$line" "$STAGE/etc/velmora/velmora.env" ||
        fail "the environment file does not say $line: $(cat "$STAGE/etc/velmora/velmora.env")"
done
[ -d "$STAGE/var/log/velmora" ] || fail "the staged tree has no log folder var/log/velmora"
# The rotated logs are the service's, and the service reopens its own.
rotate="$STAGE/etc/logrotate.d/velmora"
grep -q '^/var/log/velmora/\*\.log {' "$rotate" || fail "the logrotate entry names other logs: $(cat "$rotate")"
sed -n '/postrotate/,/endscript/p' "$rotate" | grep -q 'kill -s HUP velmora.service' ||
    fail "the logrotate entry does not tell the service to reopen its logs"
# No installed file names the staging folder.
leaked=$(grep -rlF "$STAGE" "$STAGE" 2> /dev/null)
[ -z "$leaked" ] || fail "these files name the staging folder: $leaked"
grep -qE '/usr/share|repository' "$STAGE/usr/share/velmora/www/index.html" &&
    fail "the installed index page names a folder: $(grep -E '/usr/share|repository' "$STAGE/usr/share/velmora/www/index.html")"
grep -F "$STAGE" "$BUILD/install_manifest.txt" && fail "the install's list names files in the stage"
grep -qx /usr/sbin/velmorad "$BUILD/install_manifest.txt" || fail "the install's list does not name /usr/sbin/velmorad"

LOCAL="$WORK/local"
DESTDIR="$LOCAL" cmake --install "$BUILD" --prefix /usr/local > "$WORK/local.out" 2>&1 ||
    { cat "$WORK/local.out"; fail "the staged /usr/local install failed"; }
grep -q '^/var/log/velmora/\*\.log {' "$LOCAL/etc/logrotate.d/velmora" 2> /dev/null ||
    fail "a /usr/local install puts no logrotate entry for /var/log/velmora in /etc/logrotate.d: $(find "$LOCAL" -path '*logrotate*')"
grep -qx 'VELMORA_HOME=/var/lib/velmora' "$LOCAL/usr/local/etc/velmora/velmora.env" ||
    fail "a /usr/local install keeps its state elsewhere: $(cat "$LOCAL/usr/local/etc/velmora/velmora.env")"
[ -e "$LOCAL/usr/local/var" ] && fail "a /usr/local install makes /usr/local/var"
echo "PASS"
