#!/usr/bin/python3
"""Runs a command under the system-call rules of a systemd unit, as systemd would load them for it.

Usage: unit_sandbox.py UNIT_FILE -- COMMAND [ARG...]

For a machine where systemd is not PID 1, so that a service's command can still be proven to work inside
its unit's sandbox. Reproduced from the unit's [Service] section, each as systemd builds it with libseccomp:
  SystemCallFilter= (an allow list, then ~ lines taken out of it; groups expanded by systemd-analyze)
      with SystemCallErrorNumber=, SystemCallArchitectures=native (the filter knows only the native ABI),
  RestrictAddressFamilies=, MemoryDenyWriteExecute=yes, RestrictNamespaces=yes, RestrictRealtime=yes.
The filters are loaded into this process and the command is exec'd, so it keeps this process's id. It
needs no_new_privs set beforehand (setpriv --no-new-privs) when it does not run as root.
Prints one line to stderr naming what it loaded.
"""

import errno
import os
import socket
import subprocess
import sys

import seccomp


def unit_settings(path):
    settings = {}
    section = None
    with open(path, encoding="utf-8") as unit:
        for raw in unit:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section != "[Service]" or "=" not in line:
                continue
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def expand(name, seen=None):
    """The system calls a name stands for: a group (recursively) or one call."""
    seen = set() if seen is None else seen
    if not name.startswith("@"):
        return {name}
    if name in seen:
        return set()
    seen.add(name)
    listing = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True, capture_output=True,
                             text=True).stdout.splitlines()
    calls = set()
    for line in listing[1:]:
        item = line.strip()
        if item and not item.startswith("#"):
            calls |= expand(item, seen)
    return calls


def add_rule(flt, action, call, *args):
    # A call unknown on this architecture (arm_fadvise64_64 on x86-64) cannot be named in its filter.
    try:
        flt.add_rule(action, call, *args)
        return True
    except (RuntimeError, ValueError, OSError):
        return False


def truthy(settings, key):
    return settings.get(key, ["no"])[-1].strip().lower() in ("yes", "true", "on", "1")


def syscall_filter(settings, loaded):
    lines = [v for v in settings.get("SystemCallFilter", []) if v.strip()]
    if not lines:
        return None
    error = settings.get("SystemCallErrorNumber", [None])[-1]
    refusal = seccomp.ERRNO(getattr(errno, error)) if error else seccomp.KILL_PROCESS
    if lines[0].startswith("~"):
        raise SystemExit("unit_sandbox: a deny-list-first SystemCallFilter= is not reproduced here")
    # An allow list starts from @default, as systemd's does; later ~ lines may take calls out of it.
    allowed = expand("@default")
    for line in lines:
        deny = line.startswith("~")
        names = set()
        for word in line.lstrip("~").split():
            names |= expand(word)
        allowed = allowed - names if deny else allowed | names
    flt = seccomp.SyscallFilter(defaction=refusal)
    count = sum(add_rule(flt, seccomp.ALLOW, call) for call in sorted(allowed))
    loaded.append(f"SystemCallFilter ({count} calls allowed, others {error or 'killed'})")
    return flt


def address_family_filter(settings, loaded):
    values = settings.get("RestrictAddressFamilies", [])
    if not values or not values[-1].strip() or values[-1].strip() == "none":
        return None
    names = values[-1].split()
    families = {int(getattr(socket, name)) for name in names}
    flt = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    refusal = seccomp.ERRNO(errno.EAFNOSUPPORT)
    top = 64
    for family in range(top):
        if family not in families:
            add_rule(flt, refusal, "socket", seccomp.Arg(0, seccomp.EQ, family))
    add_rule(flt, refusal, "socket", seccomp.Arg(0, seccomp.GE, top))
    loaded.append("RestrictAddressFamilies=" + " ".join(names))
    return flt


def restriction_filter(settings, loaded):
    flt = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    any_rule = False
    refusal = seccomp.ERRNO(errno.EPERM)
    if truthy(settings, "MemoryDenyWriteExecute"):
        exec_write = 0x4 | 0x2  # PROT_EXEC | PROT_WRITE
        add_rule(flt, refusal, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, exec_write, exec_write))
        for call in ("mprotect", "pkey_mprotect"):
            add_rule(flt, refusal, call, seccomp.Arg(2, seccomp.MASKED_EQ, 0x4, 0x4))
        add_rule(flt, refusal, "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, 0o100000, 0o100000))  # SHM_EXEC
        loaded.append("MemoryDenyWriteExecute=yes")
        any_rule = True
    if truthy(settings, "RestrictNamespaces"):
        # CLONE_NEWNS, NEWCGROUP, NEWUTS, NEWIPC, NEWUSER, NEWPID, NEWNET, NEWTIME
        for flag in (0x20000, 0x02000000, 0x04000000, 0x08000000, 0x10000000, 0x20000000, 0x40000000, 0x80):
            add_rule(flt, refusal, "unshare", seccomp.Arg(0, seccomp.MASKED_EQ, flag, flag))
            add_rule(flt, refusal, "clone", seccomp.Arg(0, seccomp.MASKED_EQ, flag, flag))
        add_rule(flt, refusal, "setns")
        # Its flags sit behind a pointer that a filter cannot read; C libraries fall back to clone().
        add_rule(flt, seccomp.ERRNO(errno.ENOSYS), "clone3")
        loaded.append("RestrictNamespaces=yes")
        any_rule = True
    if truthy(settings, "RestrictRealtime"):
        for policy in (1, 2, 6):  # SCHED_FIFO, SCHED_RR, SCHED_DEADLINE
            add_rule(flt, refusal, "sched_setscheduler", seccomp.Arg(1, seccomp.EQ, policy))
        add_rule(flt, refusal, "sched_setattr")
        loaded.append("RestrictRealtime=yes")
        any_rule = True
    return flt if any_rule else None


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        raise SystemExit(__doc__)
    settings = unit_settings(argv[1])
    loaded = []
    # Built first, loaded last: expanding the groups runs systemd-analyze, which the filters would refuse.
    # The allow list goes in last, since loading a filter is a call it may not allow.
    filters = [f for f in (restriction_filter(settings, loaded), address_family_filter(settings, loaded),
                           syscall_filter(settings, loaded)) if f is not None]
    for flt in filters:
        flt.load()
    print("unit_sandbox: loaded " + (", ".join(loaded) or "nothing"), file=sys.stderr, flush=True)
    os.execvp(argv[3], argv[3:])


if __name__ == "__main__":
    main(sys.argv)
