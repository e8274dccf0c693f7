#!/usr/bin/env bash
# Lays out the file system a systemd unit's command would see, then execs the command, keeping this
# process's id. For a machine where systemd is not PID 1. Run as root inside a mount namespace of its own:
#   unshare --mount --propagation private -- unit_mounts.sh UNIT_FILE -- COMMAND [ARG...]
# Reproduced from the unit's [Service] section as systemd sets them up: ProtectSystem=strict with
# ReadWritePaths=, ProtectHome=yes, PrivateTmp=yes, PrivateDevices=yes, ProtectProc= and ProcSubset=
# (a /proc of its own). Prints one line to stderr naming what it laid out.
set -euo pipefail
unit=$1
[ "${2:-}" = -- ] || { echo "usage: unit_mounts.sh UNIT_FILE -- COMMAND [ARG...]" >&2; exit 2; }
shift 2

# Read before anything is laid out: the unit may sit where a mount below hides it.
value() { sed -n "/^\[Service\]/,/^\[/s/^$1=//p" "$unit" | tail -n1; }
protect_system=$(value ProtectSystem)
private_devices=$(value PrivateDevices)
protect_home=$(value ProtectHome)
private_tmp=$(value PrivateTmp)
protect_proc=$(value ProtectProc)
proc_subset=$(value ProcSubset)
writable=()
if [ "$protect_system" = strict ]; then
    read -r -a writable <<<"$(sed -n '/^\[Service\]/,/^\[/s/^ReadWritePaths=//p' "$unit" | tr '\n' ' ')"
fi
done_list=()

# Every mount but the kernel's own file systems, deepest last.
mounts() { awk '$2 !~ /^\/(proc|dev)(\/|$)/ && $2 !~ /\\/ {print $2}' /proc/self/mounts; }

if [ "$private_devices" = yes ]; then
    # A /dev with only the pseudo-devices, as systemd gives: laid out beside the old one, then moved in.
    dev=$(mktemp -d /run/unit-mounts-dev.XXXXXX)
    mount -t tmpfs -o mode=0755,nosuid,noexec tmpfs "$dev"
    for node in null zero full random urandom tty; do
        touch "$dev/$node"
        mount --bind "/dev/$node" "$dev/$node"
    done
    mkdir "$dev/shm" "$dev/pts"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dev/shm"
    ln -s /proc/self/fd "$dev/fd"
    mount --move "$dev" /dev
    rmdir "$dev"
    done_list+=(PrivateDevices=yes)
fi

if [ "$protect_system" = strict ]; then
    for path in "${writable[@]}"; do
        mount --bind "$path" "$path"
    done
    while read -r target; do
        keep=0
        for path in "${writable[@]}"; do [ "$target" = "$path" ] && keep=1; done
        [ "$keep" = 1 ] || mount -o remount,bind,ro "$target"
    done < <(mounts)
    if touch /usr/.unit-mounts-check 2>/dev/null; then
        rm -f /usr/.unit-mounts-check
        echo "unit_mounts: /usr stayed writable" >&2
        exit 1
    fi
    done_list+=(ProtectSystem=strict "ReadWritePaths=${writable[*]}")
fi

if [ "$protect_home" = yes ]; then
    for path in /home /root /run/user; do
        [ -d "$path" ] && mount -t tmpfs -o ro,mode=0000,nosuid,nodev,noexec tmpfs "$path"
    done
    done_list+=(ProtectHome=yes)
fi

if [ "$private_tmp" = yes ]; then
    for path in /tmp /var/tmp; do
        mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$path"
    done
    done_list+=(PrivateTmp=yes)
fi

proc_options=()
case "$protect_proc" in invisible | noaccess | ptraceable) proc_options+=("hidepid=$protect_proc") ;; esac
[ "$proc_subset" = pid ] && proc_options+=(subset=pid)
if ((${#proc_options[@]})); then
    options=$(
        IFS=,
        echo "${proc_options[*]}"
    )
    mount -t proc -o "nosuid,nodev,noexec,$options" proc /proc
    done_list+=("/proc with $options")
fi

echo "unit_mounts: laid out ${done_list[*]:-nothing}" >&2
exec "$@"
