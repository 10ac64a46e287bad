#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks it with lintian, then takes it through the life
# of a real installation: install of a previous build, upgrade over an unchanged and over an edited
# configuration file, reinstall with the configuration deleted, remove and purge. Each dpkg run sees a
# systemd that "runs" (a private /run with /run/systemd/system, and stand-ins for systemctl and
# deb-systemd-invoke that note their calls), so the maintainer scripts' start, restart and stop are checked.
# Needs root and changes the system: skipped (77) otherwise.
set -euo pipefail
src=$1 bin=$2
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root"
for tool in cpack dpkg-deb dpkg lintian unshare; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
[ -x "$bin/cmd/tabfill/tabfill" ] || { echo "build tabfill first"; exit 1; }

# one run at a time on this machine; never touch a tabfill package that someone installed
exec 9>/run/lock/tabfill-package-test.lock
flock -w 300 9 || { echo "another package test holds the lock"; exit 1; }
if dpkg-query -W -f='${Status}' tabfill 2>/dev/null | grep -q installed; then
  skip "a tabfill package is already installed"
fi
user_existed=0
getent passwd tabfill >/dev/null && user_existed=1

conf=/etc/tabfill/tabfill.yaml
work=$(mktemp -d "$bin/package-test.XXXXXX")
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then dpkg --purge tabfill >/dev/null 2>&1 || true; fi
  # purge keeps the system user by design; a user this test created goes with the test
  if [ "$user_existed" = 0 ] && getent passwd tabfill >/dev/null; then deluser --quiet --system tabfill >/dev/null 2>&1 || true; fi
  if [ "$user_existed" = 0 ] && getent group tabfill >/dev/null; then delgroup --quiet --system tabfill >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }
mode() { stat -c %U:%G:%a "$1"; }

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
  ./usr/share/doc/tabfill/copyright ./usr/share/doc/tabfill/changelog.gz ./usr/share/man/man1/tabfill.1.gz \
  ./usr/share/doc/tabfill/examples/syscall-filter.conf ./usr/share/lintian/overrides/tabfill; do
  grep -q " $path\$" <<<"$contents" || fail "$path is not in the package"
done
[ "$(dpkg-deb -f "$deb" Package)" = tabfill ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgrpc++ libmongoc libhiredis libcurl libsystemd adduser; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in ./postinst ./prerm ./postrm; do grep -qx "$script" <<<"$control" || fail "no $script"; done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx "$conf" || fail "conffile"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/tabfill.service | grep -qx 'Type=notify' ||
  fail "the unit is not Type=notify"

echo "== lintian"
# Nothing but overrides, each with its reason in the overrides file.
lintian --tag-display-limit 0 --show-overrides "$deb" | tee "$work/lintian.txt" || fail "lintian failed"
if grep -E '^[EWIXP]: ' "$work/lintian.txt"; then fail "lintian reports the tags above"; fi

# The previous build (a lower version) and the next one: the same package whose configuration file differs.
repack() {  # repack NAME VERSION LINE: writes $work/NAME.deb with LINE appended to the configuration
  local root="$work/$1"
  dpkg-deb -R "$deb" "$root"
  sed -i "s/^Version: .*/Version: $2/" "$root/DEBIAN/control"
  echo "$3" >>"$root/etc/tabfill/tabfill.yaml"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum >DEBIAN/md5sums)
  dpkg-deb --root-owner-group -b "$root" "$work/$1.deb" >/dev/null
}
repack prev "${version}~prev1" "# the previous build's configuration"
repack next "${version}+next1" "# the next build's configuration"

# dpkg with a systemd that runs: calls of systemctl and deb-systemd-invoke are noted in $work/calls; the
# ones that need a running systemd end there, the others (deb-systemd-helper's preset, enable) go on to
# the real systemctl, which works on the unit files offline.
mkdir -p "$work/stubs"
printf '#!/bin/sh\necho "deb-systemd-invoke $*" >>"%s/calls"\n' "$work" >"$work/stubs/deb-systemd-invoke"
printf '#!/bin/sh\necho "systemctl $*" >>"%s/calls"\ncase "$*" in *daemon-reload*) exit 0 ;; esac\nexec /usr/bin/systemctl "$@"\n' \
  "$work" >"$work/stubs/systemctl"
chmod 755 "$work/stubs/deb-systemd-invoke" "$work/stubs/systemctl"
pkg() {
  : >"$work/calls"
  unshare -m --propagation private sh -c 'mount -t tmpfs none /run && mkdir -p /run/systemd/system /run/lock &&
    PATH="$0:$PATH" exec dpkg --force-confold "$@"' "$work/stubs" "$@"
}
called() { grep -qx "$1" "$work/calls" || { cat "$work/calls"; fail "no call '$1' $2"; }; }
not_called() { ! grep -q "$1" "$work/calls" || { cat "$work/calls"; fail "call '$1' $2"; }; }
wants=/etc/systemd/system/multi-user.target.wants/tabfill.service

echo "== install (the previous build)"
installed=1
pkg -i "$work/prev.deb"
[ "$(dpkg-query -W -f='${Version}' tabfill)" = "${version}~prev1" ] || fail "installed version"
out=$(/usr/bin/tabfill --version)
[ "$out" = "tabfill version v$version" ] || fail "--version printed '$out'"
getent passwd tabfill >/dev/null || fail "no tabfill user"
[ "$(mode "$conf")" = root:tabfill:640 ] || fail "configuration owner and mode: $(mode "$conf")"
[ "$(stat -c %U:%G:%a /var/lib/tabfill)" = tabfill:tabfill:750 ] || fail "/var/lib/tabfill"
[ -L "$wants" ] || fail "the unit is not enabled"
called "deb-systemd-invoke start tabfill.service" "on the first installation"
called "systemctl --system daemon-reload" "on the first installation"

echo "== upgrade over an unchanged configuration file (dpkg replaces it)"
pkg -i "$deb"
[ "$(dpkg-query -W -f='${Version}' tabfill)" = "$version" ] || fail "upgraded version"
grep -q "previous build" "$conf" && fail "the unchanged configuration was not replaced"
[ "$(mode "$conf")" = root:tabfill:640 ] || fail "the replaced configuration's owner and mode: $(mode "$conf")"
called "deb-systemd-invoke restart tabfill.service" "on the upgrade"
not_called "deb-systemd-invoke stop" "on the upgrade (prerm stops only on remove)"

echo "== upgrade over an edited configuration file (the administrator's edit, owner and mode are kept)"
echo "# edited by the administrator" >>"$conf"
chown tabfill:tabfill "$conf"
chmod 0600 "$conf"
pkg -i "$work/next.deb"
[ "$(dpkg-query -W -f='${Version}' tabfill)" = "${version}+next1" ] || fail "upgraded version"
grep -q "edited by the administrator" "$conf" || fail "the administrator's edit was lost"
[ "$(mode "$conf")" = tabfill:tabfill:600 ] || fail "the administrator's owner and mode were reset: $(mode "$conf")"
grep -q "next build" "$conf.dpkg-dist" || fail "the new configuration is not beside it as .dpkg-dist"
called "deb-systemd-invoke restart tabfill.service" "on the upgrade"

echo "== reinstall with the configuration file deleted (it stays deleted)"
rm -f "$conf" "$conf.dpkg-dist"
pkg -i "$work/next.deb" || fail "configure failed without the configuration file"
[ ! -e "$conf" ] || fail "the deleted configuration came back"

echo "== an administrator's disable survives an upgrade"
rm -f "$wants"
pkg -i "$work/next.deb"
[ ! -e "$wants" ] || fail "the upgrade enabled the unit again"

echo "== remove"
pkg -r tabfill
called "deb-systemd-invoke stop tabfill.service" "on remove"
[ ! -e /usr/bin/tabfill ] || fail "/usr/bin/tabfill left behind"
[ -d /etc/tabfill ] || fail "remove took the configuration directory"
getent passwd tabfill >/dev/null || fail "remove took the user"

echo "== purge"
pkg --purge tabfill
installed=0
[ ! -e /etc/tabfill ] || fail "purge left /etc/tabfill: $(ls -la /etc/tabfill)"
[ ! -e /var/lib/tabfill ] && [ ! -e /var/log/tabfill ] || fail "purge left the state or log directory"
[ ! -e "$wants" ] && [ ! -e /etc/systemd/system/tabfill.service ] || fail "purge left the unit's links"
! dpkg-statoverride --list "$conf" >/dev/null || fail "purge left the statoverride"
getent passwd tabfill >/dev/null || fail "purge deleted the system user (it must stay)"
echo "PASS"
