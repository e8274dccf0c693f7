#!/usr/bin/env python3
"""Start-up time, memory and round-trip latency of any MCP server that speaks stdio.

    stdio_bench.py [--runs N] [--calls M] [--env KEY=VALUE ...] [--label NAME] -- COMMAND [ARGS...]

For each of N runs the command is started afresh and timed from spawn to the answer of its first
"initialize" request. On every run, once "notifications/initialized" has been sent and a first "tools/list"
answered, the resident memory of the process and its descendants is read from /proc. The CPU time the process has used when
that answer arrives is read too (unlike the wall-clock time, it does not grow when other work competes
for the cores). On the last run, M
"tools/list" requests are sent one after another and each round trip is timed. Prints the medians (and
min/p90) as text and, with --json, one JSON object per command.

Lines the server writes that are not the answer awaited (notifications, log messages, answers to
notifications) are skipped. Linux only (/proc).
"""

import argparse
import json
import os
import select
import statistics
import subprocess
import sys
import time

INITIALIZE = {
    "jsonrpc": "2.0",
    "id": 1,
    "method": "initialize",
    "params": {
        "protocolVersion": "2024-11-05",
        "capabilities": {},
        "clientInfo": {"name": "stdio-bench", "version": "1.0.0"},
    },
}
INITIALIZED = {"jsonrpc": "2.0", "method": "notifications/initialized"}


class Server:
    def __init__(self, command, env):
        self.proc = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            env=env,
            bufsize=0,
        )
        self.buffer = b""

    def send(self, message):
        self.proc.stdin.write((json.dumps(message, ensure_ascii=False) + "\n").encode())
        self.proc.stdin.flush()

    def read_answer(self, request_id, deadline_s=30.0):
        """The first output line whose "id" equals request_id; other lines are skipped."""
        end = time.monotonic() + deadline_s
        fd = self.proc.stdout.fileno()
        while True:
            newline = self.buffer.find(b"\n")
            if newline >= 0:
                line, self.buffer = self.buffer[:newline], self.buffer[newline + 1 :]
                try:
                    message = json.loads(line)
                except ValueError:
                    continue
                if isinstance(message, dict) and message.get("id") == request_id:
                    return message
                continue
            remaining = end - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"no answer to request {request_id}")
            ready, _, _ = select.select([fd], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                raise EOFError(f"output ended before the answer to request {request_id}")
            self.buffer += chunk

    def rss_kib(self):
        """Resident memory of the process and every descendant, in KiB."""
        total = 0
        for pid in self._family():
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total

    def cpu_ms(self):
        """CPU time used so far by the process and its descendants' threads, in ms (from schedstat).

        Unlike wall-clock start-up time, this does not grow when other work competes for the cores."""
        total_ns = 0
        for pid in self._family():
            try:
                for task in os.listdir(f"/proc/{pid}/task"):
                    with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                        total_ns += int(f.read().split()[0])
            except OSError:
                pass
        return total_ns / 1e6

    def _family(self):
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                continue
        family, todo = [], [self.proc.pid]
        while todo:
            pid = todo.pop()
            family.append(pid)
            todo.extend(children.get(pid, []))
        return family

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def measure(command, env, runs, calls):
    startup_ms, startup_cpu_ms, rss_kib, roundtrip_ms = [], [], [], []
    for run in range(runs):
        t0 = time.perf_counter()
        server = Server(command, env)
        try:
            # Written at once: the pipe holds it until the server first reads.
            server.send(INITIALIZE)
            answer = server.read_answer(1)
            startup_ms.append((time.perf_counter() - t0) * 1000.0)
            startup_cpu_ms.append(server.cpu_ms())
            if "result" not in answer:
                raise RuntimeError(f"initialize failed: {answer}")
            server.send(INITIALIZED)
            server.send({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
            server.read_answer(2)
            rss_kib.append(server.rss_kib())
            if run == runs - 1:
                for i in range(calls):
                    request_id = 100 + i
                    t = time.perf_counter()
                    server.send({"jsonrpc": "2.0", "id": request_id, "method": "tools/list"})
                    server.read_answer(request_id)
                    roundtrip_ms.append((time.perf_counter() - t) * 1000.0)
        finally:
            server.close()
    return {
        "startup_ms": {
            "median": statistics.median(startup_ms),
            "min": min(startup_ms),
            "p90": percentile(startup_ms, 90),
            "runs": runs,
        },
        "startup_cpu_ms": {"median": statistics.median(startup_cpu_ms), "min": min(startup_cpu_ms)},
        "rss_mib_after_initialize": {"median": statistics.median(rss_kib) / 1024.0, "max": max(rss_kib) / 1024.0},
        "tools_list_ms": {
            "median": statistics.median(roundtrip_ms),
            "min": min(roundtrip_ms),
            "p90": percentile(roundtrip_ms, 90),
            "calls": calls,
        },
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=20, help="fresh starts to time (default 20)")
    parser.add_argument("--calls", type=int, default=200, help="tools/list round trips to time (default 200)")
    parser.add_argument("--env", action="append", default=[], metavar="KEY=VALUE", help="extra environment")
    parser.add_argument("--label", default=None, help="name printed for the command")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of text")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    env = dict(os.environ)
    for item in args.env:
        key, _, value = item.partition("=")
        env[key] = value

    result = measure(command, env, args.runs, args.calls)
    label = args.label or " ".join(command)
    if args.json:
        print(json.dumps({"command": label, **result}, ensure_ascii=False))
        return
    s, m, r = result["startup_ms"], result["rss_mib_after_initialize"], result["tools_list_ms"]
    print(f"{label}")
    print(f"  spawn -> initialize answer: median {s['median']:.2f} ms (min {s['min']:.2f}, p90 {s['p90']:.2f}, {s['runs']} runs)")
    c = result["startup_cpu_ms"]
    print(f"  CPU time used up to the initialize answer: median {c['median']:.1f} ms (min {c['min']:.1f})")
    print(f"  resident memory after initialize: median {m['median']:.1f} MiB (max {m['max']:.1f})")
    print(f"  tools/list round trip: median {r['median']:.3f} ms (min {r['min']:.3f}, p90 {r['p90']:.3f}, {r['calls']} calls)")


if __name__ == "__main__":
    sys.exit(main())
