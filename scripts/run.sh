#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds the release preset and starts the agent. Arguments are
# passed to the agent (for example --dev, or --request-url <korvel-sign: link>).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${KORVEL_SKIP_DEPS:-0}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then bash .ci/install-deps; else sudo bash .ci/install-deps; fi
fi

cmake --preset release
cmake --build --preset release -j "$(nproc)"
exec build/release/app/korvel-signing-agent "$@"
