#!/usr/bin/env bash
# Builds the self-update package of this version, signs it and writes the update manifest.
#
# The package is the gzip-compressed tar of the installation folder that the self-updater
# replaces: exactly what `cmake --install` writes under a prefix named korvel-signing-agent, with
# its marker .korvel-self-update. The manifest (latest.json) offers it to every agent of this
# platform under the key the agent looks up first, linux-<arch>-tarball.
#
# Usage: scripts/build-update.sh --key SECRET_KEY --url-base URL [options]
#   --key FILE       the minisign secret key that signs update packages (never one kept in the
#                    repository; minisign asks for its password)
#   --pubkey FILE    its public key (minisign.pub): built into the release build's agent, so
#                    that the version installed can verify the next one; the signature made is
#                    checked with it. Required unless --build-dir is given.
#   --url-base URL   the HTTPS folder the package is uploaded to; the manifest's "url" is
#                    URL/<package file name>
#   --notes TEXT     the release notes shown to the user (Portuguese); --notes-file FILE reads them
#   --out DIR        where the package, its .minisig and latest.json go (default: build/update)
#   --build-dir DIR  an existing build to package as it is (default: the release preset, built
#                    in build/release)
#   --prefix DIR     the installation folder the package is made for (its desktop entry names
#                    it); its name must be korvel-signing-agent (default:
#                    /opt/korvel-signing-agent)
#   --pub-date DATE  the publication time, RFC 3339 (default: now, UTC)
# Prints the three files' paths.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
cmake=${CMAKE:-cmake}
key="" pubkey="" url_base="" notes="" out="$src/build/update" build="" prefix=/opt/korvel-signing-agent
pub_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
usage() { sed -n '9,25p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=$2; shift 2 ;;
    --pubkey) pubkey=$2; shift 2 ;;
    --url-base) url_base=${2%/}; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --notes-file) notes=$(cat "$2"); shift 2 ;;
    --out) out=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --prefix) prefix=${2%/}; shift 2 ;;
    --pub-date) pub_date=$2; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$key" ] && [ -n "$url_base" ] || usage
[ -f "$key" ] || { echo "no secret key at $key" >&2; exit 1; }
case "$url_base" in https://*) ;; *) echo "--url-base must be an HTTPS URL" >&2; exit 1 ;; esac
case "$prefix" in /*/korvel-signing-agent) ;; *)
  echo "--prefix must be an absolute folder named korvel-signing-agent" >&2; exit 1 ;;
esac

[ -z "$pubkey" ] || [ -f "$pubkey" ] || { echo "no public key at $pubkey" >&2; exit 1; }
if [ -z "$build" ]; then
  [ -n "$pubkey" ] || { echo "--pubkey is required to build the release" >&2; exit 1; }
  build="$src/build/release"
  "$cmake" --preset release "-DKORVEL_UPDATER_PUBKEY=$(base64 -w0 "$pubkey")" >/dev/null
  "$cmake" --build --preset release -j "$(nproc)"
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
# The architecture's name as the agent puts it in its platform key.
case "$(uname -m)" in
  x86_64) arch=x86_64 ;;
  aarch64 | arm64) arch=aarch64 ;;
  i386 | i686) arch=i686 ;;
  armv7l | armv7*) arch=armv7 ;;
  riscv64) arch=riscv64 ;;
  *) echo "the updater knows no architecture $(uname -m)" >&2; exit 1 ;;
esac

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Staged (DESTDIR), so that nothing is registered with this machine's desktop.
DESTDIR="$work/stage" "$cmake" --install "$build" --prefix "$prefix" >/dev/null
root="$work/stage$prefix"
if [ ! -f "$root/.korvel-self-update" ] || [ ! -x "$root/bin/korvel-signing-agent" ]; then
  echo "the installation under $prefix lacks the marker or the launcher" >&2
  exit 1
fi

name="korvel-signing-agent_${version}_linux-${arch}.tar.gz"
package="$out/$name"
mtime=${SOURCE_DATE_EPOCH:-$(date -u -d "$pub_date" +%s)}
tar -C "$root" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" -cf - . |
  gzip -9n >"$package"
rm -f "$package.minisig"
minisign -S -s "$key" -m "$package" -x "$package.minisig" \
  -t "korvel-signing-agent $version linux-$arch" >/dev/null
if [ -n "$pubkey" ]; then
  minisign -V -q -p "$pubkey" -m "$package" -x "$package.minisig" ||
    { echo "the signature does not verify with $pubkey" >&2; exit 1; }
fi

python3 - "$out/latest.json" "$version" "$notes" "$pub_date" "linux-$arch-tarball" \
  "$url_base/$name" "$package.minisig" <<'EOF'
import base64, datetime, json, sys
path, version, notes, pub_date, platform, url, signature_file = sys.argv[1:]
datetime.datetime.fromisoformat(pub_date.replace("Z", "+00:00"))  # an RFC 3339 instant
with open(signature_file, "rb") as f:
    signature = base64.b64encode(f.read()).decode()
manifest = {"version": version}
if notes:
    manifest["notes"] = notes
manifest["pub_date"] = pub_date
manifest["platforms"] = {platform: {"url": url, "signature": signature}}
with open(path, "w", encoding="utf-8") as f:
    json.dump(manifest, f, ensure_ascii=False, indent=2)
    f.write("\n")
EOF
printf '%s\n' "$package" "$package.minisig" "$out/latest.json"
