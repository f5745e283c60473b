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
#  - unpacked as root with the README's command, and with the device's own
#    BusyBox tar (busybox-static:armel under qemu-arm), onto a root with real
#    directories and onto one whose bin, sbin and lib link into usr, every
#    directory already there keeps its mode, owner and link, and every file
#    already there stays;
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
cpack --config "$build/CPackConfig.cmake" -B "$scratch/package" > "$scratch/cpack.log" ||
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
  [ -n "$(find "$scratch/stage/share/doc" -type f -size +0 2> /dev/null)" ] ||
    fail "the C library's licence is missing"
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

# ---- unpacked onto a device's root ----
# A root as a device may have it: directories with modes and owners of
# their own and files of their own, either real (bin, sbin, lib, usr/...)
# or with bin, sbin and lib links into usr (a merged /usr).
make_root() {
  local root=$1 layout=$2 dir
  mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib" "$root/usr/share"
  if [ "$layout" = merged ]; then
    ln -s usr/bin "$root/bin"; ln -s usr/sbin "$root/sbin"; ln -s usr/lib "$root/lib"
  else
    mkdir "$root/bin" "$root/sbin" "$root/lib"
  fi
  echo 'the shell' > "$root/bin/sh"
  echo 'the C library' > "$root/lib/libc.so.device"
  chmod 0751 "$root/usr/bin" "$root/bin"
  chmod 0775 "$root/usr/lib" "$root/lib"
  for dir in "$root" "$root"/usr "$root"/usr/*; do chown 0:0 "$dir"; done
  chown -h 12:34 "$root/bin" "$root/usr/bin"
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
for layout in real merged; do
  for tar_kind in gnu busybox; do
    [ "$(id -u)" -eq 0 ] || { echo "  (unpacking onto a root needs root: skipped)"; break 2; }
    root=$scratch/root-$layout-$tar_kind
    make_root "$root" "$layout"
    state "$root" > "$scratch/before"
    if [ "$tar_kind" = gnu ]; then
      # The README's command.
      tar -xzf "$archive" -C "$root" --no-same-owner
    else
      qemu-arm "$busybox" tar -xzf "$archive" -C "$root"
    fi
    state "$root" > "$scratch/after"
    # What was there is there still, unchanged; only the archive's files
    # (and the directories they need, where missing) are new.
    comm -23 "$scratch/before" "$scratch/after" > "$scratch/lost"
    [ -s "$scratch/lost" ] && fail "$tar_kind tar onto a $layout root changed: $(tr '\n' ';' < "$scratch/lost")"
    while read -r name; do
      [[ $name == */ ]] && continue
      [ -f "$root/$name" ] || fail "$tar_kind tar onto a $layout root: $name missing"
    done < <(tar -tzf "$archive")
    awk '$1 == "d" && $2 != "755" {print $4}' "$scratch/after" | while read -r new; do
      grep -q " $new -> " "$scratch/before" || fail "$tar_kind tar onto a $layout root made $new with mode $(stat -c %a "$root/$new")"
    done
  done
done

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
