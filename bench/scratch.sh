# Sourced by the benchmarks: bench_scratch [TEMPLATE] makes $scratch (a
# fresh directory, removed at exit; TEMPLATE as mktemp's, default in
# TMPDIR) with the benchmark key, and points decrypt at it. The key is a
# fixed stand-in: the figures do not depend on its bytes.
bench_scratch() {
  scratch=$(mktemp -d ${1:+"$1"})
  trap 'rm -rf "$scratch"' EXIT
  printf 'B3nchK3y' > "$scratch/key"
  chmod 600 "$scratch/key"
  export DECRYPT_KEY_FILE=$scratch/key
}
