#!/usr/bin/env bash
# A release binary serving: --version, an MCP session over stdio with the official SDK client
# (initialize, tools/list, a search through tools/call) and a REST search in http mode, against the fake
# provider. The aarch64 one, cross-built by scripts/release, runs under qemu-user.
# Exits 77, which ctest counts as skipped, when the binary is not built, or for aarch64 when qemu-user or
# the arm64 libraries it runs on (scripts/release-deps installs both) are missing.
#
# Usage: serve_test.sh SOURCE_DIR BUILD_DIR ARCH
set -euo pipefail
# shellcheck source=SCRIPTDIR/../support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"
src=$1
build=$2
arch=$3
binary=$src/build-release-$arch/veltrin-server

[ -x "$binary" ] || skip "no $arch release binary at $binary (scripts/release builds it)"
command=("$binary")
if [ "$arch" != "$(uname -m)" ]; then
    [ "$arch" = aarch64 ] || skip "no way to run an $arch binary here"
    qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64 || true)
    [ -n "$qemu" ] || skip "no qemu-user to run an aarch64 binary (scripts/release-deps installs it)"
    [ -e /lib/ld-linux-aarch64.so.1 ] && [ -e /usr/lib/aarch64-linux-gnu/libcurl.so.4 ] ||
        skip "no arm64 glibc and libcurl to run on (scripts/release-deps installs them)"
    # The arm64 loader and libraries are found under the prefix /, where multiarch keeps them.
    command=("$qemu" -L / "$binary")
fi
provider=$build/tools/fake-provider/fake-provider
[ -x "$provider" ] || fail "no fake provider at $provider"
[ -d "$src/tests/sdk/node_modules/@modelcontextprotocol/sdk" ] || fail "no MCP SDK (scripts/bootstrap installs it)"

version=$("${command[@]}" --version)
echo "$version (${command[*]})"
expected=$(sed -n 's/^project(veltrin VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$version" = "veltrin-server $expected" ] || fail "--version gave '$version'"

cd "$src/tests/sdk"
VELTRIN_COMMAND=$(printf '%s\n' "${command[@]}" | node -e \
    'console.log(JSON.stringify(require("fs").readFileSync(0, "utf8").trim().split("\n")))') \
    FAKE_PROVIDER=$provider node --test release_binary.test.mjs
