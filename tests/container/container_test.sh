#!/usr/bin/env bash
# The container image, built from the release tree's binary by packaging/container/build: its layout and
# digests, its configuration (user, label, port, health check), the same bytes when built twice, and the
# image run as its configuration says (podman when it can run containers here, otherwise the image's root
# file system in mount and PID namespaces, chrooted as the image's user), answering /health, a search
# against the fake provider, and its own health check. Everything runs in a network namespace of its own,
# so the image's port 11000 is free whatever this machine runs.
# Needs root (namespaces, chroot, podman); exits 77, which ctest counts as skipped, without it.
#
# Usage: container_test.sh SOURCE_DIR BUILD_DIR [podman|namespaces]
#   With "namespaces", the image runs in namespaces even where podman could run it.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"
src=$1
build=$2
runner=${3:-podman}

[ "$(id -u)" -eq 0 ] ||
    skip "running the image needs root (namespaces and chroot); run the container test as root"
for tool in jq tar gzip sha256sum curl ip unshare nsenter chroot; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/bootstrap installs it)"
done
case "$(uname -m)" in
x86_64 | aarch64) arch=$(uname -m) ;;
*) skip "no image is built for $(uname -m)" ;;
esac

# One run at a time on this machine: podman's image name is shared.
exec 9>/var/lock/veltrin-container-test.lock
flock -w 600 9 || fail "another container test holds the lock"

work=$(mktemp -d)
netns=veltrin-ct-$$
pids=()
container=""
image_ref=""
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ -n "$container" ]; then podman rm -f -t 0 "$container" >/dev/null 2>&1 || true; fi
    if [ -n "$image_ref" ]; then podman rmi -f "$image_ref" >/dev/null 2>&1 || true; fi
    ip netns delete "$netns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

in_netns() { nsenter --net="/run/netns/$netns" "$@"; }

version=$("$build/veltrin-server" --version | awk '{print $2}')
server_name=$(jq -er .name "$src/server.json")

step "build the image"
"$src/packaging/container/build" "$work/out" "$version" "$build/veltrin-server" >"$work/build.out" ||
    fail "packaging/container/build"
image=$(tail -n1 "$work/build.out")
[ "$image" = "$work/out/veltrin-$version-oci-$arch.tar" ] || fail "image written as $image"
echo "$(basename "$image"): $(stat -c %s "$image") bytes"

step "the same inputs give the same bytes"
"$src/packaging/container/build" "$work/again" "$version" "$build/veltrin-server" >/dev/null || fail "second build"
cmp -s "$image" "$work/again/veltrin-$version-oci-$arch.tar" || fail "two builds differ"

step "the OCI layout and the docker archive name the same blobs"
layout=$work/layout
mkdir -p "$layout"
tar -xf "$image" -C "$layout"
[ "$(jq -r .imageLayoutVersion "$layout/oci-layout")" = 1.0.0 ] || fail "oci-layout"
for blob in "$layout"/blobs/sha256/*; do
    [ "$(sha256sum "$blob" | cut -d' ' -f1)" = "$(basename "$blob")" ] || fail "blob $(basename "$blob") has another digest"
done
blob() { echo "$layout/blobs/sha256/${1#sha256:}"; }
[ "$(jq '.manifests | length' "$layout/index.json")" = 1 ] || fail "index.json lists several manifests"
manifest=$(blob "$(jq -r '.manifests[0].digest' "$layout/index.json")")
[ "$(jq -r '.manifests[0].platform.architecture' "$layout/index.json")" = "$(jq -r .architecture "$(blob "$(jq -r .config.digest "$manifest")")")" ] ||
    fail "index platform and configuration disagree"
config=$(blob "$(jq -r .config.digest "$manifest")")
layer=$(blob "$(jq -r '.layers[0].digest' "$manifest")")
[ "$(jq -r '.layers | length' "$manifest")" = 1 ] || fail "more than one layer"
[ "$(jq -r .config.size "$manifest")" = "$(stat -c %s "$config")" ] || fail "configuration size"
[ "$(jq -r '.layers[0].size' "$manifest")" = "$(stat -c %s "$layer")" ] || fail "layer size"
[ "$layout/$(jq -r '.[0].Config' "$layout/manifest.json")" = "$config" ] || fail "manifest.json names another configuration"
[ "$layout/$(jq -r '.[0].Layers[0]' "$layout/manifest.json")" = "$layer" ] || fail "manifest.json names another layer"
[ "$(jq -r '.[0].RepoTags[0]' "$layout/manifest.json")" = "veltrin:$version" ] || fail "tag"
[ "sha256:$(gzip -dc "$layer" | sha256sum | cut -d' ' -f1)" = "$(jq -r '.rootfs.diff_ids[0]' "$config")" ] ||
    fail "diff_id is not the digest of the uncompressed layer"

step "the image configuration"
jq .config "$config"
user=$(jq -r .config.User "$config")
uid=${user%%:*}
[[ "$uid" =~ ^[0-9]+$ ]] && [ "$uid" -ne 0 ] || fail "the image runs as '$user', not as a numeric non-root user"
[ "$(jq -r '.config.Labels["io.modelcontextprotocol.server.name"]' "$config")" = "$server_name" ] ||
    fail "label io.modelcontextprotocol.server.name is not $server_name"
jq -e '.config.ExposedPorts | has("11000/tcp")' "$config" >/dev/null || fail "port 11000 is not exposed"
[ "$(jq -c '.config.Entrypoint + .config.Cmd' "$config")" = '["/usr/bin/veltrin-server","--mode","http"]' ] ||
    fail "command is $(jq -c '.config.Entrypoint + .config.Cmd' "$config")"
jq -e '.config.Env | index("AI_HTTP_HOST=0.0.0.0")' "$config" >/dev/null || fail "AI_HTTP_HOST is not 0.0.0.0"
[ "$(jq -r '.config.Healthcheck.Test[0]' "$config")" = CMD ] || fail "no health check command"
mapfile -t health_check < <(jq -r '.config.Healthcheck.Test[1:][]' "$config")
[[ "${health_check[*]}" == *"/health"* ]] || fail "the health check does not ask /health"
mapfile -t environment < <(jq -r '.config.Env[]' "$config")
mapfile -t command < <(jq -r '(.config.Entrypoint + .config.Cmd)[]' "$config")

step "the root file system"
rootfs=$work/rootfs
mkdir -p "$rootfs"
tar -xzpf "$layer" --numeric-owner -C "$rootfs"
[ -x "$rootfs${health_check[0]}" ] || fail "the health check's ${health_check[0]} is not in the image"
IFS=: read -r name _ passwd_uid passwd_gid _ home _ < <(awk -F: -v u="$uid" '$3 == u' "$rootfs/etc/passwd") ||
    fail "uid $uid has no entry in /etc/passwd"
echo "user $name ($passwd_uid:$passwd_gid), home $home"
[ "$(stat -c '%u %a' "$rootfs$home")" = "$uid 700" ] || fail "$home is $(stat -c '%u %a' "$rootfs$home")"
jq -e --arg home "HOME=$home" '.config.Env | index($home)' "$config" >/dev/null || fail "HOME is not $home"
[ -s "$rootfs/etc/ssl/certs/ca-certificates.crt" ] || fail "no certificate bundle"
[ -s "$rootfs/var/lib/dpkg/status.d/libcurl4" ] || fail "no package record for libcurl4"
# libcurl and everything it needs, found by the image's own loader without any cache or search path.
chroot "$rootfs" /usr/bin/curl --version >/dev/null || fail "curl does not start inside the image"
[ -z "$(find "$rootfs" -xdev -perm -4000 -o -xdev -perm -2000 | head -n1)" ] || fail "set-id files in the image"

step "a network namespace of the test's own"
ip netns add "$netns"
in_netns ip link set lo up
# Background processes leave the lock's descriptor behind: the lock ends with this script.
# Started without a function or a subshell around it, so that $! is the program's own process.
nsenter --net="/run/netns/$netns" "$build/tools/fake-provider/fake-provider" --port 0 >"$work/provider.out" 2>"$work/provider.err" 9>&- &
pids+=($!)
wait_until 10 grep -q . "$work/provider.out" || fail "fake provider did not start"
provider_port=$(head -n1 "$work/provider.out")
settings=(AI_API_URL="http://127.0.0.1:$provider_port" AI_API_KEY=provider-key AI_SEARCH_MODEL_ID=search-model
          AI_HTTP_API_KEY=container-test-key)

# Podman when it can run a container on this machine (it cannot where, for one, crun meets cgroups in hybrid
# mode: runc can). The limits are lowered: podman's defaults exceed what a sandbox grants.
podman_options=()
mode=namespaces
if [ "$runner" = podman ] && command -v podman >/dev/null; then
    command -v runc >/dev/null && podman_options+=(--runtime runc)
    podman_options+=(--ulimit "nofile=$(ulimit -Sn):$(ulimit -Sn)")
    podman_options+=(--ulimit "nproc=1024:1024")
    if podman load -q -i "$image" >"$work/load.out" 2>&1; then
        image_ref=$(sed -n 's/^Loaded image[^:]*: *//p' "$work/load.out" | tail -n1)
        echo "podman loaded $image_ref"
        [ "$(podman image inspect -f '{{index .Labels "io.modelcontextprotocol.server.name"}}' "$image_ref")" = "$server_name" ] ||
            fail "podman sees another label"
        if podman run --rm "${podman_options[@]}" --network none --entrypoint "${health_check[0]}" "$image_ref" \
            --version >"$work/probe.out" 2>&1; then
            mode=podman
        else
            echo "podman cannot run containers here: $(tail -n1 "$work/probe.out")"
        fi
    else
        cat "$work/load.out"; fail "podman load"
    fi
fi

step "the image's command as its user ($mode)"
if [ "$mode" = podman ]; then
    env_options=()
    for setting in "${settings[@]}"; do env_options+=(-e "$setting"); done
    container=veltrin-ct-$$
    podman run -d --name "$container" "${podman_options[@]}" --network "ns:/run/netns/$netns" \
        "${env_options[@]}" "$image_ref" >/dev/null 9>&- || fail "podman run"
    server_pid=$(podman inspect -f '{{.State.Pid}}' "$container")
    run_health_check() { podman exec "$container" "${health_check[@]}"; }
else
    # What a runtime gives the command: its own mount and PID namespaces, /proc and a few devices, the
    # image's environment with the test's settings after it, the image's user.
    inner='mount -t proc proc "$0/proc" && mount -t tmpfs -o mode=755 tmpfs "$0/dev" &&
        for d in null zero random urandom; do touch "$0/dev/$d" && mount --bind "/dev/$d" "$0/dev/$d"; done &&
        exec "$@"'
    nsenter --net="/run/netns/$netns" unshare --mount --pid --fork --propagation private bash -c "$inner" "$rootfs" \
        env -i "${environment[@]}" "${settings[@]}" "$(command -v chroot)" --userspec="$user" "$rootfs" "${command[@]}" \
        >"$work/server.out" 2>"$work/server.err" 9>&- &
    unshare_pid=$!
    pids+=($unshare_pid)
    wait_until 10 bash -c "ps -o pid= --ppid $unshare_pid | grep -q ." || fail "the namespaces did not start"
    server_pid=$(ps -o pid= --ppid "$unshare_pid" | tr -d ' ')
    run_health_check() {
        nsenter --target "$server_pid" --mount --net chroot --userspec="$user" "$rootfs" "${health_check[@]}"
    }
fi

health() { in_netns curl -fsS --max-time 2 http://127.0.0.1:11000/health; }
if ! wait_until 20 health >/dev/null 2>&1; then
    [ "$mode" = podman ] && podman logs "$container" || cat "$work/server.err"
    fail "the image did not serve /health on port 11000"
fi
answer=$(health)
echo "$answer"
[ "$(jq -r .status <<<"$answer")" = healthy ] && [ "$(jq -r .version <<<"$answer")" = "$version" ] ||
    fail "/health: $answer"
[ "$(ps -o uid= -p "$server_pid" | tr -d ' ')" = "$uid" ] || fail "the server runs as uid $(ps -o uid= -p "$server_pid")"
[ -e "/proc/$server_pid/root$home/.veltrin/server-11000.lock" ] || fail "no state under $home/.veltrin"

step "a search through the image (libcurl and its libraries reach the provider)"
status=$(in_netns curl -sS -o /dev/null -w '%{http_code}' -H "Content-Type: application/json" -d '{"query":"x"}' \
    http://127.0.0.1:11000/api/search)
[ "$status" = 401 ] || fail "a search without the key got $status"
answer=$(in_netns curl -fsS --max-time 30 -H "Authorization: Bearer container-test-key" \
    -H "Content-Type: application/json" -d '{"query":"container"}' http://127.0.0.1:11000/api/search) ||
    fail "search through the image"
echo "$answer"
[[ "$(jq -r .result <<<"$answer")" == *simulated* ]] || fail "search answer: $answer"

step "the image's own health check"
run_health_check || fail "the health check command failed against a healthy server"

step "stop"
if [ "$mode" = podman ]; then
    podman stop -t 10 "$container" >/dev/null || fail "podman stop"
    [ "$(podman inspect -f '{{.State.ExitCode}}' "$container")" = 0 ] ||
        fail "the server ended with status $(podman inspect -f '{{.State.ExitCode}}' "$container")"
else
    kill -TERM "$server_pid"
    wait "$unshare_pid" || fail "the server ended with status $?"
    pids=("${pids[@]/$unshare_pid}")
fi
echo "PASS ($mode)"
