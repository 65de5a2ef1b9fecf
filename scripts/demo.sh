#!/usr/bin/env bash
# The Korvel Signing Agent demo: a whole signing on this machine, with one command.
#
#   scripts/demo.sh [--headless] [--screenshots DIR] [--keep]
#
# It installs the Debian packages that are missing (.ci/install-deps), builds the agent and the
# fake signing service in build/demo, makes a throw-away SoftHSM2 token with an e-CPF and an
# e-CNPJ test certificate, starts the fake signing service on 127.0.0.1 with a sample request,
# and opens the agent on that request's launch link in development mode (which lets the agent
# talk plain HTTP to the local machine). You sign with the PIN it prints; when you close the
# agent, the service says whether it received a signature and verified it.
#
# With no display ($DISPLAY and $WAYLAND_DISPLAY unset), or with --headless, it runs the agent
# under Xvfb and drives the road itself through WebKitWebDriver (tools/demo/drive.py), saving a
# screenshot of each screen in DIR (default build/demo/screenshots).
#
# Everything it starts is stopped at the end, by process id, and its temporary folder is removed
# (--keep leaves the folder, with the token and agent.log, for a look afterwards).
# KORVEL_SKIP_DEPS=1 skips the package check.
set -euo pipefail
START=$(pwd)
cd "$(dirname "$0")/.."
ROOT=$(pwd -P)

headless=0
keep=0
shots="$ROOT/build/demo/screenshots"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --headless) headless=1 ;;
    --keep) keep=1 ;;
    --screenshots)
      [[ $# -ge 2 && -n "$2" ]] || { echo "demo: --screenshots needs a folder" >&2; exit 2; }
      shots=$2
      [[ "$shots" == /* ]] || shots="$START/$shots"
      shift
      ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "demo: unknown argument: $1 (see --help)" >&2
      exit 2
      ;;
  esac
  shift
done
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  headless=1
fi

if [[ -t 1 ]]; then
  say() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
else
  say() { printf '\n==> %s\n' "$*"; }
fi

# ---- packages -------------------------------------------------------------------------------
# What the build and the demo need; anything missing runs the project's installer, which
# installs every package of the build and the tests.
deps_missing() {
  local tool module
  for tool in cmake ninja g++ pkg-config python3 softhsm2-util pkcs11-tool openssl sha256sum \
    Xvfb WebKitWebDriver; do
    command -v "$tool" >/dev/null || return 0
  done
  for module in webkit2gtk-4.1 gtk+-3.0 libcurl openssl libidn2 p11-kit-1 libbrotlienc \
    libarchive fmt tomlplusplus nlohmann_json gtest; do
    pkg-config --exists "$module" || return 0
  done
  [[ -f /usr/lib/softhsm/libsofthsm2.so ]] || return 0
  return 1
}
if [[ "${KORVEL_SKIP_DEPS:-0}" != 1 ]] && deps_missing; then
  say "Installing the Debian packages (.ci/install-deps)"
  if [[ "$(id -u)" -eq 0 ]]; then bash .ci/install-deps; else sudo bash .ci/install-deps; fi
fi

# ---- build ----------------------------------------------------------------------------------
# Not the release preset: the fake signing service is a test helper (built only with the tests
# on), and the headless road needs the WebDriver automation, which release builds leave out.
# Only the two programs are built, optimised. The demo build has an application identifier of
# its own, so its launch link never goes to an installed agent that happens to be running.
say "Building the agent and the fake signing service (build/demo)"
BUILD="$ROOT/build/demo"
IDENTIFIER=br.com.korvel.signing-agent.demo
configure_log=$(mktemp)
if ! cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=ON \
  -DKORVEL_WEBDRIVER=ON -DKORVEL_APP_IDENTIFIER="$IDENTIFIER" \
  >"$configure_log" 2>&1; then
  cat "$configure_log" >&2
  rm -f "$configure_log"
  exit 1
fi
rm -f "$configure_log"
cmake --build "$BUILD" -j "$(nproc)" --target korvel-signing-agent fake-signing-service
AGENT="$BUILD/app/korvel-signing-agent"
SERVICE="$BUILD/tools/fake-service/fake-signing-service"

# ---- what the demo starts, and its clean-up -------------------------------------------------
TMP=$(mktemp -d "${TMPDIR:-/tmp}/korvel-demo.XXXXXX")
service_pid=""
agent_pid=""
driver_pid=""
watch_pid=""
stop_pid() {  # pid: SIGTERM, then SIGKILL after 5 s; waits for it
  local pid=$1 i
  [[ -n "$pid" ]] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$watch_pid"
  stop_pid "$driver_pid"
  stop_pid "$agent_pid"
  stop_pid "$service_pid"
  exec 3>&-
  if [[ $keep == 1 ]]; then
    echo "demo: kept $TMP"
  else
    rm -rf -- "$TMP"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- the token ------------------------------------------------------------------------------
say "Making a throw-away SoftHSM2 token"
bash tools/token-fixture/make-token.sh "$TMP/token"
fixture() { sed -n "s/^$1=//p" "$TMP/token/fixture.env"; }
PIN=$(fixture KORVEL_FIXTURE_PIN)
export SOFTHSM2_CONF
SOFTHSM2_CONF=$(fixture SOFTHSM2_CONF)
echo "token \"$(fixture KORVEL_FIXTURE_TOKEN_LABEL)\":" \
  "e-CPF \"$(fixture KORVEL_FIXTURE_PF_LABEL)\", e-CNPJ \"$(fixture KORVEL_FIXTURE_PJ_LABEL)\"," \
  "PIN $PIN"

# The agent's files go to the temporary folder, not to the home folder.
mkdir -p "$TMP/logs"
export KORVEL_AGENT_LOG_DIR="$TMP/logs"
export KORVEL_AGENT_CONFIG="$TMP/agent.toml"
export KORVEL_AGENT_TRUSTED="$TMP/trusted_origins.toml"
unset KORVEL_AGENT_DEV KORVEL_DEV_REQUEST KORVEL_PKCS11_MODULE

# ---- the signing service --------------------------------------------------------------------
say "Starting the fake signing service on 127.0.0.1"
REQUEST="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
cat >"$TMP/request.json" <<'EOF'
{
  "request_id": "demo-0001",
  "status": "pending",
  "expires_at": "2099-12-31T23:59:59Z",
  "document": {"name": "Contrato de prestação de serviços.pdf", "version_number": 3},
  "project": {"name": "Projeto Demonstração"},
  "user": {"name": "Fulano de Tal"},
  "meaning": "Aprovação do contrato"
}
EOF
# The service ends when its standard input closes or on SIGTERM; a FIFO held open here keeps its
# input open for as long as the demo runs.
mkfifo "$TMP/service.in"
exec 3<>"$TMP/service.in"
"$SERVICE" --token "$REQUEST" --info "$TMP/request.json" <&3 >"$TMP/service.out" \
  2>"$TMP/service.err" &
service_pid=$!
port=""
for ((i = 0; i < 100; i++)); do
  port=$(head -n1 "$TMP/service.out" 2>/dev/null || true)
  [[ -n "$port" ]] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ -z "$port" ]]; then
  echo "demo: the fake signing service did not start:" >&2
  cat "$TMP/service.err" >&2
  exit 1
fi
ORIGIN="http://127.0.0.1:$port"
encode() {  # a text as a query value
  python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"
}
LINK="korvel-sign:sign?origin=$(encode "$ORIGIN")&request=$REQUEST"
echo "service: $ORIGIN, request $REQUEST"
echo "launch link: $LINK"

# Stops the service and reports what it saw of the request; succeeds when it verified a
# signature.
service_report() {
  stop_pid "$service_pid"
  service_pid=""
  local report
  report=$(grep -E '^request fetched' "$TMP/service.err" || true)
  echo "signing service: ${report:-no report}"
  if [[ "$report" == *"signature valid"* ]]; then
    echo "The signing service verified the signature (RSA/SHA-256) against the certificate" \
      "the agent sent."
    return 0
  fi
  echo "The signing service received no valid signature."
  return 1
}

# ---- the agent ------------------------------------------------------------------------------
if [[ $headless == 1 ]]; then
  say "No display: driving the agent under Xvfb through WebKitWebDriver"
  mkdir -p -- "$shots"
  for name in 1-idle 2-origin 3-token 4-request 5-wrong-pin 6-done 7-error; do
    rm -f -- "$shots/$name.png"
  done
  python3 tools/demo/drive.py --agent "$AGENT" --link "$LINK" \
    --bad-link "korvel-sign:sign?origin=$(encode "$ORIGIN")&request=unknown-request" \
    --pin "$PIN" --tokens "$TMP/token/tokens" --identifier "$IDENTIFIER" --out "$shots" &
  driver_pid=$!
  status=0
  wait "$driver_pid" || status=$?
  driver_pid=""
  if [[ $status -ne 0 ]]; then
    echo "demo: the headless road failed (status $status); agent.log:" >&2
    tail -n 30 "$TMP/logs/agent.log" >&2 2>/dev/null || true
    exit 1
  fi
  say "Result"
  echo "screenshots: $shots"
  service_report
else
  cat <<EOF

  The agent opens in development mode ("modo dev") on the launch link of the sample request.

    1. "Confirmar servidor": the service on $ORIGIN is not a known server.
       Click "Confiar e continuar".
    2. "Assinar digitalmente": the request and the two test certificates (e-CPF and e-CNPJ).
       Pick one, type the PIN  $PIN  and click "Assinar".
    3. "Documento assinado": click "Fechar".

  The agent's log: $TMP/logs/agent.log

EOF
  "$AGENT" --dev "$LINK" 2>"$TMP/agent.stderr" &
  agent_pid=$!
  # The service's word on the signature, in this terminal as soon as it has checked it (tail
  # ends with the agent).
  tail -n +1 -F --pid="$agent_pid" "$TMP/service.err" 2>/dev/null |
    grep --line-buffered '^signature received' &
  watch_pid=$!
  status=0
  wait "$agent_pid" || status=$?
  agent_pid=""
  if [[ $status -ne 0 ]]; then
    echo "demo: the agent ended with status $status:" >&2
    tail -n 20 "$TMP/agent.stderr" >&2
  fi
  stop_pid "$watch_pid"
  watch_pid=""
  say "Result"
  service_report
fi
