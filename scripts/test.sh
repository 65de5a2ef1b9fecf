#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds the development preset (tests, sanitizers, warnings as
# errors), runs the fuzzers for a short, fixed time, builds and checks the Debian package, then
# every test.
# Usage: scripts/test.sh            (as root, or with sudo available for the package install)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${KORVEL_SKIP_DEPS:-0}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then bash .ci/install-deps; else sudo bash .ci/install-deps; fi
fi

# Every C and C++ file follows the repository's .clang-format.
git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

jobs=$(nproc)
cmake --preset dev
cmake --build --preset dev -j "$jobs"

if [ "${KORVEL_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh "${KORVEL_FUZZ_SECONDS:-20}"
fi

# The Debian package: a release build of its own (build/deb), its contents and lintian.
if [ "${KORVEL_SKIP_DEB:-0}" != 1 ]; then
  bash scripts/test-deb.sh
fi

# Last, so that its summary closes the output.
ctest --preset dev -j "$jobs"
