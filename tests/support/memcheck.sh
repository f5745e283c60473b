#!/usr/bin/env bash
# decrypt's tables with every run of the program under valgrind memcheck: a
# read of memory never written, a leak or a bad free fails the row. valgrind's
# own report goes to logs of its own, shown when a row fails: some rows start
# the program with standard error closed, which valgrind needs otherwise.
# usage: tests/support/memcheck.sh DECRYPT_TEST LOG_DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: tests/support/memcheck.sh DECRYPT_TEST LOG_DIR" >&2; exit 2; }
logs=$2
rm -rf "$logs" && mkdir -p "$logs"
TEST_EMULATOR="$(command -v valgrind) -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=all --log-file=$logs/%p.log" \
  "$1" --gtest_brief=1 ||
  { find "$logs" -type f -size +0 -exec cat {} +; exit 1; }
