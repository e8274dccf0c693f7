#!/usr/bin/env bash
# The release binary on a system that has glibc and nothing else: a root folder holding only the
# dynamic loader, libc and libm. --version and --validate-config work; a serving mode, which needs
# libcurl.so.4, ends at start with status 1 and one line that names the package to install.
# Runs the folder as root with chroot, otherwise in a user namespace (unshare -r); exits 77, which ctest
# counts as skipped, when neither is possible or the binary has not been built.
#
# Usage: no_libcurl_test.sh BINARY
set -euo pipefail
# shellcheck source=SCRIPTDIR/../support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"
binary=$1
[ -x "$binary" ] || skip "no release binary at $binary (scripts/release builds it)"
if [ "$(id -u)" -eq 0 ]; then
    enter=("$(command -v chroot)")
elif unshare -r true 2>/dev/null; then
    enter=("$(command -v unshare)" -r "$(command -v chroot)")
else
    skip "neither root nor user namespaces here, so no private root folder"
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
install -m 0755 "$binary" "$root/veltrin-server"
interpreter=$(readelf -l "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
mkdir -p "$root$(dirname "$interpreter")"
cp "$(readlink -f "$interpreter")" "$root$interpreter"
# The loader itself says where it finds the binary's libraries (as ldd does).
while read -r lib _ path _; do
    [[ "$lib" == lib*.so.* && "$path" == /* ]] || continue
    mkdir -p "$root$(dirname "$path")"
    cp "$(readlink -f "$path")" "$root$path"
done < <("$interpreter" --list "$binary")

# Runs the server in the folder with a configuration from the environment; sets out, err and status.
run() {
    set +e
    out=$(env -i HOME=/ NO_COLOR=1 AI_API_URL=http://127.0.0.1:9 AI_API_KEY=k AI_SEARCH_MODEL_ID=m \
        "${enter[@]}" "$root" /veltrin-server "$@" </dev/null 2>"$root.err")
    status=$?
    set -e
    err=$(cat "$root.err"); rm -f "$root.err"
}

run --version
[ "$status" = 0 ] && [[ "$out" == "veltrin-server "* ]] || fail "--version: status $status, $out $err"
echo "$out: runs with glibc alone"
run --validate-config
[ "$status" = 0 ] || fail "--validate-config needs no libcurl, yet: status $status, $err"

for mode in stdio http; do
    run --mode "$mode" --host 127.0.0.1 --port 9
    echo "--mode $mode: status $status: $err"
    [ "$status" = 1 ] || fail "--mode $mode: status $status"
    [ "$(wc -l <<<"$err")" = 1 ] || fail "--mode $mode: more than one line"
    [[ "$err" == "Error: libcurl.so.4 cannot be loaded ("*")"*"libcurl4 (Debian, Ubuntu)"*"libcurl (RHEL, Fedora)" ]] ||
        fail "--mode $mode: $err"
done
echo "PASS"
