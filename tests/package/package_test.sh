#!/usr/bin/env bash
# The Debian package on this very machine: built from the release tree and checked by lintian, installed
# with apt-get, its unit checked by systemd-analyze (and its sandbox scored), the unit's own command started
# as the unit's user with the unit's environment and, as far as this machine allows without systemd as
# PID 1, inside the unit's sandbox; a search answered through it, then purged.
# Needs root (it installs a package); exits 77, which ctest counts as skipped, without it.
#
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
# shellcheck source=SCRIPTDIR/../support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"
src=$1
build=$2

[ "$(id -u)" -eq 0 ] || skip "installing the package needs root; run the package test as root"
for tool in dpkg-deb dpkg-shlibdeps systemd-analyze setpriv curl flock lintian unshare; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/bootstrap installs it)"
done
/usr/bin/python3 -c "import seccomp" 2>/dev/null || fail "python3-seccomp is missing (scripts/bootstrap installs it)"

# One run at a time on this machine: two would install and purge the same package under each other.
exec 9>/var/lock/veltrin-package-test.lock
flock -w 600 9 || fail "another package test holds the lock"
if dpkg-query -W -f='${Status}' veltrin 2>/dev/null | grep -q "installed"; then
    skip "a veltrin package is already installed here; this test installs and purges its own"
fi

work=$(mktemp -d)
# Where the sandboxed command can still reach the test's helper: the unit gives it a /tmp of its own.
helpers=$(mktemp -d /run/veltrin-package-test.XXXXXX)
chmod 0755 "$helpers"
install -m 0755 "$src/tests/package/unit_sandbox.py" "$helpers/unit_sandbox.py"
pids=()
installed=0
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ "$installed" = 1 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 veltrin >/dev/null 2>&1 || true
    fi
    rm -rf "$work" "$helpers"
}
trap cleanup EXIT

step "build the package"
deb=$("$src/scripts/package" "$build" "$work" | tail -n1)
version=$("$build/veltrin-server" --version | awk '{print $2}')
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "veltrin_${version}_${arch}.deb" ] || fail "package named $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libc6 libstdc++6 libcurl4 adduser; do
    [[ ",$depends" == *", $needed"* || "$depends" == "$needed"* ]] || fail "Depends lacks $needed"
done

step "lintian $(basename "$deb")"
# Errors and warnings fail; a deliberate one is overridden, with its reason, in the package itself.
set +e
findings=$(lintian --fail-on error,warning "$deb" 2>&1); status=$?
set -e
findings=$(grep -v "running with root privileges" <<<"$findings" || true)
[ -z "$findings" ] || echo "$findings"
[ "$status" = 0 ] && ! grep -q "^[EW]: " <<<"$findings" || fail "lintian: status $status"

step "install it with apt-get"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install"; }
dpkg-query -W -f='${Status}' veltrin | grep -q "install ok installed" || fail "not installed"

step "the installed files"
[ "$(/usr/bin/veltrin-server --version)" = "veltrin-server $version" ] || fail "--version from /usr/bin"
[ "$(stat -c '%U:%G %a' /etc/veltrin/veltrin.env)" = "root:root 600" ] || fail "env file not root's 0600"
dpkg-query -W -f='${Conffiles}' veltrin | grep -q "/etc/veltrin/veltrin.env" || fail "env file is no conffile"
[ -s /usr/share/doc/veltrin/veltrin-server.help.txt ] || fail "no --help text in /usr/share/doc/veltrin"
grep -q -- "--host" /usr/share/doc/veltrin/veltrin-server.help.txt || fail "help text incomplete"
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd veltrin) || fail "no user veltrin"
[ "$uid" -lt 1000 ] || fail "veltrin is not a system user (uid $uid)"
[ "$home" = /var/lib/veltrin ] || fail "home of veltrin is $home"
[[ "$shell" == */nologin || "$shell" == */false ]] || fail "veltrin has the shell $shell"
[ "$(stat -c '%U %a' /var/lib/veltrin)" = "veltrin 700" ] || fail "/var/lib/veltrin is $(stat -c '%U %a' /var/lib/veltrin)"

unit=/lib/systemd/system/veltrin.service
step "systemd-analyze verify $unit"
man_check=()
# A machine that leaves out manual pages (dpkg path-exclude) cannot satisfy the Documentation= check.
[ -f /usr/share/man/man1/veltrin-server.1.gz ] && command -v man >/dev/null || man_check=(--man=no)
systemd-analyze verify "${man_check[@]}" "$unit" || fail "systemd-analyze verify"
for setting in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
    ReadWritePaths=/var/lib/veltrin Restart=on-failure User=veltrin; do
    grep -qx "$setting" "$unit" || fail "unit lacks $setting"
done

step "systemd-analyze security: the unit's exposure is OK (2.0 or less)"
systemd-analyze security --offline=true "$unit" | tail -n1
systemd-analyze security --offline=true --threshold=20 "$unit" >/dev/null || fail "the unit's exposure is above 2.0"

# The unit's settings, read from the installed file.
unit_value() { sed -n "s/^$1=//p" "$unit"; }
user=$(unit_value User)
pre=$(unit_value ExecStartPre)
pre=${pre#+}
exec_start=$(unit_value ExecStart)
env_file=$(unit_value EnvironmentFile)
env_file=${env_file#-}

step "a missing or unreadable settings file: one line, status 1"
mv /etc/veltrin/veltrin.env "$work/veltrin.env.saved"
set +e
out=$($pre 2>&1); status=$?
set -e
mv "$work/veltrin.env.saved" /etc/veltrin/veltrin.env
echo "$out"
[ "$status" = 1 ] && [ "$(echo "$out" | wc -l)" = 1 ] && [[ "$out" == *"$env_file"*missing* ]] ||
    fail "missing file: status $status"
mkdir "$work/not-a-file"
set +e
out=$(${pre% *} "$work/not-a-file" 2>&1); status=$?
set -e
echo "$out"
[ "$status" = 1 ] && [[ "$out" == *"not a regular file"* ]] || fail "a folder: status $status"
# A file the reader may not open: the unit's check as root never meets one, so it runs here as nobody.
set +e
out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups $pre 2>&1); status=$?
set -e
echo "$out"
[ "$status" = 1 ] && [[ "$out" == *"cannot be read: Permission denied"* ]] || fail "unreadable: status $status"
$pre || fail "the installed file is refused"

step "the unit's command as $user with the unit's environment, inside its sandbox"
provider_out=$work/provider.out
"$build/tools/fake-provider/fake-provider" --port 0 >"$provider_out" 2>"$work/provider.err" &
pids+=($!)
wait_until 10 grep -q . "$provider_out" || fail "fake provider did not start"
provider_port=$(head -n1 "$provider_out")

# The file system systemd would lay out for the unit, where this machine lets the test make a mount
# namespace; else the command runs on the machine's own (and says so).
mounts=(unshare --mount --propagation private -- bash "$src/tests/package/unit_mounts.sh" "$unit" --)
if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "no mount namespace here: ProtectSystem=, ProtectHome=, PrivateTmp=, PrivateDevices=, ProtectProc= not reproduced"
    mounts=()
fi
echo "not reproduced here (systemd-analyze scores them): PrivateUsers=, PrivateIPC=, ProtectClock=, ProtectHostname=, ProtectKernelLogs=, RemoveIPC="
# The system-call rules are in force: the unit forbids new namespaces.
setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
    /usr/bin/python3 "$helpers/unit_sandbox.py" "$unit" -- unshare --user true 2>/dev/null &&
    fail "a new namespace was allowed inside the unit's system-call rules"

started=0
# Below the range the system deals out to other programs' sockets.
read -r ephemeral _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || ephemeral=32768
for attempt in 1 2 3 4 5; do
    port=$((12000 + RANDOM % (ephemeral - 12000)))
    ss -Hltn "sport = :$port" | grep -q . && continue
    cat >/etc/veltrin/veltrin.env <<SETTINGS
# written by the package test
AI_API_URL=http://127.0.0.1:$provider_port
AI_API_KEY=provider-key
AI_SEARCH_MODEL_ID=search-model
AI_HTTP_API_KEY=package-test-key
AI_HTTP_HOST=127.0.0.1
AI_HTTP_PORT=$port
SETTINGS
    # What systemd would give the command: the unit's Environment= lines, then the file, which overrides them.
    environment=()
    while IFS= read -r line; do environment+=("$line"); done < <(unit_value Environment)
    while IFS= read -r line; do
        [[ "$line" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] && environment+=("$line")
    done <"$env_file"
    read -r -a argv <<<"$exec_start"
    # Every step execs the next, so $! is the server's own id. No capabilities (CapabilityBoundingSet=),
    # the unit's system-call rules, and its file system when this machine gives mount namespaces.
    (cd / && exec "${mounts[@]}" setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
        --bounding-set=-all --inh-caps=-all /usr/bin/python3 "$helpers/unit_sandbox.py" "$unit" -- \
        env -i "${environment[@]}" "${argv[@]}") >"$work/server.out" 2>"$work/server.err" &
    server=$!
    pids+=($server)
    if wait_until 10 curl -fs -o /dev/null "http://127.0.0.1:$port/health"; then started=1; break; fi
    cat "$work/server.err"
    grep -q "已被其他程序占用\|已被占用" "$work/server.err" || fail "the unit's command did not serve /health"
done
[ "$started" = 1 ] || fail "no free port found"
health=$(curl -fsS "http://127.0.0.1:$port/health")
echo "$health"
[[ "$health" == *'"status":"healthy"'* ]] || fail "/health: $health"
[ "$(ps -o user= -p "$server")" = "$user" ] || fail "the server runs as $(ps -o user= -p "$server")"
[ -e "/var/lib/veltrin/.veltrin/server-$port.lock" ] || fail "no state under /var/lib/veltrin"
head -n2 "$work/server.err" | grep "^unit_"
# libcurl, opened at run time, must come with the package's dependencies: a search goes to the provider.
answer=$(curl -fsS -H "Authorization: Bearer package-test-key" -H "Content-Type: application/json" \
    -d '{"query":"package"}' "http://127.0.0.1:$port/api/search") || fail "search through the installed server"
echo "$answer"
[[ "$answer" == *simulated* ]] || fail "search answer: $answer"
kill -INT "$server"
wait "$server" || fail "the server ended with status $?"

step "purge"
installed=0
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 veltrin >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get purge"; }
dpkg-query -W -f='${Status}' veltrin 2>/dev/null | grep -q "installed" && fail "still installed"
for gone in /usr/bin/veltrin-server "$unit" /etc/veltrin /var/lib/veltrin /usr/libexec/veltrin /usr/share/doc/veltrin; do
    [ ! -e "$gone" ] || fail "$gone is left after purge"
done
echo "PASS"
