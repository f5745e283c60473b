#!/usr/bin/env bash
# Checks the release archive of one build against its install and against
# the root file systems it is unpacked onto:
#  - the archive that CPack makes from the build holds exactly the files,
#    modes and contents that `cmake --install --strip` puts in a stage, as
#    files only (no directory entries), every entry owned 0:0 and dated
#    from the last commit;
#  - the stage is complete for the device: a build that brings its own C
#    library has decrypt's loader in it under the name decrypt asks for,
#    with the library's licence, and the component `programs` is the two
#    programs alone; a build that relies on the device's C library
#    installs none;
#  - unpacked as root with GNU tar and with the device's own BusyBox tar
#    (busybox-static:armel under qemu-arm), onto a root with real
#    directories and onto one whose bin, sbin and lib link into usr, every
#    directory already there keeps its mode, owner and link, and every file
#    already there stays;
#  - installed with the README's command (scripts/install-to-root.sh) under
#    umask 077 onto those roots and onto one whose links are absolute
#    (bin -> /usr/bin, as on the device; here /usr stands for a scratch
#    directory, so that a fault cannot reach this machine's /usr): the same,
#    every file lands inside the root with the archive's mode, nothing is
#    written where the links point on this machine, and every directory it
#    makes is 0755; as root, also as a user who owns the root;
#  - the release step takes a package directory whose name holds a blank and
#    a quote, and when it fails leaves no archive under the release name;
#  - with --twice, a second build of the same source in another directory,
#    later, under umask 077 (and, as root, by another user) gives the same
#    archive, byte for byte.
# usage: tests/target/check-bundle.sh [--twice] BUILD_DIR
set -euo pipefail
export LC_ALL=C
here=$(dirname "$(realpath "$0")")
. "$here/facts.sh"
. "$here/../../scripts/cache.sh"
twice=0
if [ "${1:-}" = --twice ]; then twice=1; shift; fi
[ $# -eq 1 ] || { echo "usage: tests/target/check-bundle.sh [--twice] BUILD_DIR" >&2; exit 2; }
build_facts "$1"
build=$BUILD
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$scratch/stage" --strip > /dev/null
# Names go to the release step's tools as arguments, never through a shell.
package="$scratch/package it's"
cpack --config "$build/CPackConfig.cmake" -B "$package" > "$scratch/cpack.log" ||
  { cat "$scratch/cpack.log"; exit 1; }
archive=$(sed -n 's/.*package: \(.*\.tar\.gz\) generated.*/\1/p' "$scratch/cpack.log")
[ -f "$archive" ] || { echo "FAIL no archive in: $(cat "$scratch/cpack.log")"; exit 1; }
echo "archive: $archive"
mkdir "$scratch/unpacked"
tar -xzf "$archive" -C "$scratch/unpacked"

# listing DIR: every file with its mode and checksum, relative to DIR.
listing() { (cd "$1" && find . -type f -printf '%m ' -exec sha256sum {} \; | sort -k3); }
listing "$scratch/stage" > "$scratch/stage.list"
listing "$scratch/unpacked" > "$scratch/archive.list"
diff -u "$scratch/stage.list" "$scratch/archive.list" > "$scratch/diff" ||
  fail "archive and stage differ: $(cat "$scratch/diff")"
sed 's/^\([0-9]*\) [0-9a-f]*  \.\//  \1 /' "$scratch/stage.list"

# Every bundle carries the licence of the C library its binaries hold (the
# static resetcheck holds one in every build), under usr/share/doc.
[ -n "$(find "$scratch/stage/usr/share/doc" -type f -size +0 2> /dev/null)" ] ||
  fail "the C library's licence is missing from usr/share/doc"
if [ -d "$scratch/stage/lib" ]; then
  [ -x "$scratch/stage$LOADER" ] || fail "decrypt asks for $LOADER, which the stage lacks"
  # The programs alone, for a root file system that has the C library.
  cmake --install "$build" --prefix "$scratch/programs" --strip --component programs > /dev/null
  [ "$(cd "$scratch/programs" && find . -type f | sort | tr '\n' ' ')" = "./bin/decrypt ./sbin/resetcheck ./usr/share/doc/resetbutton/programs.manifest " ] ||
    fail "component programs holds more than the two programs and their manifest"
else
  echo "  (no C library: decrypt needs the device's $LOADER)"
fi

# An integrator's install (Buildroot, Yocto, a distribution's packaging):
# the prefix /usr on the device's root given as DESTDIR. The programs go to
# the prefix, documentation to its share/doc, the C library to /lib where
# decrypt names it, and decrypt starts from that root.
droot=$scratch/destdir-root
DESTDIR=$droot cmake --install "$build" --prefix /usr --strip > "$scratch/destdir.log" 2>&1 ||
  fail "DESTDIR=ROOT cmake --install --prefix /usr failed: $(tr '\n' ' ' < "$scratch/destdir.log")"
expected_files="./usr/bin/decrypt ./usr/sbin/resetcheck"
[ -d "$scratch/stage/lib" ] && expected_files="$expected_files $(cd "$scratch/stage" && find ./lib -type f | sort | tr '\n' ' ')"
for file in $expected_files; do
  [ -f "$droot/$file" ] || fail "DESTDIR install with the prefix /usr: no $file"
done
[ -n "$(find "$droot/usr/share/doc" -type f -size +0 2> /dev/null)" ] ||
  fail "DESTDIR install with the prefix /usr: no licence in usr/share/doc"
[ -z "$(find "$droot" -path "$droot/usr/usr" -o -path "$droot/usr/lib" | head -n 1)" ] ||
  fail "DESTDIR install with the prefix /usr: $(find "$droot" -path "$droot/usr/usr" -o -path "$droot/usr/lib")"
if [ -d "$scratch/stage/lib" ]; then
  printf 'D3stD1rK' > "$scratch/destdir-key"
  echo 'from the integrator' > "$droot/in"
  DECRYPT_KEY_FILE=$scratch/destdir-key timeout 60 "$EMULATOR" -cpu arm926 -L "$droot" \
    "$droot/usr/bin/decrypt" "$droot/in" "$droot/out" > "$scratch/destdir-run.log" 2>&1 ||
    fail "decrypt does not start from the DESTDIR root: $(tr '\n' ' ' < "$scratch/destdir-run.log")"
fi
# The same onto a device's root that has its own C library (the stand-in
# for a device's uClibc-ng, or a library of other bytes): refused before
# anything is written, the library as it was; the programs alone go in,
# and decrypt starts there on the device's library.
if [ -d "$scratch/stage/lib" ]; then
  own=$scratch/own-libc-root
  mkdir -p "$own/lib"
  if [ -n "${DEVICE_LIBC_ROOT:-}" ]; then
    cp -a "$DEVICE_LIBC_ROOT/lib/." "$own/lib/"
  else
    for library in "$scratch"/stage/lib/*; do echo "the device's own" > "$own/lib/$(basename "$library")"; done
  fi
  own_state() { (cd "$own" && find . -printf '%y %m %p -> %l\n' && find . -type f -exec sha256sum {} +) | sort; }
  own_state > "$scratch/own-before"
  if DESTDIR=$own cmake --install "$build" --prefix /usr --strip > "$scratch/own.log" 2>&1; then
    fail "DESTDIR install onto a root with its own C library went on"
  fi
  tr -s ' \n' '  ' < "$scratch/own.log" | grep -qF "the root's own C library" ||
    fail "no line for the root's own C library: $(tr '\n' ' ' < "$scratch/own.log")"
  [ "$(own_state)" = "$(cat "$scratch/own-before")" ] || fail "the refused DESTDIR install changed the root"
  DESTDIR=$own cmake --install "$build" --prefix /usr --strip --component programs > /dev/null ||
    fail "the programs alone did not install onto a root with its own C library"
  if [ -n "${DEVICE_LIBC_ROOT:-}" ]; then
    printf 'Own1L1bc' > "$scratch/own-key"; echo 'on the device' > "$own/in"
    DECRYPT_KEY_FILE=$scratch/own-key timeout 60 "$EMULATOR" -cpu arm926 -L "$own" \
      "$own/usr/bin/decrypt" "$own/in" "$own/out" > "$scratch/own-run.log" 2>&1 ||
      fail "decrypt does not start on the device's own C library: $(tr '\n' ' ' < "$scratch/own-run.log")"
  fi
fi
# Without DESTDIR, this machine's own /usr/local (CMake's default prefix)
# is refused before anything is written; tried in a private mount
# namespace whose /usr/local is empty, so that a fault cannot reach this
# machine's.
if [ "$(id -u)" -eq 0 ]; then
  if unshare -m --propagation private sh -c '
      mount -t tmpfs scratch /usr/local || exit 97
      if cmake --install "$1" --strip > "$2" 2>&1; then exit 1; fi
      [ -z "$(ls -A /usr/local)" ] || exit 2' - "$build" "$scratch/system-prefix.log"; then
    tr -s ' \n' '  ' < "$scratch/system-prefix.log" | grep -qF "into this machine's /usr/local" ||
      fail "no line for an install into this machine's /usr/local: $(cat "$scratch/system-prefix.log")"
  else
    fail "an install without DESTDIR into this machine's /usr/local went on (status $?)"
  fi
fi

# ---- the archive's entries ----
epoch=${SOURCE_DATE_EPOCH-$(git -C "$here/../.." log -1 --format=%ct)}
tar -tvzf "$archive" --numeric-owner --full-time > "$scratch/entries"
grep -q '^d' "$scratch/entries" && fail "the archive has directory entries: $(grep '^d' "$scratch/entries")"
awk '$2 != "0/0"' "$scratch/entries" | grep -q . && fail "entries not owned 0:0: $(awk '$2 != "0/0"' "$scratch/entries")"
tar -tvzf "$archive" --utc --full-time | awk '{print $4 "T" $5}' | sort -u > "$scratch/times"
[ "$(cat "$scratch/times")" = "$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%S)" ] ||
  fail "entry times $(tr '\n' ' ' < "$scratch/times"), expected the last commit's ($epoch)"

# entry_times ARCHIVE: every distinct entry time, as UTC.
entry_times() { tar -tvzf "$1" --utc --full-time | awk '{print $4 "T" $5}' | sort -u | tr '\n' ' '; }
# SOURCE_DATE_EPOCH, when set, dates the archive; set but not a
# non-negative integer, it stops the release step, leaving no archive.
SOURCE_DATE_EPOCH=1000000000 cpack --config "$build/CPackConfig.cmake" -B "$scratch/dated" > "$scratch/dated.log" 2>&1 ||
  fail "the release step with SOURCE_DATE_EPOCH=1000000000 failed: $(cat "$scratch/dated.log")"
[ "$(entry_times "$scratch/dated/$(basename "$archive")")" = "2001-09-09T01:46:40 " ] ||
  fail "SOURCE_DATE_EPOCH=1000000000 gave entry times $(entry_times "$scratch/dated/$(basename "$archive")")"
for bad in '' yesterday -1 12x; do
  if SOURCE_DATE_EPOCH=$bad cpack --config "$build/CPackConfig.cmake" -B "$scratch/bad epoch" > "$scratch/bad-epoch.log" 2>&1; then
    fail "the release step went on with SOURCE_DATE_EPOCH='$bad'"
  fi
  grep -q "SOURCE_DATE_EPOCH '$bad' is not a non-negative integer" "$scratch/bad-epoch.log" ||
    fail "no line for SOURCE_DATE_EPOCH='$bad' in: $(grep -v '^CPack: -' "$scratch/bad-epoch.log" | tr '\n' ' ')"
  left=$(find "$scratch/bad epoch" -name '*.tar.gz' 2> /dev/null | sed "s|$scratch/||")
  [ -z "$left" ] || fail "SOURCE_DATE_EPOCH='$bad' left an archive: $left"
  rm -rf "$scratch/bad epoch"
done
# release_step_refused WHAT LINE [VARIABLE=VALUE...]: the release step, in
# the environment cpack_env makes and with the variables given to cpack,
# stops with LINE and leaves no archive.
release_step_refused() {
  local what=$1 line=$2; shift 2
  local defines=() out="$scratch/refused release"
  for define in "$@"; do defines+=(-D "$define"); done
  if "${cpack_env[@]}" cpack --config "$build/CPackConfig.cmake" "${defines[@]}" -B "$out" \
    > "$scratch/refused.log" 2>&1; then
    fail "the release step went on $what"
  fi
  # (CMake folds a long message's lines.)
  tr -s ' \n' '  ' < "$scratch/refused.log" | grep -qF "$line" ||
    fail "no line '$line' $what in: $(grep -v '^CPack: -' "$scratch/refused.log" | tr '\n' ' ')"
  left=$(find "$out" -name '*.tar.gz' 2> /dev/null | sed "s|$scratch/||")
  [ -z "$left" ] || fail "the release step $what left an archive: $left"
  rm -rf "$out"
}
# Beyond the 11 octal digits of a tar header's date.
for bad in 8589934592 99999999999999999999; do
  cpack_env=(env "SOURCE_DATE_EPOCH=$bad")
  release_step_refused "with SOURCE_DATE_EPOCH=$bad" "SOURCE_DATE_EPOCH '$bad' is out of range"
done
# No commit of the project's own to date it from: a source without its
# repository, one unpacked inside another project's checkout, and (as
# root) one that another user owns, which git will not read.
cpack_env=(env -u SOURCE_DATE_EPOCH)
mkdir "$scratch/exported"
release_step_refused "for a source without its repository" "set SOURCE_DATE_EPOCH" \
  "CPACK_RELEASE_SOURCE_DIR=$scratch/exported"
mkdir -p "$scratch/outer/unpacked"
git -C "$scratch/outer" init -q && git -C "$scratch/outer" -c user.name=x -c user.email=x@x \
  commit -q --allow-empty -m outer
release_step_refused "for a source inside another repository" "inside another repository" \
  "CPACK_RELEASE_SOURCE_DIR=$scratch/outer/unpacked"
if [ "$(id -u)" -eq 0 ]; then
  mkdir "$scratch/theirs"
  git -C "$scratch/theirs" init -q && git -C "$scratch/theirs" -c user.name=x -c user.email=x@x \
    commit -q --allow-empty -m theirs
  chown -R 65534:65534 "$scratch/theirs"
  release_step_refused "for a repository another user owns" "set SOURCE_DATE_EPOCH" \
    "CPACK_RELEASE_SOURCE_DIR=$scratch/theirs"
fi

# Under umask 077 the stage is the same: files 0755 or 0644, and every
# directory 0755, since a stage copied as an overlay carries its modes.
(umask 077 && cmake --install "$build" --prefix "$scratch/stage-077" --strip > /dev/null)
[ "$(listing "$scratch/stage-077")" = "$(cat "$scratch/stage.list")" ] ||
  fail "the stage made under umask 077 differs: $(diff <(listing "$scratch/stage-077") "$scratch/stage.list" | tr '\n' ' ')"
not_755=$(find "$scratch/stage-077" -type d ! -perm 755 -printf '%m %P\n')
[ -z "$not_755" ] || fail "stage directories made under umask 077 that are not 0755: $(tr '\n' ' ' <<< "$not_755")"
# Into a stage that is there already, with modes of its own: they stay.
mkdir -p "$scratch/stage-there/bin"
chmod 0750 "$scratch/stage-there"; chmod 0700 "$scratch/stage-there/bin"
cmake --install "$build" --prefix "$scratch/stage-there" --strip > /dev/null
[ "$(stat -c %a "$scratch/stage-there" "$scratch/stage-there/bin" | tr '\n' ' ')" = "750 700 " ] ||
  fail "an install into an existing stage changed its modes: $(stat -c '%a %n' "$scratch/stage-there" "$scratch/stage-there/bin" | tr '\n' ' ')"

# A release step that fails leaves no archive under the release name.
mkdir "$scratch/failing-tools"
printf '#!/bin/sh\nexit 1\n' > "$scratch/failing-tools/gzip"
chmod 755 "$scratch/failing-tools/gzip"
if PATH="$scratch/failing-tools:$PATH" cpack --config "$build/CPackConfig.cmake" \
  -B "$scratch/failing package" > "$scratch/failing.log" 2>&1; then
  fail "the release step went on with a gzip that fails"
fi
left=$(find "$scratch/failing package" -name '*.tar.gz' -size +0 | sed "s|$scratch/||")
[ -z "$left" ] || fail "a failed release step left an archive: $left"

# ---- unpacked onto a device's root ----
# A root as a device may have it: directories with modes and owners of
# their own and files of their own, either real (bin, sbin, lib, usr/...)
# or with bin, sbin and lib links into usr (a merged /usr).
# With layout absolute the links are absolute, as on a device, to where
# $hostusr stands for /usr.
hostusr=$scratch/hostusr
mkdir -p "$hostusr/bin" "$hostusr/sbin" "$hostusr/lib"
make_root() {
  local root=$1 layout=$2 dir usr=usr
  [ "$layout" = absolute ] && usr=${hostusr#/}
  mkdir -p "$root/$usr/bin" "$root/$usr/sbin" "$root/$usr/lib" "$root/usr/share"
  case $layout in
    merged) ln -s usr/bin "$root/bin"; ln -s usr/sbin "$root/sbin"; ln -s usr/lib "$root/lib" ;;
    absolute) ln -s "$hostusr/bin" "$root/bin"; ln -s "$hostusr/sbin" "$root/sbin"; ln -s "$hostusr/lib" "$root/lib" ;;
    *) mkdir "$root/bin" "$root/sbin" "$root/lib" ;;
  esac
  echo 'the shell' > "$root/$usr/bin/sh"
  echo 'the C library' > "$root/$usr/lib/libc.so.device"
  chmod 0751 "$root/$usr/bin"
  chmod 0775 "$root/$usr/lib"
  [ "$layout" = real ] && chmod 0751 "$root/bin" && chmod 0775 "$root/lib"
  [ "$(id -u)" -eq 0 ] || return 0
  for dir in "$root" "$root"/usr "$root"/usr/*; do chown 0:0 "$dir"; done
  chown -h 12:34 "$root/bin" "$root/$usr/bin"
}
# where_in_root LAYOUT NAME: where the archive's NAME is inside such a root,
# its links resolved as the device resolves them.
where_in_root() {
  case $1 in
    real) echo "$2" ;;
    merged) sed -E 's#^(bin|sbin|lib)/#usr/\1/#' <<< "$2" ;;
    absolute) sed -E "s#^(bin|sbin|lib)/#${hostusr#/}/\\1/#" <<< "$2" ;;
  esac
}
# state ROOT: every entry's type, mode, owner and link target, and each
# file's checksum.
state() {
  (cd "$1" && find . -printf '%y %m %U:%G %p -> %l\n' && find . -type f -exec sha256sum {} +) | sort
}
busybox=
if [ "$(id -u)" -eq 0 ]; then
  dpkg-deb --fsys-tarfile "$(fetch busybox-static:armel "$(candidate busybox-static:armel)")" |
    tar -xO ./bin/busybox > "$scratch/busybox"
  chmod 755 "$scratch/busybox"
  busybox=$scratch/busybox
fi
# check_unpacked HOW LAYOUT ROOT: what was there is there still, unchanged;
# the archive's files are where the device will look for them, with their
# modes; only directories they need are new, and those are 0755.
check_unpacked() {
  local how=$1 layout=$2 root=$3 mode name new placed
  state "$root" > "$scratch/after"
  comm -23 "$scratch/before" "$scratch/after" > "$scratch/lost"
  [ -s "$scratch/lost" ] && fail "$how onto a $layout root changed: $(tr '\n' ';' < "$scratch/lost")"
  while read -r mode name; do
    placed=$root/$(where_in_root "$layout" "$name")
    [ -f "$placed" ] && [ ! -L "$placed" ] || { fail "$how onto a $layout root: $name missing"; continue; }
    [ "$(stat -c %a "$placed")" = "$mode" ] ||
      fail "$how onto a $layout root: $name has mode $(stat -c %a "$placed"), the archive $mode"
  done < <(sed 's/^\([0-9]*\) [0-9a-f]*  \.\//\1 /' "$scratch/archive.list")
  while read -r new; do
    grep -q " $new -> " "$scratch/before" ||
      fail "$how onto a $layout root made $new with mode $(stat -c %a "$root/$new")"
  done < <(awk '$1 == "d" && $2 != "755" {print $4}' "$scratch/after")
  [ -z "$(find "$hostusr" ! -type d)" ] &&
    return 0
  fail "$how onto a $layout root wrote outside it: $(find "$hostusr" ! -type d | tr '\n' ' ')"
  find "$hostusr" ! -type d -delete
}
for layout in real merged; do
  for tar_kind in gnu busybox; do
    [ "$(id -u)" -eq 0 ] || { echo "  (unpacking with tar as an owner needs root: skipped)"; break 2; }
    root=$scratch/root-$layout-$tar_kind
    make_root "$root" "$layout"
    state "$root" > "$scratch/before"
    if [ "$tar_kind" = gnu ]; then
      tar -xzf "$archive" -C "$root" --no-same-owner
    else
      timeout 120 qemu-arm "$busybox" tar -xzf "$archive" -C "$root"
    fi
    check_unpacked "$tar_kind tar" "$layout" "$root"
  done
done
# The README's command, under umask 077; as root, also as the root's owner.
installers=(self)
# As root, the rows run as another user too, who must reach the installer
# and the archive: a checkout under a 0700 directory (root's home) hides
# them, and that is said once instead of as files missing.
other_user=no
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$scratch"
  if setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '[ -r "$1" ] && [ -r "$2" ]' - \
      "$here/../../scripts/install-to-root.py" "$archive"; then
    other_user=yes
    installers+=(owner)
  else
    fail "uid 65534 cannot read $here/../../scripts/install-to-root.py or $archive (a directory above them not readable by others?): the rows as another user cannot run"
  fi
fi
for installer in "${installers[@]}"; do
  for layout in real merged absolute; do
    root=$scratch/root-$layout-script-$installer
    make_root "$root" "$layout"
    as=()
    if [ "$installer" = owner ]; then
      chown -R 65534:65534 "$root"
      chmod 755 "$scratch"
      as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    fi
    state "$root" > "$scratch/before"
    (umask 077 && timeout 60 "${as[@]}" "$here/../../scripts/install-to-root.sh" "$root" "$archive" > /dev/null) ||
      fail "install-to-root.sh onto a $layout root as $installer failed"
    check_unpacked "install-to-root.sh (as $installer, umask 077)" "$layout" "$root"
  done
done

# ---- the installer against a hostile root or bundle ----
# One row a case: SETUP makes the root ($root, a real layout to begin with)
# and, if it needs one, its own bundle ($bundle, the archive by default);
# the installer runs with a deadline; EXPECT judges. $outside stands for
# everything beyond the root: it must be left byte for byte as it was.
installer=$here/../../scripts/install-to-root.sh
outside=$scratch/outside
mkdir -p "$outside/elsewhere"
echo 'not the device' > "$outside/secret"
# install ROOT BUNDLE: runs the installer; its status, output and errors.
# A row may wrap the installer's run in installing_with (limits, a tracer).
installing_with() { "$@"; }
install() {
  local status=0
  installing_with timeout 60 "$installer" "$1" "$2" > "$scratch/install.out" 2> "$scratch/install.err" || status=$?
  return "$status"
}
# a_stage: a copy of the stage to change.
a_stage() { rm -rf "$scratch/bundle-stage"; cp -a "$scratch/stage" "$scratch/bundle-stage"; bundle=$scratch/bundle-stage; }
# an_archive_of DIR: a .tar.gz of DIR's entries, as they are.
an_archive_of() { tar -czf "$scratch/bundle.tar.gz" -C "$1" .; bundle=$scratch/bundle.tar.gz; }
# in_the_root NAME: the file installed at NAME, regular, with the archive's mode.
in_the_root() {
  local mode
  mode=$(awk -v n="./$1" '$3 == n { print $1 }' "$scratch/archive.list")
  [ -f "$root/$1" ] && [ ! -L "$root/$1" ] || { problem "$1 is not a file in the root"; return; }
  [ "$(stat -c %a "$root/$1")" = "$mode" ] || problem "$1 has mode $(stat -c %a "$root/$1"), not $mode"
  cmp -s "$root/$1" "$scratch/unpacked/$1" || problem "$1 is not the bundle's"
}
problem() { problems="$problems; $*"; }
succeeds() { [ "$status" -eq 0 ] || problem "status $status: $(tr '\n' ' ' < "$scratch/install.err")"; }
# refused PATTERN: status 1, one line naming why, and nothing written in the root.
refused() {
  [ "$status" -ne 0 ] || problem "status 0"
  grep -q -- "$1" "$scratch/install.err" || problem "no line '$1' in: $(tr '\n' ' ' < "$scratch/install.err")"
  [ "$(state "$root")" = "$(cat "$scratch/root-before")" ] || problem "the root changed"
}
no_fresh_names_left() {
  [ -z "$(find "$root" -name '.*.*' -newer "$scratch/root-before")" ] ||
    problem "fresh names left: $(find "$root" -name '.*.*' -newer "$scratch/root-before" | tr '\n' ' ')"
}

# SETUP and EXPECT of each row.
setup_link_to_a_directory_at_a_files_name() { ln -s "$outside/elsewhere" "$root/bin/decrypt"; }
expect_link_to_a_directory_at_a_files_name() { succeeds; in_the_root bin/decrypt; }
setup_link_to_an_outside_file_at_a_files_name() { ln -s "$outside/secret" "$root/bin/decrypt"; }
expect_link_to_an_outside_file_at_a_files_name() { succeeds; in_the_root bin/decrypt; }
setup_partial_name_placed_beforehand() { ln -s "$outside/secret" "$root/bin/.decrypt.partial"; }
expect_partial_name_placed_beforehand() { succeeds; in_the_root bin/decrypt; }
setup_newline_in_a_link_target() { rm -rf "$root/lib"; ln -s "lib2
$outside" "$root/lib"; }
expect_newline_in_a_link_target() { succeeds; [ -f "$root/lib2
$outside/$(basename "$LOADER")" ] || [ -z "$LOADER" ] || [ ! -d "$scratch/stage/lib" ] ||
  problem "the loader is not where the link leads inside the root"; }
setup_newline_in_the_roots_path() {
  local odd="$scratch/root with a
newline"
  rm -rf "$odd"; mv "$root" "$odd"; ln -s "$odd" "$root"; }
expect_newline_in_the_roots_path() { succeeds; in_the_root bin/decrypt; }
setup_directory_swapped_for_a_link_after_the_check() {
  cat > "$scratch/swap" << SWAP
#!/bin/sh
[ "\$1" = planned ] || exit 0
mv "$root/bin" "$root/bin.moved" && ln -s "$outside" "$root/bin"
SWAP
  chmod 755 "$scratch/swap"
  export INSTALL_TO_ROOT_TEST_HOOK=$scratch/swap
}
expect_directory_swapped_for_a_link_after_the_check() {
  succeeds; [ -f "$root/bin.moved/decrypt" ] || problem "decrypt is not in the directory that was checked"; }
setup_link_in_a_stage() { a_stage; ln -s decrypt "$bundle/bin/decrypt-link"; }
expect_link_in_a_stage() { refused "bin/decrypt-link: a symbolic link"; }
setup_link_to_the_build_machine_in_a_stage() { a_stage; mkdir -p "$bundle/etc"; ln -s /etc/shadow "$bundle/etc/x"; }
expect_link_to_the_build_machine_in_a_stage() { refused "etc/x: a symbolic link"; }
setup_link_in_an_archive() { a_stage; ln -s /etc/shadow "$bundle/bin/x"; an_archive_of "$bundle"; }
expect_link_in_an_archive() { refused "bin/x: a symbolic link"; }
setup_fifo_in_a_stage() { a_stage; mkfifo "$bundle/bin/fifo"; }
expect_fifo_in_a_stage() { refused "bin/fifo: a FIFO"; }
setup_fifo_in_an_archive() { a_stage; mkfifo "$bundle/bin/fifo"; an_archive_of "$bundle"; }
expect_fifo_in_an_archive() { refused "bin/fifo: a FIFO"; }
setup_dot_dot_in_an_archive() {
  a_stage; mkdir -p "$scratch/escape/in"; echo x > "$scratch/escape/x"
  tar -czPf "$scratch/bundle.tar.gz" -C "$scratch/escape/in" ../x; bundle=$scratch/bundle.tar.gz; }
expect_dot_dot_in_an_archive() { refused "not a plain relative name"; }
setup_set_user_id_and_world_writable_modes() {
  a_stage; chmod 4755 "$bundle/bin/decrypt"; echo notes > "$bundle/bin/notes"; chmod 0666 "$bundle/bin/notes"; }
expect_set_user_id_and_world_writable_modes() {
  succeeds
  [ "$(stat -c %a "$root/bin/decrypt")" = 755 ] || problem "decrypt has mode $(stat -c %a "$root/bin/decrypt")"
  [ "$(stat -c %a "$root/bin/notes")" = 644 ] || problem "notes has mode $(stat -c %a "$root/bin/notes")"; }
setup_unreadable_directory_in_a_stage() { a_stage; mkdir "$bundle/hidden"; echo x > "$bundle/hidden/x"; chmod 000 "$bundle/hidden"; }
expect_unreadable_directory_in_a_stage() { refused "hidden: cannot be read"; chmod 755 "$bundle/hidden"; }
setup_names_beginning_with_a_dash() { a_stage; echo x > "$bundle/-x"; echo y > "$bundle/bin/--y"; }
expect_names_beginning_with_a_dash() { succeeds; [ -f "$root/-x" ] && [ -f "$root/bin/--y" ] || problem "the dashed names are not installed"; }
# bin must be made first, and nothing may be, directories included.
setup_file_in_the_way_of_a_directory() { rm -rf "$root/bin" "$root/sbin"; echo 'a file' > "$root/sbin"; }
expect_file_in_the_way_of_a_directory() { refused "in the way of a directory"; }
setup_directory_at_a_files_name() { mkdir "$root/bin/decrypt"; }
expect_directory_at_a_files_name() { refused "is a directory, where bin/decrypt goes"; }
setup_link_that_loops() { rm -rf "$root/sbin"; ln -s /sbin "$root/sbin"; }
expect_link_that_loops() { refused "too many links"; }
setup_dot_dot_link_at_the_top() { rm -rf "$root/lib"; ln -s ../usr/lib "$root/lib"; }
expect_dot_dot_link_at_the_top() {
  succeeds; [ ! -d "$scratch/stage/lib" ] || [ -f "$root/usr/lib/$(basename "$LOADER")" ] ||
    problem "the loader is not in usr/lib"; }
setup_absolute_link_below_the_top() { rm -rf "$root/usr/share"; ln -s /data/share "$root/usr/share"; }
expect_absolute_link_below_the_top() {
  succeeds; [ ! -d "$scratch/stage/usr/share" ] || [ -n "$(find "$root/data/share/doc" -type f)" ] ||
    problem "the licence is not in data/share inside the root"; }
# Root only: a full root (a 400 KiB file system), a read-only one, and a
# signal part-way.
setup_full_root() {
  mount -t tmpfs -o size=$(( $(du -sb "$scratch/stage" | cut -f1) / 2 )) full "$root" &&
    mkdir -p "$root"/{bin,sbin,lib,usr/share}; }
# What filled it is gone again: only what was replaced stays.
expect_full_root() {
  [ "$(stat -f -c %a "$root")" -gt 0 ] || problem "the root is left full"
  [ "$status" -ne 0 ] || problem "status 0"
  grep -q 'No space left on device' "$scratch/install.err" || problem "no ENOSPC line: $(tr '\n' ' ' < "$scratch/install.err")"
  grep -q 'already replaced\|nothing was replaced' "$scratch/install.err" || problem "no word of what was replaced"
  [ -z "$(find "$root" -name '.*.*')" ] || problem "fresh names left: $(find "$root" -name '.*.*' | tr '\n' ' ')"
  umount "$root"; }
setup_read_only_root() { mount --bind "$root" "$root" && mount -o remount,ro,bind "$root"; }
expect_read_only_root() { refused "Read-only file system"; umount "$root"; }
signal_row() {
  cat > "$scratch/signal" << SIGNAL
#!/bin/sh
[ "\$1 \$2" = "placed bin/decrypt" ] && kill -$1 \$PPID
exit 0
SIGNAL
  chmod 755 "$scratch/signal"
  export INSTALL_TO_ROOT_TEST_HOOK=$scratch/signal
}
setup_terminated_part_way() { signal_row TERM; }
setup_interrupted_part_way() { signal_row INT; }
setup_hung_up_part_way() { signal_row HUP; }
expect_signalled() {
  [ "$status" -eq "$1" ] || problem "status $status, expected $1"
  grep -q "already replaced: $root/bin/decrypt$" "$scratch/install.err" || problem "no word of bin/decrypt replaced"
  [ ! -e "$root/sbin/resetcheck" ] || problem "it went on after the signal"
  no_fresh_names_left; }
expect_terminated_part_way() { expect_signalled 143; }
expect_interrupted_part_way() { expect_signalled 130; }
expect_hung_up_part_way() { expect_signalled 129; }

# A damaged download: a byte flipped anywhere, the archive cut short, a NUL
# in a pax name. Each is refused before anything is written.
# flipped AT: the archive with its byte AT flipped, as $bundle.
flipped() {
  bundle=$scratch/flipped.tar.gz; cp "$archive" "$bundle"
  python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 0x10]))' \
    "$bundle" "$1"; }
setup_damaged_by_a_flipped_byte() { flipped $(( $(stat -c %s "$archive") / 2 )); }
expect_damaged_by_a_flipped_byte() {
  local size at
  refused "a damaged archive"
  size=$(stat -c %s "$archive")
  for at in $(seq 20 $(( size / 12 )) $(( size - 20 ))); do
    flipped "$at"
    status=0; install "$root" "$bundle" || status=$?
    refused "a damaged archive"
    [ -z "$problems" ] || { problem "(byte $at of $size)"; return; }
  done; }
setup_cut_in_half() { head -c $(( $(stat -c %s "$archive") / 2 )) "$archive" > "$scratch/half.tar.gz"; bundle=$scratch/half.tar.gz; }
expect_cut_in_half() { refused "a damaged archive"; }
setup_cut_after_a_member() {
  # The tar itself cut after its first member and compressed again, so
  # that no checksum of the compression can tell.
  gzip -dc "$archive" | python3 -c 'import sys, tarfile; d = sys.stdin.buffer.read(); t = tarfile.open(fileobj=__import__("io").BytesIO(d)); m = t.next(); sys.stdout.buffer.write(d[:m.offset_data + (m.size + 511) // 512 * 512])' |
    gzip > "$scratch/short.tar.gz"
  bundle=$scratch/short.tar.gz; }
expect_cut_after_a_member() { refused "a damaged archive"; }
# python_archive FILE NAME...: a .tar.gz of one-byte files with these names,
# each in a pax header of its own.
python_archive() {
  python3 - "$@" << 'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as archive:
    for name in sys.argv[2:]:
        member = tarfile.TarInfo("placeholder")
        member.size, member.mode, member.pax_headers = 1, 0o644, {"path": name.replace("NUL", "\0")}
        archive.addfile(member, io.BytesIO(b"x"))
PY
  bundle=$1; }
setup_nul_in_a_pax_name() { python_archive "$scratch/nul.tar.gz" bin/aNULb; }
expect_nul_in_a_pax_name() { refused "bin/a\\\\x00b: a NUL in its name"; no_traceback; }
setup_file_where_the_bundle_needs_a_directory() { python_archive "$scratch/conflict.tar.gz" opt opt/tool; }
expect_file_where_the_bundle_needs_a_directory() { refused "opt: a file, where another entry needs a directory"; }
setup_name_given_twice() { python_archive "$scratch/twice.tar.gz" bin/x bin/x; }
expect_name_given_twice() { refused "bin/x: given twice"; }
no_traceback() { ! grep -q Traceback "$scratch/install.err" || problem "a traceback: $(tr '\n' ' ' < "$scratch/install.err")"; }
# Every file of the archive is in the root.
all_in_the_root() { local name; for name in $(tar -tzf "$archive"); do in_the_root "$name"; done; }
# The messages cannot be written (the reader of both is gone): the install
# completes all the same.
setup_reader_gone() {
  installing_with() { python3 -c 'import os, sys
for fd in (1, 2):
    r, w = os.pipe(); os.close(r); os.dup2(w, fd)
os.execvp(sys.argv[1], sys.argv[1:])' "$@"; }; }
expect_reader_gone() { succeeds; all_in_the_root; }
# Many files, few descriptors: one is held a directory, not a file.
setup_four_hundred_files_under_ulimit_n_64() {
  a_stage; local d f
  for d in $(seq 10 29); do mkdir -p "$bundle/many/d$d"; for f in $(seq 10 29); do echo "$d $f" > "$bundle/many/d$d/f$f"; done; done
  installing_with() { (ulimit -n 64 && "$@"); }; }
expect_four_hundred_files_under_ulimit_n_64() {
  succeeds
  [ "$(find "$root/many" -type f | wc -l)" -eq 400 ] || problem "$(find "$root/many" -type f | wc -l) of the 400 files installed"
  in_the_root bin/decrypt; }
setup_name_of_250_bytes() { a_stage; echo long > "$bundle/bin/$(printf 'n%.0s' $(seq 250))"; }
expect_name_of_250_bytes() { succeeds; [ -f "$root/bin/$(printf 'n%.0s' $(seq 250))" ] || problem "the 250-byte name is not installed"; no_fresh_names_left; }
setup_newline_in_a_name() { a_stage; echo x > "$bundle/bin/two
lines"; }
expect_newline_in_a_name() {
  succeeds
  grep -qx "  new $root/bin/two\\\\nlines" "$scratch/install.out" || problem "the name is not printed escaped: $(tr '\n' '|' < "$scratch/install.out")"
  ! grep -qx 'lines' "$scratch/install.out" || problem "a name's newline printed as a line end"; }
# Paths through links, as the device resolves them.
setup_dot_dot_through_a_missing_directory() { rm -rf "$root/bin"; ln -s gone/../../escape "$root/bin"; }
expect_dot_dot_through_a_missing_directory() { refused "missing, and the path goes on through '..'"; }
setup_dot_dot_one_level_below_the_top() {
  rm -rf "$root/bin" "$root/usr/bin"; mkdir "$root/realbin"; ln -s ../realbin "$root/usr/bin"; ln -s usr/bin "$root/bin"; }
expect_dot_dot_one_level_below_the_top() {
  succeeds; cmp -s "$root/realbin/decrypt" "$scratch/unpacked/bin/decrypt" || problem "decrypt is not in realbin"; }
setup_chain_of_five_links() {
  rm -rf "$root/bin"; ln -s l1 "$root/bin"; ln -s l2 "$root/l1"; ln -s l3 "$root/l2"; ln -s l4 "$root/l3"; ln -s usr/bin "$root/l4"; }
expect_chain_of_five_links() {
  succeeds; cmp -s "$root/usr/bin/decrypt" "$scratch/unpacked/bin/decrypt" || problem "decrypt is not in usr/bin"; }
# The first file fails (the file size limit) in the two directories made
# for it: both go again.
setup_failure_in_a_directory_it_made() {
  a_stage; mkdir -p "$bundle/aaa/bbb"; head -c 300000 /dev/zero > "$bundle/aaa/bbb/big"
  installing_with() { (ulimit -f 200 && "$@"); }; }
expect_failure_in_a_directory_it_made() { refused "File too large"; no_traceback; }
# The root changes under it after the first file, where a directory is to
# be made: one line, the account, no fresh name left.
setup_failure_outside_the_write_step() {
  a_stage; mkdir "$bundle/opt"; echo tool > "$bundle/opt/tool"
  cat > "$scratch/in-the-way" << HOOK
#!/bin/sh
[ "\$1 \$2" = "placed bin/decrypt" ] && echo 'in the way' > "$root/opt"
exit 0
HOOK
  chmod 755 "$scratch/in-the-way"
  export INSTALL_TO_ROOT_TEST_HOOK=$scratch/in-the-way; }
expect_failure_outside_the_write_step() {
  [ "$status" -eq 1 ] || problem "status $status"
  grep -q "opt: Not a directory" "$scratch/install.err" || problem "no line for opt: $(tr '\n' ' ' < "$scratch/install.err")"
  account_is_true; no_traceback; no_fresh_names_left; }
# account_is_true: the files it says were replaced are exactly those of the
# bundle now in the root.
account_is_true() {
  local name said=() there=()
  for name in $(tar -tzf "$archive"); do
    cmp -s "$root/$name" "$scratch/unpacked/$name" 2> /dev/null && there+=("$root/$name")
  done
  if grep -q 'nothing was replaced' "$scratch/install.err"; then
    [ "${#there[@]}" -eq 0 ] || problem "said nothing was replaced, but ${there[*]} are"
    return
  fi
  IFS=, read -r -a said <<< "$(sed -n 's/^install-to-root.sh: already replaced: //p' "$scratch/install.err" | sed 's/, /,/g')"
  [ "${#said[@]}" -gt 0 ] || { problem "no account: $(tr '\n' ' ' < "$scratch/install.err")"; return; }
  [ "${said[*]}" = "${there[*]}" ] || problem "said '${said[*]}' were replaced, the root has '${there[*]}'"; }
# A signal, once or twice, at each step: planned, after the first file,
# after the last.
signal_at() {
  local step=$1 times=$2 last
  last=$(tar -tzf "$archive" | LC_ALL=C sort | tail -n 1)
  [ "$step" = last ] && step="placed $last"
  [ "$step" = first ] && step="placed $(tar -tzf "$archive" | LC_ALL=C sort | head -n 1)"
  cat > "$scratch/signal-at" << SIGNAL
#!/bin/sh
[ "\$*" = "$step" ] || exit 0
kill -TERM \$PPID
[ $times -eq 1 ] || kill -TERM \$PPID
exit 0
SIGNAL
  chmod 755 "$scratch/signal-at"
  export INSTALL_TO_ROOT_TEST_HOOK=$scratch/signal-at; }
stopped_with_a_true_account() {
  [ "$status" -eq 143 ] || problem "status $status, expected 143"
  account_is_true; no_traceback; no_fresh_names_left; }
for step in planned first last; do
  for times in once twice; do
    n=1; [ $times = twice ] && n=2
    eval "setup_term_${times}_at_$step() { signal_at $step $n; }"
    if [ $step = last ]; then
      eval "expect_term_${times}_at_$step() { succeeds; all_in_the_root; grep -q 'complete: .*(SIGTERM came after the last file)' \"\$scratch/install.out\" || problem \"no line saying it is complete: \$(cat \"\$scratch/install.out\")\"; }"
    else
      eval "expect_term_${times}_at_$step() { stopped_with_a_true_account; }"
    fi
  done
done
# The syncs, as strace records them: every file synced after its last write
# and before its rename, and its directory synced after the rename.
setup_syncs_in_order() {
  a_stage; echo 'a small file' > "$bundle/bin/small"
  installing_with() { strace -qq -f -y -e trace=write,fsync,rename,renameat,renameat2 -o "$scratch/syscalls" "$@"; }; }
expect_syncs_in_order() {
  succeeds
  python3 - "$scratch/syscalls" "$(find "$bundle" -type f | wc -l)" << 'PY' > "$scratch/sync-problems" || problem "$(cat "$scratch/sync-problems")"
import re, sys
calls = [line.split(None, 1)[1] for line in open(sys.argv[1]) if " " in line]
path = lambda s: re.match(r"\d+<(.*)>$", s.strip()).group(1)
renamed = 0
for i, call in enumerate(calls):
    m = re.match(r'renameat2?\((\d+<[^>]*>), "([^"]*)", (\d+<[^>]*>), "([^"]*)"', call)
    if not m:
        continue
    renamed += 1
    directory, fresh, name = path(m.group(1)), m.group(2), m.group(4)
    before = [c for c in calls[:i] if c.startswith(("write(", "fsync(")) and f"<{directory}/{fresh}>" in c]
    if not before or not before[-1].startswith("fsync("):
        print(f"{name}: not synced after its last write, before its rename")
    after = [c for c in calls[i + 1:] if c.startswith(("fsync(", "renameat"))]
    if not after or not after[0].startswith(f"fsync({m.group(1).split('<')[0]}<{directory}>"):
        print(f"{name}: its directory {directory} not synced after the rename")
if renamed != int(sys.argv[2]):
    print(f"{renamed} renames for {sys.argv[2]} files")
sys.exit(1 if renamed != int(sys.argv[2]) else 0)
PY
  [ ! -s "$scratch/sync-problems" ] || problem "$(tr '\n' ';' < "$scratch/sync-problems")"; }

rows=(link_to_a_directory_at_a_files_name link_to_an_outside_file_at_a_files_name
  partial_name_placed_beforehand newline_in_a_link_target newline_in_the_roots_path
  directory_swapped_for_a_link_after_the_check link_in_a_stage link_to_the_build_machine_in_a_stage
  link_in_an_archive fifo_in_a_stage fifo_in_an_archive dot_dot_in_an_archive
  set_user_id_and_world_writable_modes names_beginning_with_a_dash file_in_the_way_of_a_directory
  directory_at_a_files_name link_that_loops dot_dot_link_at_the_top absolute_link_below_the_top
  terminated_part_way interrupted_part_way hung_up_part_way
  damaged_by_a_flipped_byte cut_in_half cut_after_a_member nul_in_a_pax_name
  file_where_the_bundle_needs_a_directory name_given_twice reader_gone
  four_hundred_files_under_ulimit_n_64 name_of_250_bytes newline_in_a_name
  dot_dot_through_a_missing_directory dot_dot_one_level_below_the_top chain_of_five_links
  failure_in_a_directory_it_made failure_outside_the_write_step
  term_once_at_planned term_twice_at_planned term_once_at_first term_twice_at_first
  term_once_at_last term_twice_at_last)
command -v strace > /dev/null && rows+=(syncs_in_order)
# Root reads every directory; a user does not.
[ "$(id -u)" -ne 0 ] && rows+=(unreadable_directory_in_a_stage)
[ "$(id -u)" -eq 0 ] && rows+=(full_root read_only_root)
for row in "${rows[@]}"; do
  root=$scratch/hostile-$row
  rm -rf "$root"; make_root "$root" real
  bundle=$archive
  problems=
  installing_with() { "$@"; }
  state "$outside" > "$scratch/outside-before"
  "setup_$row"
  state "$root" > "$scratch/root-before"
  status=0
  install "$root" "$bundle" || status=$?
  unset INSTALL_TO_ROOT_TEST_HOOK
  "expect_$row"
  [ "$(state "$outside")" = "$(cat "$scratch/outside-before")" ] || problem "outside the root changed"
  if [ -z "$problems" ]; then echo "  ok   installer/$row"; else fail "installer/$row: ${problems#; }"; fi
done
# As a user, a directory of the stage that cannot be read.
if [ "$other_user" = yes ]; then
  root=$scratch/hostile-unreadable
  make_root "$root" real
  a_stage; mkdir "$bundle/hidden"; echo x > "$bundle/hidden/x"; chmod 000 "$bundle/hidden"
  chown -R 65534:65534 "$root" "$bundle"; chmod 755 "$scratch"
  state "$root" > "$scratch/root-before"
  status=0
  timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups "$installer" "$root" "$bundle" \
    > "$scratch/install.out" 2> "$scratch/install.err" || status=$?
  problems=
  refused "hidden: cannot be read"
  if [ -z "$problems" ]; then echo "  ok   installer/unreadable_directory_in_a_stage (as a user)"
  else fail "installer/unreadable_directory_in_a_stage: ${problems#; }"; fi
fi

# The release step in a directory whose name is a pattern, and with a tar
# that fails.
brackets="$scratch/package [x]"
cpack --config "$build/CPackConfig.cmake" -B "$brackets" > "$scratch/brackets.log" 2>&1 ||
  fail "the release step in '$brackets' failed: $(cat "$scratch/brackets.log")"
if [ -f "$brackets/$(basename "$archive")" ]; then
  [ "$(tar -tzf "$brackets/$(basename "$archive")" | sort)" = "$(tar -tzf "$archive" | sort)" ] ||
    fail "the release step in '$brackets' made an archive of other files"
else
  fail "the release step in '$brackets' made no archive"
fi
printf '#!/bin/sh\nexit 1\n' > "$scratch/failing-tools/tar"
chmod 755 "$scratch/failing-tools/tar"
rm -f "$scratch/failing-tools/gzip"
if PATH="$scratch/failing-tools:$PATH" cpack --config "$build/CPackConfig.cmake" \
  -B "$scratch/failing tar" > "$scratch/failing-tar.log" 2>&1; then
  fail "the release step went on with a tar that fails"
fi
left=$(find "$scratch/failing tar" -name '*.tar.gz' -size +0 | sed "s|$scratch/||")
[ -z "$left" ] || fail "a release step whose tar failed left an archive: $left"

# ---- the same source built again ----
if [ "$twice" -eq 1 ]; then
  source=$(cd "$here/../.." && pwd)
  again=$scratch/again
  mkdir -p "$again/src"
  (cd "$source" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$again/src" &&
    cp -r .git "$again/src/")
  toolchain=$TOOLCHAIN_FILE
  [ -z "$toolchain" ] || toolchain=-DCMAKE_TOOLCHAIN_FILE=$again/src/${toolchain#"$source"/}
  as_other=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$again"
    chmod 755 "$scratch"
    as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$again")
  fi
  sleep 1
  (umask 077 && cd "$again" && "${as_other[@]}" sh -c "
    cmake -S src -B build -G Ninja $toolchain -DCMAKE_BUILD_TYPE=$BUILD_TYPE \
      -DPACKAGE_BUILD_NAME=$PACKAGE_BUILD_NAME -DBUILD_TESTING=OFF > configure.log &&
    cmake --build build > build.log && cpack --config build/CPackConfig.cmake -B package > cpack.log") ||
    { cat "$again"/*.log; fail "the second build failed"; }
  second=$(ls "$again"/package/*.tar.gz)
  if cmp -s "$archive" "$second"; then
    echo "  built again elsewhere, later, under umask 077${as_other:+, as another user}: the same archive"
  else
    fail "a second build of the same source gives another archive"
  fi
  # A commit made since the build was configured dates the next archive.
  (cd "$again" && "${as_other[@]}" sh -c "
    cd src && GIT_COMMITTER_DATE=@1500000000 git -c user.name=check -c user.email=check@invalid \
      commit -q --allow-empty -m 'a later commit' &&
    cd .. && cpack --config build/CPackConfig.cmake -B package-later > cpack-later.log") ||
    { cat "$again"/cpack-later.log; fail "the release step after a new commit failed"; }
  later=$(entry_times "$again"/package-later/*.tar.gz)
  [ "$later" = "2017-07-14T02:40:00 " ] ||
    fail "after a new commit, with no new configure, the archive is dated $later, not the new commit's 2017-07-14T02:40:00"
fi

[ "$failures" -eq 0 ] && echo "bundle of $build: archive and stage agree"
exit $((failures > 0))
