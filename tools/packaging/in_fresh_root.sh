#!/usr/bin/env bash
# Runs inside the fresh root that fresh_root_install.sh makes (as its PID namespace's first
# process): installs the package given, opens links through the desktop's handler, purges it.
set -uo pipefail
deb=$1
pkg=korvel-signing-agent
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0 "$@"; }

apt_get update -qq || exit 1
# As a user would: apt with its defaults (the recommended packages come along).
apt install -y -q "$deb" >/tmp/apt-install.log 2>&1 || { tail -n 30 /tmp/apt-install.log; exit 1; }
grep -E "^(Setting up ($pkg|opensc-pkcs11|pcscd|desktop-file-utils|xdg-utils) |Processing triggers for desktop-file-utils)" \
  /tmp/apt-install.log || true

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in "$pkg" opensc-pkcs11 pcscd desktop-file-utils xdg-utils; do
  check "$p installed" installed "$p"
done
handler=$(xdg-mime query default x-scheme-handler/korvel-sign)
check "xdg-mime names the package's entry as the korvel-sign: handler ($handler)" \
  test "$handler" = "$pkg.desktop"

# The test's own tools: a display for the agent's window.
apt_get install -y -qq --no-install-recommends xvfb xauth >/dev/null || exit 1
export HOME=/root XDG_RUNTIME_DIR=/tmp/runtime KORVEL_AGENT_LOG_DIR=/tmp/agent-logs NO_AT_BRIDGE=1
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
Xvfb :5 -nolisten tcp >/tmp/xvfb.log 2>&1 &
export DISPLAY=:5
for _ in $(seq 50); do [ -e /tmp/.X11-unix/X5 ] && break; sleep 0.1; done

log=$KORVEL_AGENT_LOG_DIR/agent.log
count() {  # count PATTERN: the log's lines that hold it (0 without a log)
  local n
  n=$(grep -c -- "$1" "$log" 2>/dev/null) || true
  echo "${n:-0}"
}
wait_log() {  # wait_log PATTERN COUNT SECONDS
  local deadline=$(($(date +%s) + $3))
  while [ "$(count "$1")" -lt "$2" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
link() { echo "korvel-sign:sign?origin=https%3A%2F%2F127.0.0.1%3A9&request=$1"; }
# The first link starts the agent through the desktop entry.
xdg-open "$(link pacote-1)" >/tmp/xdg-open-1.log 2>&1 &
check "the agent started from the link" wait_log "Korvel Signing Agent iniciado" 1 60
check "it received the link" wait_log "URL de lançamento recebido" 1 10
check "it says the package manager updates it" wait_log \
  "INFO instalado pelo pacote Debian: o Agent não se atualiza sozinho" 1 5
# The second is handed over to the running agent by a second start, which ends.
timeout 30 xdg-open "$(link pacote-2)" >/tmp/xdg-open-2.log 2>&1
check "the second start handed its link over and ended (status $?)" test $? -eq 0
check "the running agent received it" wait_log "URL de lançamento recebido" 2 10
check "no second agent started" test "$(count "Korvel Signing Agent iniciado")" -eq 1
agents=$(for p in /proc/[0-9]*; do
  [ "$(readlink "$p/exe" 2>/dev/null)" = "/usr/libexec/$pkg/$pkg-window" ] && echo "${p#/proc/}"
done)
check "one agent process runs the installed window program" test "$(echo "$agents" | wc -w)" -eq 1
echo "--- agent.log"
cat "$log"
echo "--- xdg-open"
cat /tmp/xdg-open-1.log /tmp/xdg-open-2.log
echo "---"
for pid in $agents; do kill "$pid"; done
sleep 1

# Purged, nothing of it is left but the user's own files (the log here).
apt_get purge -y -qq "$pkg" >/tmp/apt-purge.log 2>&1 || { tail -n 20 /tmp/apt-purge.log; exit 1; }
left=$(find / -xdev \( -path /tmp -o -path /root -o -path /proc -o -path /sys -o -path /dev \) \
  -prune -o \( -iname "*korvel*" -print \) 2>/dev/null)
check "no file of the package left (${left:-none})" test -z "$left"
check "no trace in the desktop's cache" \
  bash -c "! grep -rqs korvel /usr/share/applications /etc/xdg /usr/share/icons/hicolor/index.theme"
check "the scheme has no handler any more" test -z "$(xdg-mime query default x-scheme-handler/korvel-sign)"
check "dpkg forgot it" bash -c "! dpkg-query -W $pkg >/dev/null 2>&1"

echo "$failures check(s) failed"
[ "$failures" -eq 0 ]
