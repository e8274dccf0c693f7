// What the npm launcher adds to start-up, as an MCP host feels it: spawn -> the answer to `initialize` on
// standard output, through `node_modules/.bin/veltrin` (node + the launcher + the server) and through the
// bare binary, alternating, N runs each. Then `npx -y veltrin` in a fresh folder and HOME (npm resolves,
// fetches and unpacks from a registry on 127.0.0.1, tests/npm/registry.mjs) to the answer of a first
// search against the fake provider, cold (empty npm cache) and warm (the same HOME again).
//
// Usage: node bench/npm/startup.mjs BUILD/veltrin-server BUILD/tools/fake-provider/fake-provider [runs] [npx-runs]

import { execFile, execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { startRegistry } from '../../tests/npm/registry.mjs';
import { startFakeProvider } from '../../tests/support/processes.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const [serverArg, providerArg, runsArg = '20', npxRunsArg = '5'] = process.argv.slice(2);
if (!serverArg || !providerArg) {
  console.error('usage: node bench/npm/startup.mjs veltrin-server fake-provider [runs] [npx-runs]');
  process.exit(2);
}
const server = resolve(serverArg);
const runs = Number(runsArg);
const npxRuns = Number(npxRunsArg);
const work = mkdtempSync(join(tmpdir(), 'veltrin-npm-bench-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

const provider = await startFakeProvider(resolve(providerArg), ['--answer', 'bench answer']);

const version = execFileSync(server, ['--version'], { encoding: 'utf8' }).trim().split(' ')[1];
const binaries = process.arch === 'x64' ? [server, '-'] : ['-', server];
const tarballs = execFileSync('bash', [join(root, 'packaging', 'npm', 'pack'), join(work, 'out'), version, ...binaries],
  { encoding: 'utf8' }).trim().split('\n');
const registry = await startRegistry(tarballs);

function npmEnv(home) {
  return {
    ...registry.npmEnv(home),
    NO_COLOR: '1',
    AI_API_URL: provider.url,
    AI_API_KEY: 'sk-bench',
    AI_SEARCH_MODEL_ID: 'bench-model',
  };
}

const project = join(work, 'project');
const projectEnv = npmEnv(join(work, 'home'));
mkdirSync(project);
// Not synchronous: the registry answering it runs on this event loop.
await promisify(execFile)('npm', ['install', 'veltrin'], { cwd: project, env: projectEnv });

// Milliseconds from spawn to the line answering request `id` (the last of `lines`), then stdin is closed and
// the exit awaited.
async function timeToAnswer(command, args, env, cwd, lines, id) {
  const start = process.hrtime.bigint();
  const child = spawn(command, args, { env, cwd, stdio: ['pipe', 'pipe', 'ignore'] });
  const exited = new Promise((done) => child.once('exit', done));
  const answered = new Promise((done) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (JSON.parse(line).id === id) done(process.hrtime.bigint());
    });
  });
  child.stdin.write(lines.map((line) => `${line}\n`).join(''));
  const end = await answered;
  child.stdin.end();
  await exited;
  return Number(end - start) / 1e6;
}

const INITIALIZE = '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}';
const SEARCH = '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"veltrin","arguments":{"query":"q"}}}';

function summary(label, times) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  console.log(`${label.padEnd(38)} median ${at(0.5).toFixed(1)} ms, min ${sorted[0].toFixed(1)} ms, ` +
    `p90 ${at(0.9).toFixed(1)} ms over ${sorted.length} runs`);
}

const launcher = join(project, 'node_modules', '.bin', 'veltrin');
const bare = [];
const launched = [];
for (let i = 0; i < 3; ++i) await timeToAnswer(launcher, [], projectEnv, project, [INITIALIZE], 1); // warm-up
for (let i = 0; i < runs; ++i) {
  bare.push(await timeToAnswer(server, [], projectEnv, project, [INITIALIZE], 1));
  launched.push(await timeToAnswer(launcher, [], projectEnv, project, [INITIALIZE], 1));
}
summary('initialize, bare binary', bare);
summary('initialize, node_modules/.bin/veltrin', launched);

const cold = [];
const warm = [];
for (let i = 0; i < npxRuns; ++i) {
  const home = join(work, `npx-${i}`);
  const env = npmEnv(home);
  cold.push(await timeToAnswer('npx', ['-y', 'veltrin'], env, home, [INITIALIZE, SEARCH], 2));
  warm.push(await timeToAnswer('npx', ['-y', 'veltrin'], env, home, [INITIALIZE, SEARCH], 2));
}
summary('first search, npx -y veltrin, cold', cold);
summary('first search, npx -y veltrin, warm', warm);

await registry.stop();
await provider.stop();
