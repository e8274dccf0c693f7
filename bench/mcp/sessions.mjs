// Opens N idle MCP SSE sessions against a running veltrin-server and measures the server's resident memory
// per session and the CPU its heartbeats cost.
//
//   node sessions.mjs PORT KEY SERVER_PID [N=1000] [SECONDS=20]
//
// Prints RSS before and after, per-session RSS, heartbeat comments received, and the server's CPU time
// (user + system, from /proc) over the idle window as a share of one core.

import http from 'node:http';
import { readFileSync } from 'node:fs';

const [port, key, pid, n = '1000', seconds = '20'] = process.argv.slice(2);
const N = Number(n);
const TICKS = 100; // USER_HZ on Linux

const rssKiB = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const cpuTicks = () => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime + stime
};

function open() {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: `/sse?key=${key}`, agent: false }, (res) => {
      if (res.statusCode !== 200) return reject(new Error(`status ${res.statusCode}`));
      const session = { res, beats: 0, ready: false };
      res.setEncoding('utf8');
      res.on('data', (text) => {
        if (!session.ready && text.includes('"tools":[')) {
          session.ready = true;
          resolve(session);
        }
        session.beats += text.split(': keep-alive ').length - 1;
      });
    });
    req.on('error', reject);
  });
}

const before = rssKiB();
const sessions = [];
for (let i = 0; i < N; i += 50) {
  sessions.push(...(await Promise.all(Array.from({ length: Math.min(50, N - i) }, open))));
}
await new Promise((r) => setTimeout(r, 2000)); // let allocations settle
const after = rssKiB();
const beatsBefore = sessions.reduce((a, s) => a + s.beats, 0);
const cpuBefore = cpuTicks();
const t0 = Date.now();
await new Promise((r) => setTimeout(r, Number(seconds) * 1000));
const cpu = (cpuTicks() - cpuBefore) / TICKS;
const wall = (Date.now() - t0) / 1000;
const beats = sessions.reduce((a, s) => a + s.beats, 0) - beatsBefore;
console.log(`sessions: ${sessions.length}`);
console.log(`server RSS: ${before} KiB before, ${after} KiB with the sessions open`);
console.log(`per session: ${((after - before) / sessions.length).toFixed(1)} KiB`);
console.log(`idle window: ${wall.toFixed(1)} s, ${beats} heartbeats received (${(beats / wall).toFixed(0)}/s)`);
console.log(`server CPU: ${cpu.toFixed(2)} s = ${((cpu / wall) * 100).toFixed(2)} % of one core`);
for (const s of sessions) s.res.destroy();
