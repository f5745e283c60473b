#!/usr/bin/env bash
# The byte order matters where it should and nowhere else: decrypt's
# output, a file of bytes, is the same from a little-endian and a
# big-endian build for the same key and input, byte for byte, for inputs
# of every size around a word, a step and a block, from a file and from a
# pipe. Each build runs on its own emulator (tests/target/facts.sh).
# usage: tests/target/check-byte-order.sh LITTLE_ENDIAN_BUILD BIG_ENDIAN_BUILD
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/facts.sh"
. "$here/../support/tap.sh"
[ $# -eq 2 ] || { echo "usage: tests/target/check-byte-order.sh LITTLE_ENDIAN_BUILD BIG_ENDIAN_BUILD" >&2; exit 2; }
[ -x "$1/decrypt/decrypt" ] || {
  echo "1..0 # SKIP no little-endian build in '$1' to compare with: make it first with cmake --workflow --preset $(basename "$1")"
  exit "$SKIP"; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Bytes on both sides of 0x80 in the key, so that a sign or order slip shows.
printf 'K\x80y\xff\x01t\x7fT' > "$scratch/key"
export DECRYPT_KEY_FILE=$scratch/key

# run BUILD_DIR ORDER NAME: decrypts every input with that build into
# $scratch/ORDER/.
run() {
  build_facts "$1"
  [ "$BYTE_ORDER" = "$2" ] || { echo "Bail out! $1 is $BYTE_ORDER-endian, not $2-endian"; exit 1; }
  mkdir -p "$scratch/$2"
  for input in "$scratch"/in/*; do
    timeout 60 "$EMULATOR" -cpu arm926 -L "$RUNTIME_ROOT" "$DECRYPT" "$input" \
      "$scratch/$2/$(basename "$input")" > /dev/null
  done
  timeout 60 "$EMULATOR" -cpu arm926 -L "$RUNTIME_ROOT" "$DECRYPT" /dev/stdin "$scratch/$2/pipe" \
    < "$scratch/in/100013" > /dev/null
}

mkdir "$scratch/in"
for size in 0 1 3 4 7 8 9 63 64 65 1023 1024 1025 4109 100013; do
  head -c "$size" /dev/urandom > "$scratch/in/$size"
done
run "$1" little
run "$2" big
for output in "$scratch"/little/*; do
  name=$(basename "$output")
  cmp -s "$output" "$scratch/big/$name" || problem "the two byte orders differ"
  verdict "decrypt's output of $name, the same from both byte orders"
done
plan
