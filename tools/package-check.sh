#!/usr/bin/env bash
# Builds the packages and checks them the way users meet them (run as root, on a machine where
# nivra is not installed otherwise):
#
#   tools/package-check.sh NATIVE_BUILD_DIR CROSS_BUILD_DIR
#
# - `cpack -G DEB` in the native build gives nivra_<version>_amd64.deb without lintian errors;
# - an earlier version is installed and its settings file written and edited by hand; the new
#   package installed over it keeps the file byte for byte;
# - the settings file is the conffile /etc/nivra/nivra.Ini, which /opt/nivra/nivra.Ini links to;
#   the settings file of a version that kept it in /opt/nivra moves there on the upgrade;
# - `nivra` and `nivra INI` run from the PATH; INI writes /etc/nivra/nivra.Ini through the link
#   and nothing else, also when nivra is started through a relative link and through a chain of
#   links; NIVRA_INI makes INI write the file it names instead;
# - `man nivra` shows the page, the copyright file carries the runtime's notices, and the example
#   systemd units and the installed template units pass `systemd-analyze verify` and rate 2.0 or
#   below in `systemd-analyze security`; two nights of the template's instances against 22
#   simulated devices (tools/unit-night-check.py) end as each device should and leave the run log,
#   metrics and list archives the README's fleet settings ask for; the bash completion is
#   installed and completes;
# - `dpkg --remove` keeps the settings file, `dpkg --purge` leaves nothing in /opt/nivra and
#   /etc/nivra;
# - `cmake --install` into a prefix with blanks: the installed link finds its executable, which
#   finds its settings file beside itself, also after the tree has been moved;
# - `cpack -G ZIP` in the cross build gives nivra-<version>-win64.zip with nivra.exe, the Windows
#   README, the scheduled-run example and the runtime's licence notices, as text files with CR LF
#   line ends, and nothing else, at the archive's top (no folder around them); the licence
#   notices cover every runtime object the link map of nivra.exe names (tools/licence-check.py),
#   and the check fails when one is taken out.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 NATIVE_BUILD_DIR CROSS_BUILD_DIR" >&2
  exit 2
fi
fail() {
  echo "package-check: FAILED: $*" >&2
  exit 1
}
note() { echo "package-check: $*"; }

root=$(cd "$(dirname "$0")/.." && pwd)
native=$(cd "$1" && pwd)
cross=$(cd "$2" && pwd)
[ "$(id -u)" = 0 ] || fail "installing the package needs root"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$native/CPackConfig.cmake")
[ -n "$version" ] || fail "no package version in $native/CPackConfig.cmake"
appdir=/opt/nivra
confdir=/etc/nivra
ini=$confdir/nivra.Ini
link=$appdir/nivra.Ini

work=$(mktemp -d "${TMPDIR:-/tmp}/nivra-package-check.XXXXXX")
restore_build=false
cleanup() {
  if $restore_build; then
    cmake -S "$root" -B "$native" -DNIVRA_INSTALL_APPDIR=$appdir >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the Debian package ------------------------------------------------------------------------
rm -f "$native"/nivra_*_amd64.deb
(cd "$native" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
deb=$native/nivra_${version}_amd64.deb
[ -f "$deb" ] || fail "cpack made no $deb"
dpkg-deb -c "$deb" >"$work/contents"
grep -q ' \./opt/nivra/nivra$' "$work/contents" ||
  fail "the package holds no /opt/nivra/nivra"
grep -q "^-rw-r--r-- .* \./etc/nivra/nivra.Ini\$" "$work/contents" ||
  fail "the package holds no /etc/nivra/nivra.Ini readable by all"
grep -q " \./opt/nivra/nivra.Ini -> /etc/nivra/nivra.Ini\$" "$work/contents" ||
  fail "the package holds no link /opt/nivra/nivra.Ini -> /etc/nivra/nivra.Ini"
[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/nivra/nivra.Ini ] ||
  fail "the conffiles are: $(dpkg-deb -I "$deb" conffiles 2>&1)"
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "the package names no dependencies"
note "$(basename "$deb"): $(stat -c %s "$deb") bytes, Depends: $depends"
awk '{ print "    " $6 ($7 ? " " $7 " " $8 : "") }' "$work/contents"

# lintian fails on errors only; warnings and notes are shown.
lintian_status=0
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[ $lintian_status = 0 ] || fail "lintian reports errors (status $lintian_status)"

# An earlier version, for the upgrade.
(cd "$native" && cpack -G DEB -R 0.9 -B "$work/old" >"$work/cpack-old.log" 2>&1) ||
  { cat "$work/cpack-old.log" >&2; fail "cpack -G DEB -R 0.9"; }
old_deb=$work/old/nivra_0.9_amd64.deb
[ -f "$old_deb" ] || fail "cpack made no $old_deb"

# ---- installed: upgrade, PATH, links, man page, units ------------------------------------------
if dpkg -s nivra >/dev/null 2>&1; then
  note "purging the nivra package that an earlier run left installed"
  dpkg --purge nivra >/dev/null
fi
[ ! -e "$appdir" ] || fail "$appdir exists although nivra is not installed: not touching it"
[ ! -e "$confdir" ] || fail "$confdir exists although nivra is not installed: not touching it"

mkdir -p "$work/run" "$work/links"
cd "$work/run"
dpkg -i "$old_deb" >/dev/null
nivra INI >/dev/null || fail "nivra INI of the earlier version"
printf '; edited by hand\r\n[PORTS]\r\nCOM3=/dev/ttyUSB0\r\n' >>"$ini"
cp "$ini" "$work/edited.Ini"
dpkg -i "$deb" >/dev/null
[ "$(dpkg-query -W -f '${Version}' nivra)" = "$version" ] || fail "the upgrade did not install $version"
cmp -s "$ini" "$work/edited.Ini" || fail "the upgrade changed the user's settings file"
[ "$(readlink "$link")" = "$ini" ] || fail "$link is not a link to $ini"
note "upgrade from 0.9 to $version kept the edited settings file"
# A version that kept its settings as a plain file beside the executable: the upgrade moves the
# file to /etc/nivra.
dpkg --purge nivra >/dev/null
dpkg -i "$old_deb" >/dev/null
rm "$link" "$ini"
printf '; kept beside the executable\r\n[SYSTEM]\r\nloop=7\r\n' >"$link"
cp "$link" "$work/plain.Ini"
dpkg -i "$deb" >/dev/null
cmp -s "$ini" "$work/plain.Ini" || fail "the upgrade did not move $link's settings to $ini"
[ "$(readlink "$link")" = "$ini" ] || fail "after the move $link is not a link to $ini"
[ -z "$(find "$appdir" -name 'nivra.Ini.*')" ] || fail "the move left $(find "$appdir" -name 'nivra.Ini.*')"
cp "$work/edited.Ini" "$ini"
note "upgrade from a settings file in $appdir moved it to $ini"

[ "$(command -v nivra)" = /usr/bin/nivra ] || fail "nivra on the PATH is $(command -v nivra || echo missing)"
set +e
nivra >"$work/usage.out"
status=$?
set -e
[ $status = 0 ] || fail "nivra without arguments ended with status $status"
printf 'KD-7300 Utility NIVRA Ver 1.0\r\n' | cmp -s - <(head -c 31 "$work/usage.out") ||
  fail "nivra from the PATH did not print the banner"

# Each way of starting nivra must write the settings file beside the real executable.
ln -s "$(realpath --relative-to="$work/links" /usr/bin/nivra)" "$work/links/relative"
ln -s ../links/relative "$work/links/chain1"
ln -s "$work/links/chain1" "$work/links/chain2"
for how in "nivra" "$work/links/relative" "$work/links/chain2"; do
  printf '[SYSTEM]\r\nloop=0x10\r\n' >"$ini"
  "$how" INI >/dev/null || fail "$how INI ended with status $?"
  grep -q '^loop=16' "$ini" || fail "$how INI did not write $ini"
  [ "$(readlink "$link")" = "$ini" ] || fail "$how INI replaced the link $link"
  stray=$(find "$work" "$appdir" "$confdir" -name '*.Ini*' ! -path "$work/edited.Ini" \
    ! -path "$work/plain.Ini" ! -path "$work/old/*" ! -path "$ini" ! -path "$link")
  [ -z "$stray" ] || fail "$how INI wrote $stray"
  note "$how INI wrote $ini through $link"
done
# A technician's own settings: NIVRA_INI names them, the administrator's file stays as it is.
cp "$ini" "$work/admin.Ini"
mkdir "$work/tech"
NIVRA_INI="$work/tech/nivra.Ini" nivra INI >/dev/null || fail "NIVRA_INI=... nivra INI"
[ -f "$work/tech/nivra.Ini" ] || fail "NIVRA_INI=... nivra INI did not write the named file"
cmp -s "$ini" "$work/admin.Ini" || fail "NIVRA_INI=... nivra INI changed $ini"
nivra --help | grep -q "^Settings file: $link" || fail "nivra --help does not name $link"
note "NIVRA_INI=$work/tech/nivra.Ini nivra INI wrote that file only"

man -w nivra | grep -qx /usr/share/man/man1/nivra.1.gz || fail "man -w nivra: $(man -w nivra 2>&1)"
MANPAGER=cat man nivra 2>/dev/null | grep -q 'KD-7300' || fail "man nivra shows no page"
if grep -q 'opt/nivra/nivra-sim$' "$work/contents"; then
  [ "$(command -v nivra-sim)" = /usr/bin/nivra-sim ] || fail "nivra-sim is not on the PATH"
  note "nivra-sim on the PATH"
fi
if grep -q 'man1/nivra-sim.1.gz$' "$work/contents"; then
  MANPAGER=cat man nivra-sim 2>/dev/null | grep -q 'nivra-sim' || fail "man nivra-sim shows no page"
fi
# The executables carry parts of the GCC runtime: its licence notice comes with the package.
grep -q 'GCC RUNTIME LIBRARY EXCEPTION' /usr/share/doc/nivra/copyright ||
  fail "the copyright file lacks the GCC runtime's notice"
examples=/usr/share/doc/nivra/examples
systemd-analyze verify "$examples/nivra-bl.service" "$examples/nivra-bl.timer" ||
  fail "systemd-analyze verify of the example units"
# The template units, installed where the service manager finds them, are verified as an
# instance named by a device; the service must rate "OK" (2.0 or below) in systemd's exposure.
units=/usr/lib/systemd/system
getent passwd nivra >/dev/null || fail "the package made no system user nivra"
cp "$units/nivra-bl@.service" "$work/nivra-bl@press7.service"
cp "$units/nivra-bl@.timer" "$work/nivra-bl@press7.timer"
systemd-analyze verify "$work/nivra-bl@press7.service" "$work/nivra-bl@press7.timer" ||
  fail "systemd-analyze verify of the template units"
for service in "$work/nivra-bl@press7.service" "$examples/nivra-bl.service"; do
  exposure=$(systemd-analyze security --offline=true "$service" 2>&1 |
    sed -n 's/^.*Overall exposure level for .*: \([0-9.]*\) .*$/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure for $service"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
    fail "$(basename "$service") is rated $exposure by systemd-analyze security, more than 2.0"
  note "$(basename "$service"): exposure $exposure"
done
# Two nights of the template's instances, their ExecStart run as the unit would run it, each
# device's settings copied from the package's settings file (the installed one holds this
# check's edits by now).
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/nivra/nivra.Ini >"$work/package.Ini"
sim=$(command -v nivra-sim || echo "$native/nivra-sim")
/usr/bin/python3 "$root/tools/unit-night-check.py" "$units/nivra-bl@.service" /usr/bin/nivra \
  "$sim" "$work/package.Ini" || fail "the night of the template unit's instances"
bash "$root/tests/e2e/completion_test.sh" /usr/share/bash-completion/completions/nivra \
  /usr/bin/nivra >/dev/null || fail "the installed bash completion"
note "man page, example units, template units and bash completion in place"

dpkg --remove nivra >/dev/null
[ ! -e /usr/bin/nivra ] && [ ! -e "$appdir/nivra" ] || fail "dpkg --remove left the program"
[ -f "$ini" ] || fail "dpkg --remove took the settings file"
cmp -s "$ini" "$work/admin.Ini" || fail "dpkg --remove changed the settings file"
# What a settings write that was killed half-way would leave.
touch "$confdir/nivra.Ini.~12345-0.tmp"
dpkg --purge nivra >/dev/null
[ ! -e "$appdir" ] || fail "dpkg --purge left $(find "$appdir" | tr '\n' ' ')"
[ ! -e "$confdir" ] || fail "dpkg --purge left $(find "$confdir" | tr '\n' ' ')"
note "remove kept the settings file, purge left nothing in $appdir and $confdir"

# ---- cmake --install into a prefix with blanks ---------------------------------------------------
restore_build=true
cmake -S "$root" -B "$native" -DNIVRA_INSTALL_APPDIR=lib/nivra >/dev/null
prefix="$work/a prefix/with blanks"
cmake --install "$native" --prefix "$prefix" >/dev/null
cmake -S "$root" -B "$native" -DNIVRA_INSTALL_APPDIR=$appdir >/dev/null
restore_build=false
[ "$(readlink "$prefix/bin/nivra")" = ../lib/nivra/nivra ] ||
  fail "the installed link is $(readlink "$prefix/bin/nivra")"
[ -f "$prefix/share/man/man1/nivra.1.gz" ] || fail "no man page under $prefix"
"$prefix/bin/nivra" INI >/dev/null || fail "nivra INI in $prefix"
[ -f "$prefix/lib/nivra/nivra.Ini" ] || fail "nivra INI in $prefix wrote no $prefix/lib/nivra/nivra.Ini"
mv "$work/a prefix" "$work/moved prefix"
moved="$work/moved prefix/with blanks"
rm "$moved/lib/nivra/nivra.Ini"
"$moved/bin/nivra" INI >/dev/null || fail "nivra INI in the moved tree"
[ -f "$moved/lib/nivra/nivra.Ini" ] || fail "nivra INI in the moved tree wrote no settings file beside it"
note "install into '$prefix': link, man page and settings file in place, also after a move"

# ---- the Windows archive -------------------------------------------------------------------------
rm -f "$cross"/nivra-*-win64.zip
(cd "$cross" && cpack -G ZIP >"$work/cpack-win.log" 2>&1) || { cat "$work/cpack-win.log" >&2; fail "cpack -G ZIP"; }
zip=$cross/nivra-${version}-win64.zip
[ -f "$zip" ] || fail "cpack made no $zip"
python3 - "$zip" "$root" "$work" <<'PY' || fail "the Windows archive"
import sys, zipfile
zip_path, root, work = sys.argv[1], sys.argv[2], sys.argv[3]
# Each text file of the archive and its source; the archive holds it with CR LF line ends.
texts = {
    "README.txt": "docs/windows/README.txt",
    "nightly-bl.cmd": "docs/windows/nightly-bl.cmd",
    "LICENSES.txt": "packaging/runtime-licenses.txt",
}
with zipfile.ZipFile(zip_path) as z:
    names = z.namelist()
    for name in names:
        print(f"    {name} ({z.getinfo(name).file_size} bytes)")
    # No folder around the files: unpacked into C:\NIVRA, nivra.exe is C:\NIVRA\nivra.exe.
    wanted = {"nivra.exe", *texts}
    if set(names) != wanted:
        sys.exit(f"{zip_path} holds {sorted(names)}, expected {sorted(wanted)}")
    if not z.read("nivra.exe").startswith(b"MZ"):
        sys.exit("nivra.exe is not a Windows executable")
    for name, source in texts.items():
        packed = z.read(name)
        expected = open(f"{root}/{source}", "rb").read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        if packed != expected:
            sys.exit(f"{name} is not {source} with CR LF line ends")
        if b"\n" in packed.replace(b"\r\n", b""):
            sys.exit(f"{name} has a line end without CR")
    readme = z.read("README.txt").decode("utf-8")
    # The Windows user's README, not the Linux one.
    for linux_only in ("apt-get", "/opt/nivra", "dialout", "systemd"):
        if linux_only in readme:
            sys.exit(f"README.txt speaks of {linux_only}")
    script = z.read("nightly-bl.cmd").decode("ascii")
    # Reasons on standard error reach the log, and the password never passes through the batch
    # file's parsing (which would take & | ^ % apart) or the command line.
    if "2>&1" not in script or " - BL < " not in script:
        sys.exit("nightly-bl.cmd puts the password on the command line or loses standard error")
    with open(f"{work}/LICENSES.txt", "wb") as f:
        f.write(z.read("LICENSES.txt"))
PY
# The notices in the archive against the runtime objects linked into nivra.exe; then once with
# the gdtoa notice taken out, which the check must notice.
python3 "$root/tools/licence-check.py" "$cross/nivra.exe.map" "$work/LICENSES.txt" ||
  fail "LICENSES.txt lacks a notice that a linked runtime object needs"
sed 's/Copyright (C) 1997-2001 Lucent Technologies/(taken out)/' "$work/LICENSES.txt" \
  >"$work/LICENSES-without-gdtoa.txt"
if python3 "$root/tools/licence-check.py" "$cross/nivra.exe.map" "$work/LICENSES-without-gdtoa.txt" \
  >/dev/null 2>&1; then
  fail "the licence check passed LICENSES.txt without the gdtoa notice"
fi
note "$(basename "$zip"): $(stat -c %s "$zip") bytes"
note "passed"
