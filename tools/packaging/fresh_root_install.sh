#!/usr/bin/env bash
# The Debian package on a clean Debian 12: installs it with apt into a fresh debootstrapped
# bookworm root (minbase, nothing else), checks that the desktop then names its entry as the
# handler of korvel-sign: links, opens two links through xdg-open (the first starts the agent,
# the second is handed over to it) and reads the agent's log, then purges the package and checks
# that nothing of it is left.
#
# Usage (as root): tools/packaging/fresh_root_install.sh build/korvel-signing-agent_<v>_<arch>.deb
#   --prepare   only make the cached base root (/tmp/korvel-deb-root-base.tar) and stop
#   KORVEL_KEEP_ROOT=1 keeps the root folder for a look afterwards.
# The mounts live in a private mount namespace and the processes in a PID namespace of their
# own, so nothing reaches the host's mounts and nothing started in the root outlives the test.
# Takes 2-4 minutes (plus a few for the first base root); needs the network to Debian's mirror.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
base=/tmp/korvel-deb-root-base.tar

make_base() {
  local r=$1
  local mirror
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  command -v debootstrap >/dev/null ||
    apt-get install -y -qq -o DPkg::Lock::Timeout=600 debootstrap >/dev/null
  debootstrap --variant=minbase bookworm "$r" ${mirror:+"$mirror"} >"$r.debootstrap.log" 2>&1 ||
    { echo "debootstrap failed (see $r.debootstrap.log)" >&2; return 1; }
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    rm -f "$r/etc/apt/sources.list"
    cp /etc/apt/sources.list.d/debian.sources "$r/etc/apt/sources.list.d/"
  fi
  tar -C "$r" -cf "$base.part" . && mv "$base.part" "$base"
}

[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
if [ "${1:-}" = --prepare ]; then
  [ -s "$base" ] && exit 0
  tmp=$(mktemp -d /tmp/korvel-deb-root.XXXXXX)
  make_base "$tmp/r"
  rm -rf "$tmp"
  exit 0
fi
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 PACKAGE.deb | --prepare" >&2; exit 2; }
deb=$(realpath "$1")

work=$(mktemp -d /tmp/korvel-deb-root.XXXXXX)
r="$work/r"
[ "${KORVEL_KEEP_ROOT:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
if [ ! -s "$base" ]; then
  make_base "$r"
else
  mkdir -p "$r" && tar -C "$r" -xf "$base"
fi
cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
cp "$deb" "$r/tmp/"
cp "$here/in_fresh_root.sh" "$r/tmp/"

start=$(date +%s)
set +e
unshare -m -p -f --propagation private bash -c "mount -t proc proc '$r/proc' && \
  mount --rbind /dev '$r/dev' && mount --rbind /sys '$r/sys' && \
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  chroot '$r' bash /tmp/in_fresh_root.sh '/tmp/$(basename "$deb")'" </dev/null
rc=$?
set -e
echo "fresh-root install test: exit $rc in $(($(date +%s) - start)) s${KORVEL_KEEP_ROOT:+ (root kept in $r)}"
exit $rc
