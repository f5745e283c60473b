#!/usr/bin/env bash
# The cache of what the tests build slowly (scripts/cache.sh), on a scratch
# cache: uClibc-ng's entries are each tree's own. --where gives the entry of
# this tree's settings only, never another tree's; an entry is used only
# when it is whole; and pruning takes only what no tree has used for 30
# days.
# usage: tests/cache-test.sh
set -euo pipefail
here=$(dirname "$(realpath "$0")")
scripts=$here/../scripts
. "$scripts/cache.sh"
. "$here/support/tap.sh"
command -v arm-linux-gnueabi-gcc > /dev/null && [ -n "$(candidate uclibc-source 2> /dev/null)" ] || {
  echo "1..0 # SKIP needs arm-linux-gnueabi-gcc and uclibc-source in the package lists (scripts/setup-debian.sh --tests)"
  exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export UCLIBC_NG_CACHE=$scratch/cache
mkdir -p "$UCLIBC_NG_CACHE"

# Another tree's entry (an older checkout's settings), whole.
other=$UCLIBC_NG_CACHE/uclibc-ng-1.0.0-1-0123456789ab
mkdir -p "$other"
echo "another tree's" > "$other/uclibc.specs"
seal "$other" "another tree's key" uclibc.specs
if entry=$("$scripts/build-uclibc-ng.sh" --where 2> "$scratch/err"); then
  problem "--where took an entry that is not this tree's: $entry"
fi
[ "$entry" != "$other" ] || problem "--where gave another tree's entry"
case $entry in "$UCLIBC_NG_CACHE"/uclibc-ng-*) ;; *) problem "--where gave $entry" ;; esac
grep -q "not built for these settings" "$scratch/err" || problem "no line saying so: $(cat "$scratch/err")"
valid "$other" "another tree's key" || problem "another tree's entry was changed"
verdict "--where gives this tree's entry, and fails while it is not built"

# This tree's entry made whole by hand (the files it must hold, sealed with
# its key), then one of its files changed.
key=$(sed -n 's/.*not built for these settings (\(.*\))$/\1/p' "$scratch/err")
mkdir -p "$entry/sysroot/lib" "$entry/sysroot/usr/lib" "$entry/sysroot/usr/include/linux"
for file in sysroot/lib/ld-uClibc.so.1 sysroot/lib/libc.so.0 sysroot/usr/lib/libc.a \
  sysroot/usr/lib/libc.so sysroot/usr/lib/Scrt1.o sysroot/usr/include/stdio.h \
  sysroot/usr/include/linux/errno.h uclibc.specs COPYING.LIB; do
  echo "$file" > "$entry/$file"
done
(cd "$entry" && seal "$entry" "$key" $(find . -type f ! -name '.*' -printf '%P\n' | sort))
[ "$("$scripts/build-uclibc-ng.sh" --where 2> /dev/null)" = "$entry" ] ||
  problem "--where does not take this tree's whole entry"
(cd "$entry" && seal "$entry" "another tree's key" $(find . -type f ! -name '.*' -printf '%P\n' | sort))
if "$scripts/build-uclibc-ng.sh" --where > /dev/null 2>&1; then
  problem "--where took a whole entry sealed with another key"
fi
(cd "$entry" && seal "$entry" "$key" $(find . -type f ! -name '.*' -printf '%P\n' | sort))
echo "changed" >> "$entry/sysroot/lib/libc.so.0"
if "$scripts/build-uclibc-ng.sh" --where > /dev/null 2>&1; then
  problem "--where took an entry whose file was changed"
fi
verdict "--where takes this tree's entry only when it is whole, and sealed with its key"

# A whole entry in a cache this run cannot write (mounted read-only, or
# another user's) is used as it stands, by --where and by a build alike,
# and nothing there is touched; with no whole entry there, a build fails
# with a line saying why.
echo "sysroot/lib/libc.so.0" > "$entry/sysroot/lib/libc.so.0"
tree_state() { find "$UCLIBC_NG_CACHE" -printf '%P %s %T@\n' | sort; }
# cannot_write ROW COMMAND...: runs it where the cache cannot be written,
# its status the command's; 77 where this machine cannot make that so.
cannot_write() {
  case $1 in
    read-only) unshare -rm sh -c 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"' \
      "$UCLIBC_NG_CACHE" "${@:2}" ;;
    another-users)
      [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null || return 77
      chmod -R a+rX "$scratch"
      setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/nonexistent "${@:2}" ;;
  esac
}
for row in read-only another-users; do
  if ! cannot_write "$row" true 2> /dev/null; then
    verdict "a whole entry used from a cache that cannot be written ($row)" "SKIP cannot make a cache that cannot be written here ($row): needs unshare -rm, or root and setpriv"
    continue
  fi
  before=$(tree_state)
  got=$(cannot_write "$row" "$scripts/build-uclibc-ng.sh" --where 2> "$scratch/err") ||
    problem "--where failed: $(cat "$scratch/err")"
  [ "$got" = "$entry" ] || problem "--where gave '$got'"
  got=$(cannot_write "$row" "$scripts/build-uclibc-ng.sh" 2> "$scratch/err") ||
    problem "the build failed: $(cat "$scratch/err")"
  [ "$got" = "$entry" ] || problem "the build gave '$got'"
  [ "$(tree_state)" = "$before" ] || problem "the cache was changed"
  echo "changed" >> "$entry/sysroot/lib/libc.so.0"
  if cannot_write "$row" "$scripts/build-uclibc-ng.sh" > /dev/null 2> "$scratch/err"; then
    problem "a build took an entry that is not whole"
  fi
  grep -qF "cannot make $entry: $UCLIBC_NG_CACHE cannot be written" "$scratch/err" ||
    problem "no line saying why: $(cat "$scratch/err")"
  echo "sysroot/lib/libc.so.0" > "$entry/sysroot/lib/libc.so.0"
  verdict "a whole entry used from a cache that cannot be written ($row), nothing touched"
done

# The key is what makes the library: a release that changes only the
# script around the recipe (its words, its options) takes the same entry;
# one that changes the recipe, another.
copy=$scratch/release
mkdir -p "$copy" && cp -a "$scripts" "$copy/scripts"
echo "# a later release's words" >> "$copy/scripts/build-uclibc-ng.sh"
[ "$("$copy/scripts/build-uclibc-ng.sh" --where 2> /dev/null)" = "$entry" ] ||
  problem "a change of the script alone asks for another entry"
echo "# a later recipe" >> "$copy/scripts/uclibc-ng-recipe.sh"
[ "$("$copy/scripts/build-uclibc-ng.sh" --where 2> /dev/null)" != "$entry" ] ||
  problem "a changed recipe takes the entry the old one built"
verdict "the entry's key is the recipe's, not the script's around it"

# Pruning: the entry kept and any used in the last 30 days stay.
recent=$UCLIBC_NG_CACHE/uclibc-ng-1.0.0-1-recent000000
stale=$UCLIBC_NG_CACHE/uclibc-ng-1.0.0-1-stale0000000
be=$UCLIBC_NG_CACHE/uclibc-ng-be-1.0.0-1-stale0000000
for dir in "$recent" "$stale" "$be"; do mkdir -p "$dir" && echo key > "$dir/.complete"; done
touch -d '40 days ago' "$stale/.complete" "$be/.complete" "$other/.complete" "$entry/.complete"
used "$other"
# (In a subshell: the lock it takes goes with it.)
(prune "$UCLIBC_NG_CACHE" uclibc-ng "$entry")
[ -d "$entry" ] || problem "pruned the entry kept, though unused for 40 days"
[ -d "$recent" ] && [ -d "$other" ] || problem "pruned an entry in use"
[ ! -d "$stale" ] || problem "kept an entry unused for 40 days"
[ -d "$be" ] || problem "pruned an entry of another name (the big-endian one)"
verdict "pruning takes only entries of its name that no tree has used for 30 days, never the one kept"
# A lock taken is that cache's alone: another cache whose path begins with
# the first's is locked in its own turn, not taken for held.
(
  lock "$scratch/cache-other"
  lock "$scratch/cache"
  if flock -n "$scratch/cache/.lock" true; then echo "not held"; fi
) > "$scratch/held" 2>&1
[ ! -s "$scratch/held" ] || problem "a cache named like a locked one was left unlocked: $(cat "$scratch/held")"
verdict "each cache its own lock, whatever their names share"

# The stamp is written last: a seal whose checksums cannot be recorded (a
# full disk, a killed run) leaves no stamp that says the entry is whole.
mkdir -p "$scratch/bin" "$scratch/cut"
printf '#!/bin/sh\nexit 1\n' > "$scratch/bin/sha256sum"
chmod +x "$scratch/bin/sha256sum"
echo content > "$scratch/cut/file"
PATH=$scratch/bin:$PATH bash -c 'set -e; . "$1"; seal "$2" "the key" file' - "$scripts/cache.sh" \
  "$scratch/cut" 2> /dev/null || true
[ ! -e "$scratch/cut/.complete" ] || problem "the stamp was written before the checksums"
verdict "a seal that cannot record the checksums leaves no stamp"

# Two builds of one entry at once (two clones, two CI jobs on one cache),
# each in the shape of every build script: lock, check, make the entry
# afresh, build from its sources, seal. Under the lock the second waits
# and finds the first's entry whole; without it, its fresh start deletes
# the sources of the first, which finds another's in their place.
build_once() {
  (
    . "$scripts/cache.sh"
    lock "$UCLIBC_NG_CACHE"
    shared=$UCLIBC_NG_CACHE/shared-1.0-000000000000
    if ! valid "$shared" "the shared key"; then
      rm -rf "$shared"; mkdir -p "$shared"
      echo "$BASHPID" > "$shared/source"
      sleep 1
      [ "$(cat "$shared/source" 2> /dev/null)" = "$BASHPID" ] || { echo "its sources are gone"; exit 1; }
      cp "$shared/source" "$shared/built"
      seal "$shared" "the shared key" source built
    fi
    valid "$shared" "the shared key" || { echo "the entry is not whole"; exit 1; }
  )
}
build_once > "$scratch/first" 2>&1 & first=$!
build_once > "$scratch/second" 2>&1 & second=$!
wait "$first" || problem "the first build failed: $(cat "$scratch/first")"
wait "$second" || problem "the second build failed: $(cat "$scratch/second")"
verdict "two builds of one entry at once both end with it whole"
plan
