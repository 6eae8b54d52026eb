#!/bin/bash
# A staged install, as a package build makes it: DESTDIR=STAGE cmake
# --install puts every file under STAGE, the systemd unit included, writes
# nothing at the final prefix, and the files that name folders name the
# final ones.
#
#   staged_install.sh BUILD_DIR
set -u
BUILD=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-staged.XXXXXX") || exit 1
STAGE="$WORK/stage"
# A final prefix nobody has: the install must not touch it.
PREFIX="/opt/velmora-staged-$$-$RANDOM"
trap 'rm -rf "$WORK"; [ -d "$PREFIX" ] && rm -rf "$PREFIX"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
[ -e "$PREFIX" ] && { echo "SKIP: $PREFIX exists"; exit 77; }

DESTDIR="$STAGE" cmake --install "$BUILD" --prefix "$PREFIX" > "$WORK/install.out" 2>&1 ||
    { cat "$WORK/install.out"; fail "the staged install failed"; }
[ -e "$PREFIX" ] && fail "the staged install wrote at the final prefix $PREFIX"
root="$STAGE$PREFIX"
for file in bin/velmora bin/velmora-sc bin/velmora-reg sbin/velmorad lib/velmora/velmoconf.so \
            share/velmora/www/index.html share/velmora/default-config.reg etc/velmora/velmora.env \
            etc/velmora/odbc.ini libexec/velmora/velmora-seed lib/systemd/system/velmora.service; do
    [ -f "$root/$file" ] || fail "the staged tree has no $file"
done
unit="$root/lib/systemd/system/velmora.service"
[ "$(sed -n 's/^ExecStart=//p' "$unit")" = "$PREFIX/sbin/velmorad" ] ||
    fail "the unit's ExecStart: $(grep ^ExecStart= "$unit")"
[ "$(sed -n 's/^EnvironmentFile=//p' "$unit")" = "$PREFIX/etc/velmora/velmora.env" ] ||
    fail "the unit's EnvironmentFile: $(grep ^EnvironmentFile= "$unit")"
# No installed file names the staging folder.
leaked=$(grep -rlF "$STAGE" "$STAGE" 2> /dev/null)
[ -z "$leaked" ] || fail "these files name the staging folder: $leaked"
grep -qF "$PREFIX/share/velmora/www/" "$root/share/velmora/www/index.html" ||
    fail "the index page does not name the installed site"
echo "PASS"
