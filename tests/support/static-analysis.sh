#!/usr/bin/env bash
# clang-format on every C++ source, clang-tidy (.clang-tidy) and cppcheck on
# the programs' sources, both with the compile commands of the build (its
# language standard and definitions); any finding fails.
# usage: tests/support/static-analysis.sh HOST_BUILD   (for its compile_commands.json)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: tests/support/static-analysis.sh HOST_BUILD" >&2; exit 2; }
build=$(realpath "$1")
cd "$(dirname "$0")/../.."
programs=(resetcheck/*.cpp decrypt/*.cpp)

echo "== clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

echo "== clang-tidy"
clang-tidy --quiet -p "$build" "${programs[@]}"

echo "== cppcheck"
for source in "${programs[@]}"; do
  cppcheck --project="$build/compile_commands.json" --file-filter="*/$source" \
    --enable=warning,portability,performance --error-exitcode=1 --inline-suppr --quiet
done
echo "static analysis: clean"
