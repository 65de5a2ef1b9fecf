#!/usr/bin/env bash
# Builds the Debian package korvel-signing-agent_<version>_<arch>.deb from this tree with the
# release preset, as Debian lays a program out: the launcher in /usr/bin, the window program in
# /usr/libexec/korvel-signing-agent/, the desktop entry (x-scheme-handler/korvel-sign), the icon,
# the AppStream metadata, the manual page, the copyright file and the changelog. The package
# declares no self-update marker: the package manager updates it.
#
# Usage: scripts/build-deb.sh [--out DIR] [--build-dir DIR]
#   --out DIR        where the .deb is written (default: build/)
#   --build-dir DIR  the release build folder (default: build/deb); reused when it exists
# Needs the build dependencies (.ci/install-deps) and dpkg-dev. Prints the .deb's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
out="$src/build"
build="$src/build/deb"
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    *) echo "usage: $0 [--out DIR] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
pkg=korvel-signing-agent
meta="$src/packaging/debian"

# Debian's build flags (hardening included). CMake does not read CPPFLAGS: they join the
# compilers' flags. No debugging information: the programs are stripped, and no debug-symbols
# package is made.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1" | sed -e 's/\(^\| \)-g\( \|$\)/\1/'; }
cflags="$(flags CPPFLAGS) $(flags CFLAGS)"
cxxflags="$(flags CPPFLAGS) $(flags CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake --preset release -B "$build" \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DKORVEL_WINDOW_DIR=libexec/$pkg \
  -DKORVEL_SELF_UPDATE_MARKER=OFF \
  -DKORVEL_PACKAGED_BY=Debian \
  "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_CXX_FLAGS=$cxxflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" >/dev/null
cmake --build "$build" -j "$(nproc)"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
changelog_version=$(dpkg-parsechangelog -l "$meta/changelog" -S Version)
if [ "$changelog_version" != "$version" ]; then
  echo "packaging/debian/changelog names $changelog_version, the project is $version" >&2
  exit 1
fi
if ! grep -q "<release version=\"$version\"" "$meta/br.com.korvel.signing-agent.metainfo.xml"; then
  echo "the AppStream metadata has no release $version" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" >/dev/null
# The desktop's cache is the system's to write (desktop-file-utils' trigger), not the package's.
rm -f "$stage/usr/share/applications/mimeinfo.cache"
if [ -e "$stage/usr/.korvel-self-update" ]; then
  echo "the installation holds the self-update marker" >&2
  exit 1
fi

strip --remove-section=.comment --remove-section=.note \
  "$stage/usr/bin/$pkg" "$stage/usr/libexec/$pkg/$pkg-window"
doc="$stage/usr/share/doc/$pkg"
install -d "$doc" "$stage/usr/share/man/man1" "$stage/usr/share/metainfo"
install -m 644 "$meta/copyright" "$doc/copyright"
gzip -9n -c "$meta/changelog" >"$doc/changelog.gz"
gzip -9n -c "$meta/$pkg.1" >"$stage/usr/share/man/man1/$pkg.1.gz"
install -m 644 "$meta/br.com.korvel.signing-agent.metainfo.xml" "$stage/usr/share/metainfo/"
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +
chmod 755 "$stage/usr/bin/$pkg" "$stage/usr/libexec/$pkg/$pkg-window"

# The dependencies come from the shared libraries the programs link (dpkg-shlibdeps), the
# control file from the source's template (dpkg-gencontrol, which also sums the size).
mkdir -p "$work/src/debian" "$stage/DEBIAN"
cp "$meta/control" "$meta/changelog" "$work/src/debian/"
(
  cd "$work/src"
  dpkg-shlibdeps -Tdebian/substvars "$stage/usr/bin/$pkg" "$stage/usr/libexec/$pkg/$pkg-window"
  dpkg-gencontrol -p"$pkg" -P"$stage" -Tdebian/substvars -fdebian/files
)
(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb="$out/${pkg}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
