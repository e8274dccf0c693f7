// Long searches: what a progress notification costs, and how soon a cancellation closes the provider's
// connections. Speaks raw JSON-RPC to the binary over stdio (no client library in the way) and reads the
// standalone fake provider's event lines (--events).
//
//   node bench/long/bench.mjs SERVER FAKE_PROVIDER [RUNS=100] [ROUNDS=10] [SUB_QUERIES=1000]
//
//  1. bytes: the size of each kind of notification line on stdout;
//  2. CPU: one search fanned out to SUB_QUERIES sub-questions (each ending sends one notification), with
//     and without a progress token, ROUNDS times each, alternating; the server's CPU time (all threads, from
//     /proc/PID/task/*/schedstat) per search, and the difference per notification;
//  3. cancellation: RUNS split searches of 3 held sub-questions, each cancelled once all are in flight; the
//     time from writing the cancellation to the provider seeing the last of that search's connections
//     closed, median and worst.

import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const [server, providerBin, runs = '100', rounds = '10', subQueries = '1000'] = process.argv.slice(2);

function startProvider(args) {
  return new Promise((resolve) => {
    const child = spawn(providerBin, ['--port', '0', '--events', ...args], { stdio: ['ignore', 'pipe', 'ignore'] });
    const events = [];
    const waiters = [];
    let url;
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (!url) {
        url = `http://127.0.0.1:${line.trim()}`;
        resolve({ url, events, waitFor, stop: () => child.kill('SIGINT') });
        return;
      }
      events.push(JSON.parse(line));
      for (const w of [...waiters]) if (w.predicate()) waiters.splice(waiters.indexOf(w), 1) && w.done();
    });
    function waitFor(predicate) {
      return new Promise((done) => {
        if (predicate()) return done();
        waiters.push({ predicate, done });
      });
    }
  });
}

function startServer(providerUrl, home) {
  const child = spawn(server, [], {
    stdio: ['pipe', 'pipe', 'ignore'],
    env: {
      HOME: home,
      NO_COLOR: '1',
      VELTRIN_LOG: 'warn',
      AI_API_URL: providerUrl,
      AI_API_KEY: 'bench',
      AI_SEARCH_MODEL_ID: 'bench-model',
      AI_MAX_QUERY_PLAN: '3',
      AI_STREAM: 'false',
      AI_TIMEOUT: '300',
    },
  });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of [...waiters]) if (w.predicate()) waiters.splice(waiters.indexOf(w), 1) && w.done();
  });
  // Seconds on a CPU, summed over the process's threads: schedstat counts nanoseconds, where /proc/PID/stat
  // counts 10 ms ticks.
  const cpu = () => {
    let ns = 0;
    for (const task of readdirSync(`/proc/${child.pid}/task`)) {
      ns += Number(readFileSync(`/proc/${child.pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    }
    return ns / 1e9;
  };
  return {
    lines,
    cpu,
    send: (message) => child.stdin.write(`${JSON.stringify(message)}\n`),
    answerOf: (id) =>
      new Promise((done) => {
        const find = () => lines.find((l) => l.startsWith(`{"jsonrpc":"2.0","id":${id},`));
        const predicate = () => find() !== undefined;
        if (predicate()) return done(find());
        waiters.push({ predicate, done: () => done(find()) });
      }),
    stop: () => child.stdin.end(),
  };
}

const call = (id, query, token) => ({
  jsonrpc: '2.0',
  id,
  method: 'tools/call',
  params: { name: 'veltrin', arguments: { query }, ...(token === undefined ? {} : { _meta: { progressToken: token } }) },
});
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const nowUs = () => (performance.timeOrigin + performance.now()) * 1000;

const home = mkdtempSync(join(tmpdir(), 'veltrin-bench-long-'));
try {
  // --- 1 and 2: a wide fan-out, with and without a token.
  {
    const provider = await startProvider(['--sub-queries', subQueries]);
    const veltrin = startServer(provider.url, home);
    let id = 0;
    const cost = { with: [], without: [] };
    for (let round = 0; round < Number(rounds) + 1; ++round) {
      for (const kind of round % 2 ? ['with', 'without'] : ['without', 'with']) {
        const before = veltrin.cpu();
        const mine = ++id;
        const from = veltrin.lines.length;
        veltrin.send(call(mine, `fan-out ${mine}`, kind === 'with' ? `t${mine}` : undefined));
        await veltrin.answerOf(mine);
        if (round > 0) cost[kind].push(veltrin.cpu() - before); // round 0 warms the pool up
        if (kind === 'with' && round === 1) {
          const notes = veltrin.lines.slice(from, -1).map((l) => ({ l, kind: JSON.parse(l).params.message }));
          const sample = (prefix) => notes.find((n) => n.kind.startsWith(prefix))?.l;
          console.log(`notifications per search: ${notes.length}`);
          for (const prefix of ['开始搜索', '已拆分为', '子查询', '搜索中']) {
            const line = sample(prefix);
            if (line) console.log(`  ${prefix}…: ${Buffer.byteLength(line) + 1} bytes on stdout: ${line}`);
          }
        }
      }
    }
    const n = Number(subQueries) + 2;
    const withCpu = median(cost.with);
    const withoutCpu = median(cost.without);
    console.log(`CPU per search (median of ${rounds}): ${(withoutCpu * 1000).toFixed(1)} ms without a token, ` +
                `${(withCpu * 1000).toFixed(1)} ms with; ${(((withCpu - withoutCpu) / n) * 1e6).toFixed(1)} µs per notification (${n} per search)`);
    veltrin.stop();
    provider.stop();
  }

  // --- 3: cancellation to the last provider connection closed.
  {
    const provider = await startProvider(['--delay-ms', '600000', '--close', '--sub-queries', '3']);
    const veltrin = startServer(provider.url, home);
    const latencies = [];
    for (let run = 1; run <= Number(runs); ++run) {
      const from = provider.events.length;
      const since = (kind) => provider.events.slice(from).filter((e) => e.event === kind);
      veltrin.send(call(run, `cancel ${run}`, run));
      await provider.waitFor(() => since('request').length === 4 && since('open').length === 4);
      const opened = since('open').map((e) => e.connection);
      const at = nowUs();
      veltrin.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: run, reason: 'bench' } });
      await provider.waitFor(() => {
        const closed = new Set(since('close').map((e) => e.connection));
        return opened.every((c) => closed.has(c));
      });
      latencies.push((Math.max(...since('close').map((e) => e.t_us)) - at) / 1000);
    }
    latencies.sort((a, b) => a - b);
    console.log(`cancellation → last provider connection closed, ${runs} runs: median ${median(latencies).toFixed(2)} ms, ` +
                `p90 ${latencies[Math.floor(latencies.length * 0.9)].toFixed(2)} ms, worst ${latencies.at(-1).toFixed(2)} ms`);
    veltrin.stop();
    provider.stop();
  }
} finally {
  rmSync(home, { recursive: true, force: true });
}
