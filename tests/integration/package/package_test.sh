#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks it with lintian, installs it, runs the
# installed binary and purges it again. Needs root and changes the system: skipped (77) otherwise.
set -euo pipefail
src=$1 bin=$2
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root"
for tool in cpack dpkg-deb dpkg lintian; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
[ -x "$bin/cmd/tabfill/tabfill" ] || { echo "build tabfill first"; exit 1; }

# one run at a time on this machine; never touch a tabfill package that someone installed
exec 9>/run/lock/tabfill-package-test.lock
flock -w 300 9 || { echo "another package test holds the lock"; exit 1; }
if dpkg-query -W -f='${Status}' tabfill 2>/dev/null | grep -q installed; then
  skip "a tabfill package is already installed"
fi

work=$(mktemp -d "$bin/package-test.XXXXXX")
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then dpkg --purge tabfill >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }

echo "== build"
(cd "$bin" && cpack -G DEB --config "$bin/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$bin/CPackConfig.cmake")
deb="$work/tabfill_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { ls -l "$work"; fail "no $deb"; }

echo "== contents"
dpkg-deb -I "$deb"
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/tabfill ./etc/tabfill/tabfill.yaml ./lib/systemd/system/tabfill.service \
  ./usr/share/doc/tabfill/copyright ./usr/share/doc/tabfill/changelog.gz; do
  grep -q " $path\$" <<<"$contents" || fail "$path is not in the package"
done
[ "$(dpkg-deb -f "$deb" Package)" = tabfill ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgrpc++ libmongoc libhiredis libcurl libsystemd adduser; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/tabfill/tabfill.yaml || fail "conffile"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/tabfill.service | grep -qx 'Type=notify' ||
  fail "the unit is not Type=notify"

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$work/lintian.txt" || fail "lintian reports errors"
if grep -q '^E: ' "$work/lintian.txt"; then fail "lintian reports errors"; fi

echo "== install"
installed=1
dpkg -i "$deb"
out=$(/usr/bin/tabfill --version)
[ "$out" = "tabfill version v$version" ] || fail "--version printed '$out'"
getent passwd tabfill >/dev/null || fail "no tabfill user"
[ "$(stat -c %U:%G:%a /etc/tabfill/tabfill.yaml)" = root:tabfill:640 ] ||
  fail "configuration owner and mode: $(stat -c %U:%G:%a /etc/tabfill/tabfill.yaml)"
[ -d /var/lib/tabfill ] || fail "no /var/lib/tabfill"

echo "== purge"
dpkg --purge tabfill
installed=0
[ ! -e /usr/bin/tabfill ] || fail "/usr/bin/tabfill left behind"
[ ! -e /etc/tabfill/tabfill.yaml ] || fail "the conffile was left behind by purge"
! getent passwd tabfill >/dev/null || fail "the tabfill user was left behind by purge"
echo "PASS"
