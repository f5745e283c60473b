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
# usage: tests/check-bundle.sh [--twice] BUILD_DIR
set -euo pipefail
export LC_ALL=C
here=$(dirname "$(realpath "$0")")
. "$here/build-facts.sh"
. "$here/board/board.sh"
twice=0
if [ "${1:-}" = --twice ]; then twice=1; shift; fi
build_facts "${1:-}"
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

if [ -d "$scratch/stage/lib" ]; then
  [ -x "$scratch/stage$LOADER" ] || fail "decrypt asks for $LOADER, which the stage lacks"
  [ -n "$(find "$scratch/stage/usr/share/doc" -type f -size +0 2> /dev/null)" ] ||
    fail "the C library's licence is missing from usr/share/doc"
  # The programs alone, for a root file system that has the C library.
  cmake --install "$build" --prefix "$scratch/programs" --strip --component programs > /dev/null
  [ "$(cd "$scratch/programs" && find . -type f | sort | tr '\n' ' ')" = "./bin/decrypt ./sbin/resetcheck " ] ||
    fail "component programs holds more than the two programs"
else
  echo "  (no C library: decrypt needs the device's $LOADER)"
fi

# ---- the archive's entries ----
epoch=$(sed -n 's/^set(CPACK_RELEASE_SOURCE_DATE_EPOCH "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
tar -tvzf "$archive" --numeric-owner --full-time > "$scratch/entries"
grep -q '^d' "$scratch/entries" && fail "the archive has directory entries: $(grep '^d' "$scratch/entries")"
awk '$2 != "0/0"' "$scratch/entries" | grep -q . && fail "entries not owned 0:0: $(awk '$2 != "0/0"' "$scratch/entries")"
tar -tvzf "$archive" --utc --full-time | awk '{print $4 "T" $5}' | sort -u > "$scratch/times"
[ "$(cat "$scratch/times")" = "$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%S)" ] ||
  fail "entry times $(tr '\n' ' ' < "$scratch/times"), expected the last commit's ($epoch)"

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
  mkdir -p "$BOARD_CACHE/pkgs"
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
[ "$(id -u)" -eq 0 ] && installers+=(owner)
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
    (umask 077 && "${as[@]}" "$here/../scripts/install-to-root.sh" "$root" "$archive" > /dev/null) ||
      fail "install-to-root.sh onto a $layout root as $installer failed"
    check_unpacked "install-to-root.sh (as $installer, umask 077)" "$layout" "$root"
  done
done

# A link that loops (sbin -> /sbin is sbin itself inside the root) stops
# the install before any file is written, bin/decrypt's included.
root=$scratch/root-loop
make_root "$root" real
rm -rf "$root/sbin" && ln -s /sbin "$root/sbin"
state "$root" > "$scratch/before"
if "$here/../scripts/install-to-root.sh" "$root" "$archive" > /dev/null 2>&1; then
  fail "install-to-root.sh went on through a link that loops"
fi
state "$root" | grep '^f ' | comm -13 <(grep '^f ' "$scratch/before") - > "$scratch/written"
[ -s "$scratch/written" ] && fail "install-to-root.sh wrote before it stopped: $(tr '\n' ';' < "$scratch/written")"

# ---- the same source built again ----
if [ "$twice" -eq 1 ]; then
  source=$(cd "$here/.." && pwd)
  again=$scratch/again
  mkdir -p "$again/src"
  (cd "$source" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$again/src" &&
    cp -r .git "$again/src/")
  toolchain=$(cache_value CMAKE_TOOLCHAIN_FILE)
  [ -z "$toolchain" ] || toolchain=-DCMAKE_TOOLCHAIN_FILE=$again/src/${toolchain#"$source"/}
  as_other=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$again"
    chmod 755 "$scratch"
    as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$again")
  fi
  sleep 1
  (umask 077 && cd "$again" && "${as_other[@]}" sh -c "
    cmake -S src -B build -G Ninja $toolchain -DCMAKE_BUILD_TYPE=$(cache_value CMAKE_BUILD_TYPE) \
      -DPACKAGE_BUILD_NAME=$(cache_value PACKAGE_BUILD_NAME) -DBUILD_TESTING=OFF > configure.log &&
    cmake --build build > build.log && cpack --config build/CPackConfig.cmake -B package > cpack.log") ||
    { cat "$again"/*.log; fail "the second build failed"; }
  second=$(ls "$again"/package/*.tar.gz)
  if cmp -s "$archive" "$second"; then
    echo "  built again elsewhere, later, under umask 077${as_other:+, as another user}: the same archive"
  else
    fail "a second build of the same source gives another archive"
  fi
fi

[ "$failures" -eq 0 ] && echo "bundle of $build: archive and stage agree"
exit $((failures > 0))
