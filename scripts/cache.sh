# The cache helpers of everything slow to make that the tests need (the
# board's kernel, uClibc-ng, the big-endian libgcc, the device's own
# packages), sourced by the scripts that make or fetch them. Every entry,
# built or fetched, is a directory whose stamp, written last, holds the key
# it was made from and whose files match their recorded checksums (valid,
# seal); anything else is made again.
#
# Downloaded packages, one rule for all: a package used as it is on every
# run (BusyBox for the board and the bundle check) is fetched once into
# PACKAGE_CACHE and kept; a source package is downloaded into the entry it
# builds and deleted once that entry is sealed.

# candidate PACKAGE: the version apt would fetch. Asking apt takes a second
# and a half where it keeps no binary cache of its lists (Debian's
# container images), and a configure asks for two or three packages: the
# answer is kept in PACKAGE_CACHE, keyed by the state of what apt decides it
# from (its lists, sources, preferences, settings and architectures).
candidate() {
  local state kept version
  state=$({ stat -c '%n %s %Y' /var/lib/apt/lists/* /etc/apt/sources.list* \
              /etc/apt/sources.list.d/* /etc/apt/preferences* /etc/apt/preferences.d/* \
              /etc/apt/apt.conf.d/* 2> /dev/null
            dpkg --print-architecture; dpkg --print-foreign-architectures; } | sha256sum | cut -c1-16)
  kept=$PACKAGE_CACHE/.candidates/$1-$state
  if [ -s "$kept" ]; then cat "$kept"; return 0; fi
  version=$(apt-cache show --no-all-versions "$1" | sed -n 's/^Version: //p' | head -n 1)
  # Written whole under a name of its own, then put in the place of the
  # answer for an earlier state; where the cache cannot be written, only
  # answered.
  if [ -n "$version" ] && mkdir -p "${kept%/*}" 2> /dev/null &&
    printf '%s\n' "$version" 2> /dev/null > "${kept%/*}/.new-$$"; then
    rm -f "${kept%-*}"-*; mv "${kept%/*}/.new-$$" "$kept"
  fi
  printf '%s\n' "$version"
}

# download PACKAGE VERSION DIR: the package's .deb into DIR (no root needed).
download() {
  (cd "$3" && apt-get download -q "$1=$2" > /dev/null 2>&1) || {
    echo "cannot download $1=$2" >&2; return 1; }
}

# lock CACHE: holds CACHE's lock until the script ends, waiting while
# another run holds it, so that two runs on one cache (two clones, two CI
# jobs on one runner) never build, prune or delete an entry under each
# other: the second finds the first's entry whole. Taken before an entry is
# checked and held through its build; a second call for the same cache is
# the lock already held. Fails, saying nothing, where CACHE cannot be
# written (a read-only cache, another user's): nothing can be built or
# pruned there, and a whole entry is used as it stands (usable).
LOCKED_CACHES=
lock() {
  local fd
  case " $LOCKED_CACHES " in *" $1 "*) return 0 ;; esac
  mkdir -p "$1" 2> /dev/null && true 2> /dev/null >> "$1/.lock" || return 1
  exec {fd}>> "$1/.lock"
  flock "$fd"
  LOCKED_CACHES="$LOCKED_CACHES $1"
}

# usable CACHE DIR KEY: DIR's entry may be used and, where it is not whole,
# made: CACHE is locked, or it cannot be written and the entry is whole.
# Fails with a line saying which, where it can be neither used nor made.
usable() {
  lock "$1" && return 0
  valid "$2" "$3" && return 0
  echo "cannot make $2: $1 cannot be written (read-only, or another user's)" >&2
  return 1
}

# valid DIR KEY: the entry's stamp says KEY and its files are intact.
valid() {
  local dir=$1 key=$2
  [ -f "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "$key" ] &&
    (cd "$dir" && sha256sum --quiet --check .sha256 > /dev/null 2>&1)
}

# seal DIR KEY FILE...: records the checksums, then the stamp, last.
seal() {
  local dir=$1 key=$2; shift 2
  (cd "$dir" && sha256sum "$@" > .sha256)
  printf '%s\n' "$key" > "$dir/.complete"
}

PACKAGE_CACHE=${PACKAGE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/resetbutton-packages}

# fetch PACKAGE[:ARCH] VERSION: prints the path of the package's .deb,
# downloaded once into PACKAGE_CACHE, an entry like any other.
fetch() {
  local dir=$PACKAGE_CACHE/${1/:/-}-$2 key="$1 $2" deb
  usable "$PACKAGE_CACHE" "$dir" "$key" || return 1
  if ! valid "$dir" "$key"; then
    rm -rf "$dir"; mkdir -p "$dir"
    download "$1" "$2" "$dir" || return 1
    deb=$(cd "$dir" && ls ./*.deb)
    dpkg-deb --info "$dir/$deb" > /dev/null || { echo "$dir/$deb is not a package" >&2; return 1; }
    seal "$dir" "$key" "$deb"
  fi
  ls "$dir"/*.deb
}

# used DIR: marks an entry as used now (its stamp's time), for prune; an
# entry in a cache that cannot be written is used all the same, unmarked.
used() { touch "$1/.complete" 2> /dev/null || :; }

# prune CACHE NAME KEEP: removes the entries NAME-VERSION-... of CACHE other
# than KEEP that no tree has used for 30 days. Each entry is keyed by what
# it was made from, and each tree asks for its own key's (an older
# checkout, another preset's settings), so none takes or deletes the entry
# another uses. Under the cache's lock; nothing goes from a cache that
# cannot be written.
prune() {
  local old
  lock "$1" || return 0
  for old in "$1/$2"-[0-9]*; do
    [ -d "$old" ] && [ "$old" != "$3" ] || continue
    [ -n "$(find "$old/.complete" -mtime -30 2> /dev/null)" ] || rm -rf "$old"
  done
}
