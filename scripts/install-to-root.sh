#!/bin/sh
# Installs the device bundle onto a device's root file system that is
# mounted (or unpacked) on this machine, as the device will see it: a link
# in the root is followed inside the root, so an absolute link such as
# bin -> /usr/bin means ROOT/usr/bin, never this machine's /usr/bin, and
# `..` stops at ROOT. A directory the bundle needs and the root lacks is
# made with mode 0755, whatever the umask; each file gets the bundle's mode
# and replaces what was at its name (a link there is replaced, not
# followed). Nothing that is there already changes otherwise. A link that
# loops, or a file where a directory must be, stops it before any file is
# written.
#
# BUNDLE is a release archive (cpack) or a stage directory that
# `cmake --install` made (a component alone, for instance). Runs as root, or
# as a user who may write in the root; needs only sh, tar, gzip and
# coreutils.
# usage: scripts/install-to-root.sh ROOT BUNDLE
set -eu
if [ $# -ne 2 ]; then
  echo "usage: scripts/install-to-root.sh ROOT BUNDLE" >&2
  exit 2
fi
[ -d "$1" ] || { echo "install-to-root.sh: $1 is not a directory" >&2; exit 1; }
root=$(realpath "$1")
bundle=$2
# What is made here is the bundle's or fixed; the umask is the caller's.
umask 022
unpacked= plan=
trap 'rm -rf ${unpacked:+"$unpacked"} ${plan:+"$plan"}' EXIT

if [ -d "$bundle" ]; then
  files=$(realpath "$bundle")
else
  unpacked=$(mktemp -d)
  tar -xzf "$bundle" -C "$unpacked" --no-same-owner --preserve-permissions
  files=$unpacked
fi

# inside PATH: PATH made relative to the root (no leading slash).
inside() { printf '%s' "${1#"${1%%[!/]*}"}"; }

# directory_in_root DIR: prints where the directory DIR of the device (a
# path relative to its root) is on this machine, following links as the
# device would and making what is missing.
directory_in_root() {
  resolved= rest=$(inside "$1") links=0
  while [ -n "$rest" ]; do
    part=${rest%%/*}
    case $rest in */*) rest=${rest#*/} ;; *) rest= ;; esac
    case $part in
      '' | .) continue ;;
      ..) case $resolved in */*) resolved=${resolved%/*} ;; *) resolved= ;; esac; continue ;;
    esac
    here=$root${resolved:+/$resolved}/$part
    if [ -L "$here" ]; then
      links=$((links + 1))
      if [ "$links" -gt 40 ]; then
        echo "install-to-root.sh: too many links under $root/$(inside "$1")" >&2
        exit 1
      fi
      target=$(readlink "$here")
      case $target in /*) resolved= ;; esac
      rest=$(inside "$target")${rest:+/$rest}
    elif [ -d "$here" ]; then
      resolved=${resolved:+$resolved/}$part
    elif [ -e "$here" ]; then
      echo "install-to-root.sh: $here is in the way of a directory" >&2
      exit 1
    else
      mkdir -m 0755 "$here"
      resolved=${resolved:+$resolved/}$part
    fi
  done
  printf '%s\n' "$root${resolved:+/$resolved}"
}

# Every file's place first, so that a link loop or a file in the way stops
# the install before any file is written; then the files.
plan=$(mktemp)
(cd "$files" && find . ! -type d | LC_ALL=C sort) | while IFS= read -r name; do
  name=${name#./}
  directory=$(directory_in_root "$(dirname "$name")")
  target=$directory/$(basename "$name")
  if [ -d "$target" ] && [ ! -L "$target" ]; then
    echo "install-to-root.sh: $target is a directory, where $name goes" >&2
    exit 1
  fi
  printf '%s\n%s\n' "$name" "$target"
done > "$plan"
while IFS= read -r name && IFS= read -r target; do
  # Copied beside the target, then renamed over it: a program that is
  # running keeps its old file, and no one sees half a file.
  partial=$(dirname "$target")/.$(basename "$name").partial
  cp "$files/$name" "$partial"
  chmod "$(stat -c %a "$files/$name")" "$partial"
  mv -f "$partial" "$target"
  echo "  $target"
done < "$plan"
