#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds the release preset and starts the agent. Arguments are
# passed to the agent (for example --dev, or --request-url <korvel-sign: link>).
set -euo pipefail
cd "$(dirname "$0")/.."

# The agent is a window: without a display it cannot start, so say so before anything is built.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (\$DISPLAY and \$WAYLAND_DISPLAY are unset): the agent needs a graphical session." >&2
  echo "run.sh: to see it work here, run scripts/demo.sh: it signs under Xvfb and saves screenshots." >&2
  exit 1
fi

if [ "${KORVEL_SKIP_DEPS:-0}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then bash .ci/install-deps; else sudo bash .ci/install-deps; fi
fi

cmake --preset release
cmake --build --preset release -j "$(nproc)"
exec build/release/app/korvel-signing-agent "$@"
