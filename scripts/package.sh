#!/usr/bin/env bash
# Builds the Debian package of q7 from a Release build: build-release/q7_<version>_<arch>.deb.
#   scripts/package.sh            BUILD_DIR=... (default build-release), JOBS=... (default: the build tool's choice)
# The package installs under /usr what `cmake --install` installs (programs, web-process extension, desktop entry,
# icons, AppStream metadata); its library dependencies come from the binaries (dpkg-shlibdeps). The package
# manager's triggers update the desktop, MIME and icon caches, so the package has no maintainer scripts, and
# removing it leaves the users' own data (~/.config, ~/.local/share, ~/.cache) alone. What is missing (system
# packages, the npm folders a build embeds) is installed first, as scripts/run.sh and scripts/test.sh do.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=$(realpath -m "${BUILD_DIR:-build-release}")
jobs=()
[ -n "${JOBS:-}" ] && jobs=(-j "$JOBS")

for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing (apt-get install dpkg-dev)" >&2; exit 1; }
done

# Debian's hardening flags, as a package build of Debian would use them.
export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
# Without their -g: the programs are stripped, and the build's own line tables are enough for a Release build.
no_debug() { sed -E 's/(^| )-g( |$)/ /'; }
CFLAGS="$(dpkg-buildflags --get CFLAGS | no_debug) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS | no_debug) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQ7_PACKAGE_KIND=deb -DQ7_BUILD_TESTS=OFF -DQ7_BUILD_BENCH=OFF
cmake --build "$build" "${jobs[@]}"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
work="$build/package"
stage="$work/root"
rm -rf "$work"
mkdir -p "$stage/DEBIAN"
DESTDIR="$stage" cmake --install "$build"
# Stripped as Debian's own packages are: no symbols, no compiler notes.
strip --remove-section=.comment --remove-section=.note "$stage/usr/bin/"*
find "$stage/usr/lib" -name '*.so' -exec strip --remove-section=.comment --remove-section=.note --strip-unneeded {} +

gzip -9n "$stage/usr/share/man/man1/"*.1

# Documentation every package carries: the copyright notices and a compressed changelog (of a native package: the
# package's version is q7's own).
doc="$stage/usr/share/doc/q7"
install -d "$doc"
install -m 0644 packaging/debian/copyright "$doc/copyright"
{
  echo "q7 ($version) unstable; urgency=medium"
  echo
  echo "  * q7 $version."
  echo
  echo " -- ${Q7_DEB_MAINTAINER:-q7 contributors <q7@vellumcore.com>}  $(date -R -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n > "$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

# Plain permissions whatever the umask: folders and programs 0755, everything else (the extension too) 0644.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/"*

# The libraries the programs and the extension link, as package relations. dpkg-shlibdeps reads a
# debian/control, so it runs in a folder of its own with the smallest one.
mkdir -p "$work/shlibs/debian"
printf 'Source: q7\n\nPackage: q7\nArchitecture: any\n' > "$work/shlibs/debian/control"
mapfile -t objects < <(find "$stage/usr" -type f \( -path '*/bin/*' -o -name '*.so' \))
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "${objects[@]/#/-e}" | sed -n 's/^shlibs:Depends=//p')
# libcurl, libzip and libcrypto are opened on first use rather than linked (they would weigh on every start), so
# no binary names them.
shlibs="$shlibs, libcurl4 (>= 7.88), libzip4 (>= 1.7), libssl3 (>= 3.0)"

cat > "$stage/DEBIAN/control" <<EOF
Package: q7
Version: $version
Architecture: $arch
Maintainer: ${Q7_DEB_MAINTAINER:-q7 contributors <q7@vellumcore.com>}
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $shlibs, git, xdg-utils
Recommends: gh, openssh-client, sqlite3, gnome-keyring | org.freedesktop.secrets
Section: devel
Priority: optional
Description: desktop workspace for developers and AI coding agents
 q7 brings projects, files, terminals, git, pull-request review and a
 built-in browser into one window, and lets AI coding agents work in it
 under the user's eye: they connect through a local control endpoint, the
 q7 command line and an MCP server, and the user can pause them, refuse
 their requests and read their activity.
EOF
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb="$build/q7_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb"
echo "package: ${deb#"$PWD/"}"
