#!/usr/bin/env bash
# Builds the Debian package (scripts/build-deb.sh, release preset in build/deb) and checks it:
# its files, control fields and metadata (tools/packaging/check_deb.py), then lintian, which
# must report no error. CI runs it after the tests (scripts/test.sh).
# Usage: scripts/test-deb.sh
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
deb=$(bash scripts/build-deb.sh | tail -n 1)
built=$(date +%s)
version=$(dpkg-deb -f "$deb" Version)
python3 tools/packaging/check_deb.py "$deb" --version "$version"
echo "--- lintian $(lintian --version | awk '{print $2}')"
lintian --fail-on error --display-info "$deb"
echo "--- lintian: no error"
echo "package built in $((built - start)) s, checked in $(($(date +%s) - built)) s: $deb"
