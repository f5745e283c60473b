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
#  - installed with the README's command (bundle/install-to-root.sh) under
#    umask 077 onto those roots and onto one whose links are absolute
#    (bin -> /usr/bin, as on the device; here /usr stands for a scratch
#    directory, so that a fault cannot reach this machine's /usr): the same,
#    every file lands inside the root with the archive's mode, nothing is
#    written where the links point on this machine, and every directory it
#    makes is 0755; as root, also as a user who owns the root;
#  - the installer reads the real files as readelf does: each program's and
#    C library's symbols, and what the root's own programs load wherever
#    they are (loads-as-readelf.py);
#  - the release step takes a package directory whose name holds a blank and
#    a quote, and when it fails leaves no archive under the release name;
#  - with --twice, a second build of the same source in another directory,
#    later, under umask 077 (and, as root, by another user) gives the same
#    archive, byte for byte.
# The installer's own rows, against roots and bundles they make themselves,
# are the host suite's (test_*.py beside this script).
# usage: bundle/tests/check-bundle.sh [--twice] BUILD_DIR
set -euo pipefail
export LC_ALL=C
here=$(dirname "$(realpath "$0")")
. "$here/../../tests/target/facts.sh"
. "$here/../../scripts/cache.sh"
. "$here/../../tests/support/tap.sh"
twice=0
if [ "${1:-}" = --twice ]; then twice=1; shift; fi
[ $# -eq 1 ] || { echo "usage: bundle/tests/check-bundle.sh [--twice] BUILD_DIR" >&2; exit 2; }
build_facts "$1"
build=$BUILD
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/stage" --strip > /dev/null
# Names go to the release step's tools as arguments, never through a shell.
package="$scratch/package it's"
cpack --config "$build/CPackConfig.cmake" -B "$package" > "$scratch/cpack.log" ||
  { cat "$scratch/cpack.log"; exit 1; }
archive=$(sed -n 's/.*package: \(.*\.tar\.gz\) generated.*/\1/p' "$scratch/cpack.log" | grep -v -- '-programs\.tar\.gz$')
programs_archive=${archive%.tar.gz}-programs.tar.gz
[ -f "$archive" ] || { echo "Bail out! no archive in: $(cat "$scratch/cpack.log")"; exit 1; }
echo "# archive: $archive"
mkdir "$scratch/unpacked"
tar -xzf "$archive" -C "$scratch/unpacked"

# device_c_library DIR: for a bundle that brings no C library (glibc's),
# the device's own into DIR, the root's library directory, so that the
# installer finds the programs can start there.
device_c_library() {
  [ -d "$scratch/stage/lib" ] || cp -L "$RUNTIME_ROOT$LOADER" "$RUNTIME_ROOT/lib/$LIBC_SONAME" "$1/"
}
# state ROOT: every entry's type, mode, owner and link target, and each
# file's checksum.
state() {
  (cd "$1" && find . -printf '%y %m %U:%G %p -> %l\n' && find . -type f -exec sha256sum {} +) | sort
}
# listing DIR: every file with its mode and checksum, relative to DIR.
listing() { (cd "$1" && find . -type f -printf '%m ' -exec sha256sum {} \; | sort -k3); }
listing "$scratch/stage" > "$scratch/stage.list"
listing "$scratch/unpacked" > "$scratch/archive.list"
diff -u "$scratch/stage.list" "$scratch/archive.list" > "$scratch/diff" ||
  problem "archive and stage differ: $(cat "$scratch/diff")"
verdict "the archive holds the stage's files, modes and bytes"
# Beside it, the programs alone: the programs component's stage, as a
# root with a C library of its own takes it.
cmake --install "$build" --prefix "$scratch/programs-stage" --strip --component programs > /dev/null
mkdir "$scratch/programs-unpacked"
if [ -f "$programs_archive" ]; then
  tar -xzf "$programs_archive" -C "$scratch/programs-unpacked"
  listing "$scratch/programs-stage" > "$scratch/programs-stage.list"
  listing "$scratch/programs-unpacked" > "$scratch/programs-archive.list"
  diff -u "$scratch/programs-stage.list" "$scratch/programs-archive.list" > "$scratch/diff" ||
    problem "the programs' archive and their stage differ: $(cat "$scratch/diff")"
  [ -z "$(find "$scratch/programs-unpacked" -path '*/lib/*')" ] || problem "it holds a C library"
else
  problem "no archive of the programs alone ($programs_archive)"
fi
verdict "the programs' archive holds the programs component's files, and no C library"
sed 's/^\([0-9]*\) [0-9a-f]*  \.\//# \1 /' "$scratch/stage.list"

# Every bundle carries the licence of the C library its binaries hold (the
# static resetcheck holds one in every build), under usr/share/doc.
[ -n "$(find "$scratch/stage/usr/share/doc" -type f -size +0 2> /dev/null)" ] ||
  problem "the C library's licence is missing from usr/share/doc"
verdict "the C library's licence in usr/share/doc"
if [ -d "$scratch/stage/lib" ]; then
  [ -x "$scratch/stage$LOADER" ] || problem "decrypt asks for $LOADER, which the stage lacks"
  # The programs alone, for a root file system that has the C library.
  cmake --install "$build" --prefix "$scratch/programs" --strip --component programs > /dev/null
  expected_programs=$( (cd "$scratch/stage" && find ./usr/share/doc -type f ! -path '*/resetbutton/*'
    printf '%s\n' ./bin/decrypt ./sbin/resetcheck ./usr/share/doc/resetbutton/programs.manifest \
      ./usr/share/resetbutton/startup.sh) |
    sort | tr '\n' ' ')
  [ "$(cd "$scratch/programs" && find . -type f | sort | tr '\n' ' ')" = "$expected_programs" ] ||
    problem "component programs holds other than $expected_programs: $(cd "$scratch/programs" && find . -type f | sort | tr '\n' ' ')"
  verdict "the stage brings decrypt's loader; the component programs is the two programs alone, with their C library's licence"
else
  verdict "the stage brings no C library" "decrypt needs the device's $LOADER"
fi
# The installer judges whether a program can start by what it imports, so
# its reading of the real files must be readelf's: the stage's programs
# and C library (or the C library the programs alone are run on).
elf_files=("$scratch/stage/bin/decrypt" "$scratch/stage/sbin/resetcheck")
while IFS= read -r file; do elf_files+=("$file"); done < <(find "$scratch/stage/lib" -type f 2> /dev/null)
[ -d "$scratch/stage/lib" ] || elf_files+=("$RUNTIME_ROOT$LOADER" "$RUNTIME_ROOT/lib/$LIBC_SONAME")
[ -z "$DEVICE_LIBC_ROOT" ] || elf_files+=("$DEVICE_LIBC_ROOT$LOADER" "$DEVICE_LIBC_ROOT/lib/$LIBC_SONAME")
"$here/elf-as-readelf.py" "$READELF" "${elf_files[@]}" > "$scratch/elf.log" 2>&1 ||
  problem "$(grep -v 'as readelf reads it' "$scratch/elf.log" | tr '\n' ' ')"
sed 's/^/# /' "$scratch/elf.log"
verdict "the installer reads the programs' and C library's symbols as readelf does"
# What an upgrade keeps for the root's own programs must be what they load:
# the bundle's decrypt wherever devices keep programs (usr/libexec, opt,
# behind a link, asking for its loader by a link's name), the device's own
# C library behind its links, and a program that loads the C library only
# through a library of the root's (tests/target/root_programs/), against
# readelf; and each of those programs starts on its root.
if [ -d "$scratch/stage/lib" ]; then
  loads=(--emulator "$EMULATOR" --root-library "$build/tests/target/libroot_library.so.1"
         "$build/tests/target/root_program")
  [ -z "${DEVICE_LIBC_ROOT:-}" ] || loads+=(--device-lib "$DEVICE_LIBC_ROOT/lib")
  "$here/loads-as-readelf.py" "$READELF" "$scratch/stage" "${loads[@]}" \
    > "$scratch/loads.log" 2>&1 || problem "$(grep -v 'as readelf reads it' "$scratch/loads.log" | tr '\n' ' ')"
  sed 's/^/# /' "$scratch/loads.log"
  verdict "the installer finds what the root's own programs load, wherever they are, as readelf does"
fi

# An integrator's install (Buildroot, Yocto, a distribution's packaging):
# the prefix /usr on the device's root given as DESTDIR. The programs go to
# the prefix, documentation to its share/doc, the C library to /lib where
# decrypt names it, and decrypt starts from that root.
droot=$scratch/destdir-root
DESTDIR=$droot cmake --install "$build" --prefix /usr --strip > "$scratch/destdir.log" 2>&1 ||
  problem "DESTDIR=ROOT cmake --install --prefix /usr failed: $(tr '\n' ' ' < "$scratch/destdir.log")"
expected_files="./usr/bin/decrypt ./sbin/resetcheck ./usr/share/resetbutton/startup.sh"
[ -d "$scratch/stage/lib" ] && expected_files="$expected_files $(cd "$scratch/stage" && find ./lib -type f | sort | tr '\n' ' ')"
for file in $expected_files; do
  [ -f "$droot/$file" ] || problem "DESTDIR install with the prefix /usr: no $file"
done
[ -n "$(find "$droot/usr/share/doc" -type f -size +0 2> /dev/null)" ] ||
  problem "DESTDIR install with the prefix /usr: no licence in usr/share/doc"
[ -z "$(find "$droot" -path "$droot/usr/usr" -o -path "$droot/usr/lib" -o -path "$droot/usr/sbin" | head -n 1)" ] ||
  problem "DESTDIR install with the prefix /usr: $(find "$droot" -path "$droot/usr/usr" -o -path "$droot/usr/lib" -o -path "$droot/usr/sbin")"
# The install's lines are the installer's account of the root: none names
# the stage in the build tree, which is gone once it ends.
! grep -n 'install-stage\.' "$scratch/destdir.log" > "$scratch/diff" ||
  problem "the install's lines name its stage: $(cat "$scratch/diff")"
# install_manifest.txt, which packaging reads for the file list, names
# each file once by its path on the device, DESTDIR not in front (as
# CMake's own rules name them).
(cd "$droot" && find . -type f | sed 's|^\.||' | sort) > "$scratch/destdir-files"
sort "$build/install_manifest.txt" > "$scratch/destdir-listed"
diff -u "$scratch/destdir-files" "$scratch/destdir-listed" > "$scratch/diff" ||
  problem "install_manifest.txt is not the device's paths of the files installed, each once: $(cat "$scratch/diff")"
if [ -d "$scratch/stage/lib" ]; then
  printf 'D3stD1rK' > "$scratch/destdir-key"
  echo 'from the integrator' > "$droot/in"
  DECRYPT_KEY_FILE=$scratch/destdir-key timeout 60 "$EMULATOR" -cpu arm926 -L "$droot" \
    "$droot/usr/bin/decrypt" "$droot/in" "$droot/out" > "$scratch/destdir-run.log" 2>&1 ||
    problem "decrypt does not start from the DESTDIR root: $(tr '\n' ' ' < "$scratch/destdir-run.log")"
fi
verdict "an integrator's install: DESTDIR and the prefix /usr"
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
    # Libraries the programs can start on, whose bytes are not the bundle's.
    for library in "$scratch"/stage/lib/*; do
      cp "$library" "$own/lib/" && printf 'the device build' >> "$own/lib/$(basename "$library")"
    done
  fi
  state "$own" > "$scratch/own-before"
  if DESTDIR=$own cmake --install "$build" --prefix /usr --strip > "$scratch/own.log" 2>&1; then
    problem "DESTDIR install onto a root with its own C library went on"
  fi
  tr -s ' \n' '  ' < "$scratch/own.log" | grep -qF "the root's own C library" ||
    problem "no line for the root's own C library: $(tr '\n' ' ' < "$scratch/own.log")"
  [ "$(state "$own")" = "$(cat "$scratch/own-before")" ] || problem "the refused DESTDIR install changed the root"
  DESTDIR=$own cmake --install "$build" --prefix /usr --strip --component programs > /dev/null ||
    problem "the programs alone did not install onto a root with its own C library"
  if [ -n "${DEVICE_LIBC_ROOT:-}" ]; then
    printf 'Own1L1bc' > "$scratch/own-key"; echo 'on the device' > "$own/in"
    DECRYPT_KEY_FILE=$scratch/own-key timeout 60 "$EMULATOR" -cpu arm926 -L "$own" \
      "$own/usr/bin/decrypt" "$own/in" "$own/out" > "$scratch/own-run.log" 2>&1 ||
      problem "decrypt does not start on the device's own C library: $(tr '\n' ' ' < "$scratch/own-run.log")"
  fi
  verdict "DESTDIR onto a root with its own C library: refused, the root unchanged; the programs alone go in"
fi
# Programs that cannot start on the root are refused before any write:
# here the programs alone onto a root whose /lib holds no loader of theirs.
if [ -d "$scratch/stage/lib" ]; then
  foreign=$scratch/foreign-root
  mkdir -p "$foreign/lib"
  echo "another C library" > "$foreign/lib/libc.so.7"
  if DESTDIR=$foreign cmake --install "$build" --prefix /usr --strip --component programs \
    > "$scratch/foreign.log" 2>&1; then
    problem "the programs went onto a root without their loader"
  fi
  grep -qF "bin/decrypt cannot start on this root: no $LOADER (its loader)" "$scratch/foreign.log" ||
    problem "no line for the missing loader: $(tr '\n' ' ' < "$scratch/foreign.log")"
  [ "$(find "$foreign" -type f | wc -l)" -eq 1 ] || problem "the refused install wrote: $(find "$foreign" -type f)"
  verdict "the programs alone onto a root without their loader: refused, nothing written"
fi

# The root's own C library in other forms: a link that leads nowhere at
# the loader's name is the root's all the same (refused, unchanged), and
# RESETBUTTON_REPLACE_C_LIBRARY=1 replaces a library of the root's.
if [ -d "$scratch/stage/lib" ]; then
  dangling=$scratch/dangling-root
  mkdir -p "$dangling/lib"
  ln -s libc-of-the-device.so "$dangling$LOADER"
  before=$(cd "$dangling" && find . -printf '%y %p -> %l\n' | sort)
  if DESTDIR=$dangling cmake --install "$build" --prefix /usr > "$scratch/dangling.log" 2>&1; then
    problem "went on over a link at the loader's name"
  fi
  grep -qF "the root's own C library" "$scratch/dangling.log" ||
    problem "no line for the root's own C library: $(tr '\n' ' ' < "$scratch/dangling.log")"
  [ "$(cd "$dangling" && find . -printf '%y %p -> %l\n' | sort)" = "$before" ] ||
    problem "the refused install changed the root"
  verdict "DESTDIR onto a root whose loader's name is a link that leads nowhere: refused, unchanged"
  forced=$scratch/forced-root
  mkdir -p "$forced/lib"
  for library in "$scratch"/stage/lib/*; do echo "the device's own" > "$forced/lib/$(basename "$library")"; done
  RESETBUTTON_REPLACE_C_LIBRARY=1 DESTDIR=$forced cmake --install "$build" --prefix /usr --strip \
    > "$scratch/forced.log" 2>&1 || problem "RESETBUTTON_REPLACE_C_LIBRARY=1 did not install: $(tr '\n' ' ' < "$scratch/forced.log")"
  for library in "$scratch"/stage/lib/*; do
    cmp -s "$library" "$forced/lib/$(basename "$library")" || problem "lib/$(basename "$library") not replaced"
  done
  verdict "RESETBUTTON_REPLACE_C_LIBRARY=1 replaces the root's own C library"
fi

# The manifest: what the bundle is (the version, the build, this source's
# own commit and whether the tree had changes, the date the archive
# carries, the C library, the build type, the project's own flags), then a
# line for every other file of the stage, sorted by path, with its SHA-256
# and its role (library for the C library's files under lib, file for the
# rest).
manifest=$scratch/stage/usr/share/doc/resetbutton/bundle.manifest
expected_manifest=$scratch/expected.manifest
source_tree=$(cd "$here/../.." && pwd)
dirty=
[ -z "$(git -C "$source_tree" status --porcelain)" ] || dirty=-dirty
c_library=$(sed -n 's/^c-library //p' "$manifest")
[[ $c_library =~ ^$LIBC\ [0-9][0-9.a-z+~-]*\ (threads|no-threads)$ ]] ||
  problem "the manifest's C library is '$c_library', not $LIBC with its version and threads"
{
  echo "resetbutton $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt") $PACKAGE_BUILD_NAME commit $(git -C "$source_tree" rev-parse HEAD)$dirty"
  echo "date ${SOURCE_DATE_EPOCH-$(git -C "$source_tree" log -1 --format=%ct)}"
  echo "c-library $c_library"
  echo "build-type $BUILD_TYPE"
  echo "flags own"
  (cd "$scratch/stage" && find . -type f ! -path ./usr/share/doc/resetbutton/bundle.manifest -printf '%P\n' |
    LC_ALL=C sort | while read -r file; do
      role=file
      case $file in lib/*) role=library ;; esac
      printf '%s  %s  %s\n' "$(sha256sum < "$file" | cut -d' ' -f1)" "$role" "$file"
    done)
} > "$expected_manifest"
diff -u "$expected_manifest" "$manifest" > "$scratch/manifest.diff" ||
  problem "the manifest is not the stage's: $(tr '\n' ' ' < "$scratch/manifest.diff")"
verdict "the manifest: what the bundle is, then every file's SHA-256 and role, by path" "$c_library"
# Its commit is this source's own repository's, never that of a
# repository around it: a source without its own (exported, inside
# another project's checkout) says unknown.
mkdir -p "$scratch/enclosing/exported"
git -C "$scratch/enclosing" init -q
git -C "$scratch/enclosing" -c user.name=x -c user.email=x@x commit -q --allow-empty -m enclosing
# manifest_of "ENV_ARGS" SOURCE [DEFINE...]: the manifest of a one-file
# stage (made afresh) of SOURCE, written by manifest.cmake as the install's
# last rule runs it, in the environment env(1) makes of ENV_ARGS; its
# status, and its lines in $scratch/manifest.log.
manifest_of() {
  local setting source=$2
  read -r -a setting <<< "$1"; shift 2
  rm -rf "$scratch/manifest-stage"; mkdir -p "$scratch/manifest-stage/bin"
  echo decrypt > "$scratch/manifest-stage/bin/decrypt"
  env "${setting[@]}" cmake -Dresetbutton_version=1 -Dresetbutton_build=b -Dresetbutton_source="$source" \
    -Dresetbutton_stage="$scratch/manifest-stage" "$@" \
    -DCMAKE_INSTALL_MANIFEST_FILES="$scratch/manifest-stage/bin/decrypt" \
    -P "$here/../manifest.cmake" > "$scratch/manifest.log" 2>&1
}
for source in "$scratch/enclosing/exported" "$scratch/manifest-stage"; do
  manifest_of "-u SOURCE_DATE_EPOCH" "$source" -Dresetbutton_given_date=1000000000 ||
    problem "the manifest was not written: $(tr '\n' ' ' < "$scratch/manifest.log")"
  first=$(head -n 1 "$scratch/manifest-stage/usr/share/doc/resetbutton/bundle.manifest")
  [ "$first" = "resetbutton 1 b commit unknown" ] || problem "from $source: $first"
done
verdict "the manifest's commit: unknown for a source inside another repository, or without one"
# One with no date to give (no repository of its own, no RESETBUTTON_DATE,
# no SOURCE_DATE_EPOCH), or a malformed SOURCE_DATE_EPOCH, stops the install
# with the release step's own line, and takes its stage with it: no bundle
# dated by whenever it was installed.
for row in "-u SOURCE_DATE_EPOCH|set SOURCE_DATE_EPOCH, or configure with -DRESETBUTTON_DATE=" \
           "SOURCE_DATE_EPOCH=soon|SOURCE_DATE_EPOCH 'soon' is not a non-negative integer" \
           "SOURCE_DATE_EPOCH=8589934592|SOURCE_DATE_EPOCH '8589934592' is out of range"; do
  setting=${row%%|*} line=${row#*|}
  if manifest_of "$setting" "$scratch/enclosing/exported"; then
    problem "an install with $setting went on: $(tr '\n' ' ' < "$scratch/manifest.log")"
  fi
  tr -s ' \n' '  ' < "$scratch/manifest.log" | grep -qF "$line" ||
    problem "no line '$line' for an install with $setting in: $(tr '\n' ' ' < "$scratch/manifest.log")"
  [ ! -e "$scratch/manifest-stage" ] || problem "an install with $setting left its stage"
done
verdict "an install with no date to give, or a malformed one, refused with the release step's line, its stage removed"
# An exported source given its commit and date (RESETBUTTON_COMMIT,
# RESETBUTTON_DATE): the manifest names and dates it.
manifest_of "-u SOURCE_DATE_EPOCH" "$scratch/enclosing/exported" \
  -Dresetbutton_given_commit=0123456789abcdef -Dresetbutton_given_date=1000000000 ||
  problem "the manifest was not written: $(tr '\n' ' ' < "$scratch/manifest.log")"
head -n 2 "$scratch/manifest-stage/usr/share/doc/resetbutton/bundle.manifest" > "$scratch/given"
printf 'resetbutton 1 b commit 0123456789abcdef\ndate 1000000000\n' | cmp -s - "$scratch/given" ||
  problem "an exported source given its commit and date: $(tr '\n' ' ' < "$scratch/given")"
rm -rf "$scratch/manifest-stage"
verdict "the manifest of an exported source given its commit and date names and dates it"

# ---- every install route stays inside the device's root ----
# Each row is one `cmake --install`, run in a private mount namespace whose
# /usr (and whichever of /bin, /sbin and /lib is not a link into it) is an
# overlay, from an empty working directory: a write into this machine's
# directories lands in the overlay, where the row sees it, and never on
# this machine. Every row also wants nothing left beside the row's root (a
# root whose usr leads out of it), in the working directory or as a stage
# in the build tree.
routes=$scratch/routes
mkdir -p "$routes"
ln -s / "$routes/link-to-root"
ln -s /usr "$routes/link-to-usr"
# in_overlay OVERLAYS COMMAND...: COMMAND in that namespace, the overlays'
# upper directories made under OVERLAYS.
in_overlay() {
  local overlays=$1 mounts="" directory number=0; shift
  for directory in /usr /bin /sbin /lib; do
    [ "$directory" = /usr ] || [ ! -L "$directory" ] || continue
    number=$((number + 1))
    mkdir -p "$overlays/upper$number" "$overlays/work$number"
    mounts="$mounts mount -t overlay overlay -o lowerdir=$directory,upperdir=$overlays/upper$number,workdir=$overlays/work$number $directory &&"
  done
  unshare -m --propagation private sh -c "$mounts"' exec "$@"' - "$@"
}
# where_in_root LAYOUT NAME: where a bundle's NAME is inside a root of that
# layout, its links resolved as the device resolves them: real
# directories; bin, sbin and lib links into usr (merged, merged-absolute);
# links to $hostusr, outside the root (absolute); usr a link to usrpart.
where_in_root() {
  case $1 in
    merged | merged-absolute) sed -E 's#^(bin|sbin|lib)/#usr/\1/#' <<< "$2" ;;
    absolute) sed -E "s#^(bin|sbin|lib)/#${hostusr#/}/\\1/#" <<< "$2" ;;
    usr-leads-out) sed -E 's#^usr/#usrpart/#' <<< "$2" ;;
    *) echo "$2" ;;
  esac
}
# device_path LAYOUT PREFIX FILE: where a stage FILE goes on a root of that
# layout, installed with DESTDIR and PREFIX (decrypt in PREFIX/bin).
device_path() {
  local file=$2/$3
  [ "$3" = bin/decrypt ] || file=$3
  while [ "${file#/}" != "$file" ]; do file=${file#/}; done
  where_in_root "$1" "$file"
}
# route NAME DESTDIR PREFIX EXPECT [CMAKE_OPTION...]: the row. DESTDIR and
# PREFIX are taken as they are, "-" for none, with @ for the row's own
# directory. EXPECT is "refused LINE", or "into LAYOUT": a fresh root there
# of that layout (plain, merged-absolute: bin, sbin and lib absolute links
# into /usr, usr-leads-out: usr -> ../usrpart), which must then hold every
# file of the stage where the device looks for it.
# A stage an earlier install left (one killed before it could clean up) is
# named as that, once, and is not taken for a row's.
stages() { find "$build" -maxdepth 1 -name 'install-stage.*' | sort; }
earlier_stages=$(stages)
[ -z "$earlier_stages" ] ||
  echo "# left in the build tree by an earlier install, not by this check: $(tr '\n' ' ' <<< "$earlier_stages")"
route_number=0
route() {
  local name=$1 destdir=$2 prefix=$3 expect=$4; shift 4
  local row=$routes/row$((route_number += 1)) status=0 env=() args=() layout root file left
  mkdir -p "$row/cwd"
  destdir=${destdir//@/$row} prefix=${prefix//@/$row}
  [ "$destdir" = - ] || env=("DESTDIR=$destdir")
  [ "$prefix" = - ] || args=(--prefix "$prefix")
  if [ "${expect%% *}" = into ]; then
    layout=${expect#into } root=$destdir
    mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib"
    case $layout in
      merged-absolute) ln -s /usr/bin "$root/bin"; ln -s /usr/sbin "$root/sbin"; ln -s /usr/lib "$root/lib"
        device_c_library "$root/usr/lib" ;;
      usr-leads-out) rm -r "$root/usr"; ln -s ../usrpart "$root/usr" ;;
    esac
  fi
  (cd "$row/cwd" && in_overlay "$row/overlay" env "${env[@]}" cmake --install "$build" \
    "${args[@]}" --strip "$@") > "$row/log" 2>&1 || status=$?
  written=$(cd "$row/overlay" && find . -path './upper*/*' | tr '\n' ' ')
  [ -z "$written" ] && rm -rf "$row/overlay" || problem "written on this machine: $written"
  [ -z "$(ls -A "$row/cwd")" ] || problem "written in the working directory: $(ls -A "$row/cwd" | tr '\n' ' ')"
  beside=$(cd "$row" && ls -A | { grep -vxF -e cwd -e log -e "$(basename "${root:-none}")" || true; } | tr '\n' ' ')
  [ -z "$beside" ] || problem "written beside the root: $beside"
  left=$(comm -13 <(echo "$earlier_stages") <(stages) | tr '\n' ' ')
  [ -z "${left// /}" ] || problem "a stage left in the build tree: $left"
  case $expect in
    refused\ *)
      [ "$status" -ne 0 ] || problem "went on, status 0"
      tr -s ' \n' '  ' < "$row/log" | grep -qF "${expect#refused }" ||
        problem "no line '${expect#refused }' in: $(tr '\n' ' ' < "$row/log")" ;;
    into\ *)
      [ "$status" -eq 0 ] || problem "status $status: $(tr '\n' ' ' < "$row/log")"
      while read -r file; do
        file=$(device_path "$layout" "${prefix#-}" "$file")
        [ -f "$root/$file" ] && [ ! -L "$root/$file" ] || problem "no $file"
      done < <(cd "$scratch/stage" && find . -type f -printf '%P\n')
      [ "$layout" != usr-leads-out ] || [ -z "$(find "$root/usr/" -mindepth 1 2> /dev/null)" ] ||
        problem "through the root's usr link out of the root" ;;
  esac
  verdict "an install with $name: ${expect%% *}"
}
if [ "$(id -u)" -eq 0 ]; then
  route "the prefix /" - / "refused is this machine's own /,"
  route "CMake's default prefix" - - "refused is this machine's own /usr/local,"
  route "the prefix //usr" - //usr "refused is this machine's own /usr,"
  route "the prefix /usr/./local/" - /usr/./local/ "refused is this machine's own /usr/local,"
  route "the prefix /proc/self/root/usr" - /proc/self/root/usr "refused is this machine's own /usr,"
  route "the prefix a link to /usr" - "$routes/link-to-usr" "refused is this machine's own /usr,"
  route "the programs alone and the prefix //usr" - //usr "refused is this machine's own /usr," \
    --component programs
  route "DESTDIR /" / /usr "refused is this machine's own /,"
  route "DESTDIR //" // /usr "refused is this machine's own /,"
  route "DESTDIR a link to /" "$routes/link-to-root" /usr "refused is this machine's own /,"
  route "DESTDIR /proc/self/root" /proc/self/root /usr "refused is this machine's own /,"
  route "DESTDIR and a relative prefix" @/root usr "refused is not a path on the device's root"
  route "DESTDIR and a prefix through .." @/root /usr/../opt "refused goes through '..'"
  route "a DESTDIR not there whose path goes through .." @/nothere/../root /usr \
    "refused missing, and its path goes through '..'"
  route "DESTDIR and the prefix /usr" @/root /usr "into plain"
  route "DESTDIR and the prefix /" @/root / "into plain"
  route "DESTDIR and the prefix //usr/" @/root //usr/ "into plain"
  route "DESTDIR a merged root whose links are absolute" @/root /usr "into merged-absolute"
  route "DESTDIR a root whose usr leads out of it" @/root /usr "into usr-leads-out"
  route "DESTDIR named with brackets, a blank and a newline" "@/root [1]
x" /usr "into plain"
else
  verdict "every install route stays inside the device's root" "SKIP needs root, for a private mount namespace"
fi
# An upgrade onto a root named with brackets, a blank and a newline, whose
# C library an earlier bundle of this project installed (other bytes, its
# checksum in the root's manifest): the library is this project's, and
# replaced.
if [ -d "$scratch/stage/lib" ]; then
  upgrade="$scratch/upgrade [1]
x"
  DESTDIR=$upgrade cmake --install "$build" --prefix /usr --strip > "$scratch/upgrade.log" 2>&1 ||
    problem "the first install failed: $(tr '\n' ' ' < "$scratch/upgrade.log")"
  manifest=$upgrade/usr/share/doc/resetbutton/bundle.manifest
  for library in "$upgrade"/lib/*; do
    sum=$(sha256sum < "$library" | cut -d' ' -f1)
    echo "an earlier build of it" > "$library"
    sed -i "s/^$sum  library/$(sha256sum < "$library" | cut -d' ' -f1)  library/" "$manifest"
  done
  DESTDIR=$upgrade cmake --install "$build" --prefix /usr --strip > "$scratch/upgrade.log" 2>&1 ||
    problem "the upgrade was refused: $(tr '\n' ' ' < "$scratch/upgrade.log")"
  (cd "$scratch/stage" && find lib -type f) | while read -r file; do
    cmp -s "$scratch/stage/$file" "$upgrade/$file" || echo "$file not replaced"
  done > "$scratch/upgrade.left"
  [ ! -s "$scratch/upgrade.left" ] || problem "$(tr '\n' ' ' < "$scratch/upgrade.left")"
  verdict "an upgrade over this project's own C library, DESTDIR named with brackets, a blank and a newline"
fi

# ---- the archive's entries ----
# entry_times ARCHIVE: every distinct entry time, as UTC.
entry_times() { tar -tvzf "$1" --utc --full-time | awk '{print $4 "T" $5}' | sort -u | tr '\n' ' '; }
epoch=${SOURCE_DATE_EPOCH-$(git -C "$here/../.." log -1 --format=%ct)}
tar -tvzf "$archive" --numeric-owner --full-time > "$scratch/entries"
grep -q '^d' "$scratch/entries" && problem "the archive has directory entries: $(grep '^d' "$scratch/entries")"
awk '$2 != "0/0"' "$scratch/entries" | grep -q . && problem "entries not owned 0:0: $(awk '$2 != "0/0"' "$scratch/entries")"
[ "$(entry_times "$archive")" = "$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%S) " ] ||
  problem "entry times $(entry_times "$archive"), expected the last commit's ($epoch)"
verdict "the archive's entries: files only, owned 0:0, dated from the last commit"

# SOURCE_DATE_EPOCH, when set, dates the archive; set but not a
# non-negative integer, it stops the release step, leaving no archive.
SOURCE_DATE_EPOCH=1000000000 cpack --config "$build/CPackConfig.cmake" -B "$scratch/dated" > "$scratch/dated.log" 2>&1 ||
  problem "the release step with SOURCE_DATE_EPOCH=1000000000 failed: $(cat "$scratch/dated.log")"
[ "$(entry_times "$scratch/dated/$(basename "$archive")")" = "2001-09-09T01:46:40 " ] ||
  problem "SOURCE_DATE_EPOCH=1000000000 gave entry times $(entry_times "$scratch/dated/$(basename "$archive")")"
verdict "SOURCE_DATE_EPOCH=1000000000 dates the archive"
for bad in '' yesterday -1 12x; do
  if SOURCE_DATE_EPOCH=$bad cpack --config "$build/CPackConfig.cmake" -B "$scratch/bad epoch" > "$scratch/bad-epoch.log" 2>&1; then
    problem "the release step went on with SOURCE_DATE_EPOCH='$bad'"
  fi
  grep -q "SOURCE_DATE_EPOCH '$bad' is not a non-negative integer" "$scratch/bad-epoch.log" ||
    problem "no line for SOURCE_DATE_EPOCH='$bad' in: $(grep -v '^CPack: -' "$scratch/bad-epoch.log" | tr '\n' ' ')"
  left=$(find "$scratch/bad epoch" -name '*.tar.gz' 2> /dev/null | sed "s|$scratch/||")
  [ -z "$left" ] || problem "SOURCE_DATE_EPOCH='$bad' left an archive: $left"
  verdict "SOURCE_DATE_EPOCH='$bad' refused, no archive left"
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
    problem "the release step went on $what"
  fi
  # (CMake folds a long message's lines.)
  tr -s ' \n' '  ' < "$scratch/refused.log" | grep -qF "$line" ||
    problem "no line '$line' $what in: $(grep -v '^CPack: -' "$scratch/refused.log" | tr '\n' ' ')"
  left=$(find "$out" -name '*.tar.gz' 2> /dev/null | sed "s|$scratch/||")
  [ -z "$left" ] || problem "the release step $what left an archive: $left"
  verdict "the release step refused $what, no archive left"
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
# ... unless it was given its date (RESETBUTTON_DATE).
"${cpack_env[@]}" cpack --config "$build/CPackConfig.cmake" -D "CPACK_RELEASE_SOURCE_DIR=$scratch/exported" \
  -D CPACK_RELEASE_GIVEN_DATE=1000000000 -B "$scratch/given-date" > "$scratch/given-date.log" 2>&1 ||
  problem "the release step of a source given its date failed: $(tr '\n' ' ' < "$scratch/given-date.log")"
given=$(ls "$scratch/given-date"/*.tar.gz | grep -v -- '-programs\.tar\.gz$' || true)
[ -n "$given" ] && [ "$(entry_times "$given")" = "2001-09-09T01:46:40 " ] ||
  problem "a source given its date: archive [$given], entry times $([ -z "$given" ] || entry_times "$given")"
verdict "the release step of a source without its repository, given its date, dates the archive so"
# A date given that is not seconds since 1970 stops the configure, with
# its line, before anything is built or dated from it.
for bad in soon -1 12x; do
  if (cd "$here/../.." && cmake --preset "$PRESET" -B "$scratch/bad-date" \
      "-DRESETBUTTON_DATE=$bad") > "$scratch/bad-date.log" 2>&1; then
    problem "the configure went on with RESETBUTTON_DATE=$bad"
  fi
  tr -s ' \n' '  ' < "$scratch/bad-date.log" | grep -qF "RESETBUTTON_DATE '$bad' is not seconds since 1970" ||
    problem "no line for RESETBUTTON_DATE=$bad in: $(grep 'CMake Error' -A3 "$scratch/bad-date.log" | tr '\n' ' ')"
  rm -rf "$scratch/bad-date"
done
verdict "a given date that is not seconds since 1970 stops the configure"
# Archives of two commits have two names: the commit is in the name.
case $(basename "$archive") in
  *-$(git -C "$here/../.." rev-parse --short=12 HEAD)-*.tar.gz) ;;
  *) problem "the archive's name $(basename "$archive") has not the commit $(git -C "$here/../.." rev-parse --short=12 HEAD)" ;;
esac
verdict "the archive's name has the commit"
mkdir -p "$scratch/outer/unpacked"
git -C "$scratch/outer" init -q && git -C "$scratch/outer" -c user.name=x -c user.email=x@x \
  commit -q --allow-empty -m outer
release_step_refused "for a source inside another repository" "inside another repository" \
  "CPACK_RELEASE_SOURCE_DIR=$scratch/outer/unpacked"
# Another repository named by the environment, as a git hook's is: the
# archive is still dated, and its manifest names the commit, from this
# source's own repository.
commit=$(git -C "$here/../.." rev-parse HEAD)
for variable in GIT_DIR GIT_WORK_TREE; do
  case $variable in
    GIT_DIR) value=$scratch/outer/.git ;;
    GIT_WORK_TREE) value=$scratch/outer ;;
  esac
  env "$variable=$value" cpack --config "$build/CPackConfig.cmake" -B "$scratch/hooked" \
    > "$scratch/hooked.log" 2>&1 || problem "the release step with $variable set failed: $(tr '\n' ' ' < "$scratch/hooked.log")"
  hooked=$scratch/hooked/$(basename "$archive")
  [ "$(entry_times "$hooked")" = "$(entry_times "$archive")" ] ||
    problem "with $variable=$value the archive is dated $(entry_times "$hooked")"
  tar -xzOf "$hooked" --wildcards '*.manifest' | head -n 1 | grep -q " commit $commit" ||
    problem "with $variable=$value the manifest says: $(tar -xzOf "$hooked" --wildcards '*.manifest' | head -n 1)"
  verdict "the release step with $variable naming another repository: dated and named from this one"
  rm -rf "$scratch/hooked"
done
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
  problem "the stage made under umask 077 differs: $(diff <(listing "$scratch/stage-077") "$scratch/stage.list" | tr '\n' ' ')"
not_755=$(find "$scratch/stage-077" -type d ! -perm 755 -printf '%m %P\n')
[ -z "$not_755" ] || problem "stage directories made under umask 077 that are not 0755: $(tr '\n' ' ' <<< "$not_755")"
verdict "the stage under umask 077: the same files, every directory 0755"
# Into a stage that is there already, with modes of its own: they stay.
mkdir -p "$scratch/stage-there/bin"
chmod 0750 "$scratch/stage-there"; chmod 0700 "$scratch/stage-there/bin"
cmake --install "$build" --prefix "$scratch/stage-there" --strip > /dev/null
[ "$(stat -c %a "$scratch/stage-there" "$scratch/stage-there/bin" | tr '\n' ' ')" = "750 700 " ] ||
  problem "an install into an existing stage changed its modes: $(stat -c '%a %n' "$scratch/stage-there" "$scratch/stage-there/bin" | tr '\n' ' ')"
verdict "an install into an existing stage keeps its modes"

# failing_tool_leaves_nothing TOOL WHAT [after-a-good-one]: the release
# step with a TOOL on PATH that fails stops and leaves no archive under the
# release name, also where a good run left one first. The tool's script is
# TOOL_BODY when set, else one that fails.
failing_tool_leaves_nothing() {
  local tool=$1 what=$2 out="$scratch/failing $1" tools="$scratch/failing $1 tools" left
  mkdir -p "$tools"
  printf '#!/bin/sh\n%s\n' "${TOOL_BODY:-exit 1}" > "$tools/$tool"
  chmod 755 "$tools/$tool"
  if [ "${3:-}" = after-a-good-one ]; then
    cpack --config "$build/CPackConfig.cmake" -B "$out" > /dev/null 2>&1 ||
      problem "the first release step failed"
  fi
  if PATH="$tools:$PATH" cpack --config "$build/CPackConfig.cmake" -B "$out" > "$out.log" 2>&1; then
    problem "the release step went on though its $what"
  fi
  left=$(find "$out" -name '*.tar.gz' -size +0 | sed "s|$scratch/||")
  [ -z "$left" ] || problem "a failed release step left an archive: $left"
  verdict "a release step whose $what leaves no archive${3:+ (after a good one)}"
}
failing_tool_leaves_nothing gzip "gzip fails"
# A tar that leaves the last name of its list out, and succeeds.
TOOL_BODY="for a; do case \$a in --files-from=*) sed -i '\$d' \"\${a#--files-from=}\" ;; esac; done
exec $(command -v tar) \"\$@\"" failing_tool_leaves_nothing tar "tar drops a file and succeeds"
# Its install fails here (a python3 that fails).
failing_tool_leaves_nothing python3 "install fails" after-a-good-one
# A tar that makes the main archive (its first two runs: the archive made,
# then listed) and fails on the programs' archive: the main one goes too.
TOOL_BODY="count=\"$scratch/tar-runs\"; runs=\$(cat \"\$count\" 2> /dev/null || echo 0)
echo \$((runs + 1)) > \"\$count\"; [ \"\$runs\" -lt 2 ] || exit 1
exec $(command -v tar) \"\$@\"" failing_tool_leaves_nothing tar "programs' archive fails"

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
  if [ "$layout" = real ]; then device_c_library "$root/lib"; else device_c_library "$root/$usr/lib"; fi
  chmod 0751 "$root/$usr/bin"
  chmod 0775 "$root/$usr/lib"
  [ "$layout" = real ] && chmod 0751 "$root/bin" && chmod 0775 "$root/lib"
  [ "$(id -u)" -eq 0 ] || return 0
  for dir in "$root" "$root"/usr "$root"/usr/*; do chown 0:0 "$dir"; done
  chown -h 12:34 "$root/bin" "$root/$usr/bin"
}
busybox=
if [ "$(id -u)" -eq 0 ]; then
  dpkg-deb --fsys-tarfile "$(fetch busybox-static:armel "$(candidate busybox-static:armel)")" |
    tar -xO ./bin/busybox > "$scratch/busybox"
  chmod 755 "$scratch/busybox"
  busybox=$scratch/busybox
fi
# The root's own programs as a device has them: a real BusyBox (Debian's
# armel, little-endian) as its shell. A bundle of its byte order is
# installed; one of the other is refused before anything is written.
if [ -n "$busybox" ]; then
  root=$scratch/root-with-busybox
  make_root "$root" real
  rm "$root/usr/bin/sh"; cp "$busybox" "$root/bin/busybox"; ln -s busybox "$root/bin/sh"
  state "$root" > "$scratch/before"
  status=0
  timeout 60 "$here/../../bundle/install-to-root.sh" "$root" "$archive" > "$scratch/busybox-root.log" 2>&1 ||
    status=$?
  if [ "$BYTE_ORDER" = little ]; then
    [ "$status" -eq 0 ] || problem "onto a root whose shell is BusyBox: $(tr '\n' ' ' < "$scratch/busybox-root.log")"
  else
    [ "$status" -eq 1 ] && grep -q "of the root's own programs" "$scratch/busybox-root.log" ||
      problem "a $BYTE_ORDER-endian bundle onto a little-endian BusyBox's root: status $status, $(tr '\n' ' ' < "$scratch/busybox-root.log")"
    [ "$(state "$root")" = "$(cat "$scratch/before")" ] || problem "the refused install changed the root"
  fi
  verdict "onto a root whose shell is a real BusyBox (little-endian): $([ "$BYTE_ORDER" = little ] && echo installed || echo refused)"
else
  verdict "onto a root whose shell is a real BusyBox" "SKIP needs root (its package)"
fi
# check_unpacked HOW LAYOUT ROOT: what was there is there still, unchanged;
# the archive's files are where the device will look for them, with their
# modes; only directories they need are new, and those are 0755.
check_unpacked() {
  local how=$1 layout=$2 root=$3 mode name new placed
  state "$root" > "$scratch/after"
  comm -23 "$scratch/before" "$scratch/after" > "$scratch/lost"
  [ -s "$scratch/lost" ] && problem "changed: $(tr '\n' ';' < "$scratch/lost")"
  while read -r mode name; do
    placed=$root/$(where_in_root "$layout" "$name")
    [ -f "$placed" ] && [ ! -L "$placed" ] || { problem "$name missing"; continue; }
    [ "$(stat -c %a "$placed")" = "$mode" ] ||
      problem "$name has mode $(stat -c %a "$placed"), the archive $mode"
  done < <(sed 's/^\([0-9]*\) [0-9a-f]*  \.\//\1 /' "$scratch/archive.list")
  while read -r new; do
    grep -q " $new -> " "$scratch/before" ||
      problem "made $new with mode $(stat -c %a "$root/$new")"
  done < <(awk '$1 == "d" && $2 != "755" {print $4}' "$scratch/after")
  [ -z "$(find "$hostusr" ! -type d)" ] ||
    problem "wrote outside it: $(find "$hostusr" ! -type d | tr '\n' ' ')"
  find "$hostusr" ! -type d -delete
  case $layout in
    real) verdict "$how onto a root of real directories" ;;
    merged) verdict "$how onto a merged-/usr root (bin, sbin, lib links into usr)" ;;
    absolute) verdict "$how onto a root whose links are absolute" ;;
  esac
}
for layout in real merged; do
  for tar_kind in gnu busybox; do
    [ "$(id -u)" -eq 0 ] || { verdict "unpacking with tar as the owner" "SKIP needs root"; break 2; }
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
# The README's check of an installed root against its manifest, by the
# board's BusyBox, in the root BusyBox's tar unpacked: every file OK, then a
# file changed there fails it.
check_command=$(sed -n '/^<!-- manifest check/,/^```$/p' "$here/../../README.md" | sed '1,2d;$d')
if [ -z "$busybox" ]; then
  verdict "the README's manifest check with BusyBox" "SKIP needs root (the unpacked roots)"
elif [ -z "$check_command" ]; then
  problem "no manifest check in README.md"; verdict "the README's manifest check with BusyBox"
else
  root=$scratch/root-real-busybox
  (cd "$root" && timeout 120 qemu-arm "$busybox" sh -c "$check_command") > "$scratch/check.out" 2>&1 ||
    problem "failed on the installed root: $(tr '\n' ' ' < "$scratch/check.out")"
  listed=$(grep -c '^[0-9a-f]\{64\}  ' "$root/usr/share/doc/resetbutton/bundle.manifest" || true)
  [ "$listed" -gt 0 ] && [ "$(grep -c ': OK$' "$scratch/check.out" || true)" -eq "$listed" ] ||
    problem "not every one of the $listed files said OK: $(tr '\n' ' ' < "$scratch/check.out")"
  echo changed >> "$root/sbin/resetcheck"
  if (cd "$root" && timeout 120 qemu-arm "$busybox" sh -c "$check_command") > "$scratch/check.out" 2>&1; then
    problem "passed with sbin/resetcheck changed"
  fi
  grep -q "sbin/resetcheck: FAILED" "$scratch/check.out" || problem "did not name the changed file: $(tr '\n' ' ' < "$scratch/check.out")"
  verdict "the README's manifest check with BusyBox"
fi
# The README's command, under umask 077; as root, also as the root's owner.
installers=(self)
# As root, the rows run as another user too, who must reach the installer
# and the archive: a checkout under a 0700 directory (root's home) hides
# them, and that is said once instead of as files missing.
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$scratch"
  if setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '[ -r "$1" ] && [ -r "$2" ]' - \
      "$here/../../bundle/install-to-root.py" "$archive"; then
    installers+=(owner)
  else
    problem "uid 65534 cannot read $here/../../bundle/install-to-root.py or $archive (a directory above them not readable by others?): the rows as another user cannot run"
  fi
  verdict "uid 65534 reaches the installer and the archive"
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
    (umask 077 && timeout 60 "${as[@]}" "$here/../../bundle/install-to-root.sh" "$root" "$archive" > /dev/null) ||
      problem "install-to-root.sh failed"
    check_unpacked "install-to-root.sh (as $installer, umask 077)" "$layout" "$root"
  done
done

# The release step in a directory whose name is a pattern, and with a tar
# that fails.
brackets="$scratch/package [x]"
cpack --config "$build/CPackConfig.cmake" -B "$brackets" > "$scratch/brackets.log" 2>&1 ||
  problem "the release step in '$brackets' failed: $(cat "$scratch/brackets.log")"
if [ -f "$brackets/$(basename "$archive")" ]; then
  [ "$(tar -tzf "$brackets/$(basename "$archive")" | sort)" = "$(tar -tzf "$archive" | sort)" ] ||
    problem "the release step in '$brackets' made an archive of other files"
else
  problem "the release step in '$brackets' made no archive"
fi
verdict "the release step in a directory whose name is a pattern"
failing_tool_leaves_nothing tar "tar fails"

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
    { cat "$again"/*.log; problem "the second build failed"; }
  second=$(ls "$again"/package/*.tar.gz | grep -v -- '-programs\.tar\.gz$')
  cmp -s "$archive" "$second" || problem "a second build of the same source gives another archive"
  verdict "built again elsewhere, later, under umask 077${as_other:+, as another user}: the same archive"
  # A commit made since the build was configured dates the next archive.
  (cd "$again" && "${as_other[@]}" sh -c "
    cd src && GIT_COMMITTER_DATE=@1500000000 git -c user.name=check -c user.email=check@invalid \
      commit -q --allow-empty -m 'a later commit' &&
    cd .. && cpack --config build/CPackConfig.cmake -B package-later > cpack-later.log") ||
    { cat "$again"/cpack-later.log; problem "the release step after a new commit failed"; }
  later=$(entry_times "$(ls "$again"/package-later/*.tar.gz | grep -v -- '-programs\.tar\.gz$')")
  [ "$later" = "2017-07-14T02:40:00 " ] ||
    problem "after a new commit, with no new configure, the archive is dated $later, not the new commit's 2017-07-14T02:40:00"
  verdict "a commit made since the configure dates the next archive"
fi

plan
