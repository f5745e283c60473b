#!/usr/bin/env bash
# clang-format on every C++ source, clang-tidy (.clang-tidy) and cppcheck on
# the programs' sources; any finding fails.
# usage: tests/static-analysis.sh HOST_BUILD   (for its compile_commands.json)
set -euo pipefail
build=$1
cd "$(dirname "$0")/.."
programs=(resetcheck/*.cpp decrypt/*.cpp)

echo "== clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

echo "== clang-tidy"
clang-tidy --quiet -p "$build" "${programs[@]}"

echo "== cppcheck"
cppcheck --std=c++17 --language=c++ --enable=warning,portability,performance \
  --error-exitcode=1 --inline-suppr --quiet \
  -DDECRYPT_DEFAULT_KEY_FILE='"/etc/decrypt.key"' resetcheck decrypt
echo "static analysis: clean"
