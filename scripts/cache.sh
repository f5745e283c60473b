# The cache helpers of everything slow to make that the tests need (the
# board's kernel and packages, uClibc-ng), sourced by the scripts that make
# them. An entry is a directory whose stamp, written last, holds the key it
# was made from and whose files match their recorded checksums; anything
# else is made again.

# candidate PACKAGE: the version apt would fetch.
candidate() { apt-cache show --no-all-versions "$1" | sed -n 's/^Version: //p' | head -n 1; }

# download PACKAGE VERSION DIR: the package's .deb into DIR (no root needed).
download() {
  (cd "$3" && apt-get download -q "$1=$2" > /dev/null 2>&1) || {
    echo "cannot download $1=$2" >&2; return 1; }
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
