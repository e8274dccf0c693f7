#!/usr/bin/env bash
# The Debian packages of the two release binaries, as scripts/release makes them: the arm64 one (whose
# dependencies are worked out without dpkg-shlibdeps, which reads only this machine's architecture) says
# arm64, depends on what the amd64 one depends on, and holds the same files.
# Exits 77, which ctest counts as skipped, when either release binary has not been built.
#
# Usage: deb_test.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=SCRIPTDIR/../support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"
src=$1
x86_64=$src/build-release-x86_64/veltrin-server
aarch64=$src/build-release-aarch64/veltrin-server
for binary in "$x86_64" "$aarch64"; do
    [ -x "$binary" ] || skip "no release binary at $binary (scripts/release builds it)"
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
amd64=$("$src/scripts/package" --binary "$x86_64" --arch amd64 "$out" "$out" | tail -n1)
arm64=$("$src/scripts/package" --binary "$aarch64" --arch arm64 --runnable "$x86_64" "$out" "$out" | tail -n1)
version=$("$x86_64" --version | awk '{print $2}')
[ "$(basename "$arm64")" = "veltrin_${version}_arm64.deb" ] || fail "named $(basename "$arm64")"

for deb in "$amd64" "$arm64"; do
    echo "$(basename "$deb"): Architecture $(dpkg-deb -f "$deb" Architecture), Depends $(dpkg-deb -f "$deb" Depends)"
done
[ "$(dpkg-deb -f "$arm64" Architecture)" = arm64 ] || fail "arm64 package says $(dpkg-deb -f "$arm64" Architecture)"
[ "$(dpkg-deb -f "$amd64" Architecture)" = amd64 ] || fail "amd64 package says $(dpkg-deb -f "$amd64" Architecture)"
depends=$(dpkg-deb -f "$arm64" Depends)
[ "$depends" = "$(dpkg-deb -f "$amd64" Depends)" ] || fail "Depends differ: $depends"
[[ "$depends" =~ ^libc6\ \(\>=\ 2\.[0-9]+\),\ libcurl4\  ]] || fail "Depends: $depends"
[[ "$depends" != *libstdc++* && "$depends" != *libgcc* ]] || fail "a release binary depends on $depends"

files() { dpkg-deb -c "$1" | awk '{print $1, $2, $NF}' | sed 's/ -> .*//' | sort; }
diff <(files "$amd64") <(files "$arm64") || fail "the two packages hold different files"
file_of() { dpkg-deb --fsys-tarfile "$1" | tar -xOf - ./usr/bin/veltrin-server | od -An -tx1 -j18 -N2 | tr -d ' '; }
# e_machine of the packaged server: 0x3e x86-64, 0xb7 AArch64.
[ "$(file_of "$amd64")" = 3e00 ] || fail "the amd64 package holds no x86-64 server"
[ "$(file_of "$arm64")" = b700 ] || fail "the arm64 package holds no AArch64 server"
echo "PASS"
