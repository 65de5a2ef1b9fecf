#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed number of seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
# A crash report names functions, files and lines only through llvm-symbolizer of clang's own
# version (.ci/install-deps installs it); without it, CI would show bare addresses.
symbolizer=$(command -v "llvm-symbolizer-$(clang -dumpversion | cut -d. -f1)" ||
  command -v llvm-symbolizer || true)
if [ -z "$symbolizer" ]; then
  echo "llvm-symbolizer not found: install the llvm package of clang's version" >&2
  exit 1
fi
export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
# The largest input each target must survive; libFuzzer's default of 4096 bytes would never
# reach, say, a configuration file of 100 kB.
max_len_of() {
  case "$1" in
    config_fuzz | toml_nesting_fuzz)
      echo 1048577 ;;                # agent.toml and trusted_origins.toml: 1 MiB, and one byte past it
    launch_url_fuzz | url_fuzz | idna_fuzz)
      echo 1048576 ;;                # a launch link is handed over in a message of at most 1 MiB
    wire_fuzz) echo 1048576 ;;       # a service's answer body
    *) echo "no max_len for $1" >&2; return 1 ;;
  esac
}
shopt -s nullglob
for target in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  max_len=$(max_len_of "$name")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=0 \
    -artifact_prefix="build/fuzz/$name-" "$corpus" "${seeds[@]}" 2>"build/fuzz/$name.log" \
    || { tail -n 40 "build/fuzz/$name.log"; echo "fuzzer $name failed"; exit 1; }
done
