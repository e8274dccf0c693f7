// The npm packages as a user gets them: packed from the built binary by packaging/npm/pack, published to a
// registry on 127.0.0.1 (registry.mjs), fetched by npx and npm into fresh folders with a fresh HOME and
// npm cache, and driven by the official MCP client. npm is pointed at that registry and at nothing else,
// so nothing is fetched from outside the machine. A registry, rather than `npm cache add` or `npx --package`
// with tarball paths, because `npx -y veltrin` is then exactly the host entry users write: npm resolves the
// name, picks the platform package by os and cpu, skips the other one, and links the launcher.
//
// VELTRIN_SERVER and FAKE_PROVIDER name the two binaries (ctest sets them).

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { accessSync, chmodSync, constants, cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync,
  statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { freePort, startFakeProvider } from '../support/processes.mjs';
import { startRegistry } from './registry.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const SERVER = process.env.VELTRIN_SERVER;
const FAKE_PROVIDER = process.env.FAKE_PROVIDER;
const ANSWER = '北京今天晴，最高气温 25°C。';
const PLATFORM_PACKAGE = { x64: '@veltrin/linux-x64', arm64: '@veltrin/linux-arm64' }[process.arch];
// Every wait for the processes under test ends by this bound (a failure, never a measurement).
const BOUND_MS = 60_000;

// The official client, from the peer tests' own installation.
const sdk = createRequire(join(ROOT, 'tests', 'sdk', 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

const run = promisify(execFile);

// Resolves with the value of `promise`, or rejects naming `what` once BOUND_MS has passed.
function bounded(promise, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${BOUND_MS} ms`)), BOUND_MS);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// The children of process `pid`, from /proc.
function childrenOf(pid) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue; // ended meanwhile
    }
    // The name in parentheses may itself hold spaces and parentheses; the fields after it do not.
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (ppid === pid) found.push(Number(entry));
  }
  return found;
}

// The processes below `pid`, children first.
function descendantsOf(pid) {
  const found = [];
  for (let next = [pid]; next.length > 0; ) {
    const children = next.flatMap(childrenOf);
    found.push(...children);
    next = children;
  }
  return found;
}

function commandName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

describe('the npm packages', () => {
  let work;
  let version;
  let tarballs;
  let registry;
  let provider;
  let installed; // a project folder where `npm install veltrin` ran
  const leftovers = [];

  // A fresh npm user of our registry alone, its HOME a folder of `work` named `name`.
  function npmEnv(name, extra = {}) {
    return { ...registry.npmEnv(join(work, 'homes', name)), ...extra };
  }

  const serverEnv = () => ({
    NO_COLOR: '1',
    AI_API_URL: provider.url,
    AI_API_KEY: 'sk-npm-test',
    AI_SEARCH_MODEL_ID: 'sonar-npm',
  });

  // A fresh folder where `npm install ARGS... veltrin` has run as a user would; resolves with its path.
  async function install(name, args = []) {
    const dir = join(work, name);
    mkdirSync(dir, { recursive: true });
    await bounded(run('npm', ['install', ...args, 'veltrin'], { cwd: dir, env: npmEnv(name) }), `npm install ${name}`);
    return dir;
  }

  before(async () => {
    assert.ok(SERVER, 'VELTRIN_SERVER is not set');
    assert.ok(FAKE_PROVIDER, 'FAKE_PROVIDER is not set');
    assert.ok(PLATFORM_PACKAGE, `no npm package is built for ${process.arch}`);
    work = mkdtempSync(join(tmpdir(), 'veltrin-npm-'));
    version = execFileSync(SERVER, ['--version'], { encoding: 'utf8' }).trim().split(' ')[1];
    // This machine built only its own binary, so only its platform package is packed.
    const binaries = process.arch === 'x64' ? [SERVER, '-'] : ['-', SERVER];
    const packed = execFileSync('bash', [join(ROOT, 'packaging', 'npm', 'pack'), join(work, 'out'), version,
      ...binaries], { encoding: 'utf8' });
    tarballs = packed.trim().split('\n');
    registry = await startRegistry(tarballs);
    provider = await startFakeProvider(FAKE_PROVIDER, ['--answer', ANSWER], { boundMs: BOUND_MS });
    installed = await install('installed');
  });

  after(async () => {
    for (const pid of leftovers) if (alive(pid)) process.kill(pid, 'SIGKILL');
    await provider?.stop();
    await registry?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('pack leaves the launcher and this platform\'s package, named by npm\'s rule', () => {
    const suffix = process.arch === 'x64' ? 'x64' : 'arm64';
    assert.deepEqual(tarballs, [
      join(work, 'out', `veltrin-${version}.tgz`),
      join(work, 'out', `veltrin-linux-${suffix}-${version}.tgz`),
    ]);
  });

  test('pack refuses a binary for the other machine and a version npm would not take', () => {
    const pack = join(ROOT, 'packaging', 'npm', 'pack');
    const swapped = process.arch === 'x64' ? ['-', SERVER] : [SERVER, '-'];
    for (const { args, status, message } of [
      { args: [version, ...swapped], status: 1, message: /is not a 64-bit Linux executable for/ },
      { args: ['1.3', SERVER, '-'], status: 2, message: /version '1.3' is not MAJOR.MINOR.PATCH/ },
      { args: [version, SERVER], status: 2, message: /^usage: / },
    ]) {
      let failed;
      try {
        execFileSync('bash', [pack, join(work, 'refused'), ...args], { stdio: 'pipe' });
      } catch (error) {
        failed = error;
      }
      assert.equal(failed?.status, status, args.join(' '));
      assert.match(failed.stderr.toString(), message);
    }
  });

  test('npx -y veltrin in a fresh folder runs the server of this platform', async () => {
    const cwd = join(work, 'npx-version');
    mkdirSync(cwd);
    const { stdout } = await bounded(run('npx', ['-y', 'veltrin', '--version'], { cwd, env: npmEnv('npx-version') }),
      'npx --version');
    assert.equal(stdout, `veltrin-server ${version}\n`);
    // npm asked for both platform packages but fetched the tarball of this one only.
    const other = process.arch === 'x64' ? '@veltrin/linux-arm64' : '@veltrin/linux-x64';
    assert.ok(registry.requests.includes(other));
    assert.ok(!registry.requests.some((path) => path.startsWith(`-/${other.slice(1).replace('/', '-')}`)));
  });

  test('a host entry of npx -y veltrin, under the official MCP client, lists the tool and searches', async () => {
    const transport = new StdioClientTransport({
      command: 'npx',
      args: ['-y', 'veltrin'],
      env: { ...npmEnv('host'), ...serverEnv() },
      cwd: join(work, 'homes', 'host'),
      stderr: 'pipe',
    });
    let log = '';
    transport.stderr.on('data', (chunk) => {
      log += chunk.toString('utf8');
    });
    const client = new Client({ name: 'veltrin-npm-test', version: '1.0.0' });
    try {
      await bounded(client.connect(transport), 'connect');
      assert.deepEqual(client.getServerVersion(), { name: 'veltrin', version });
      const { tools } = await bounded(client.listTools(), 'tools/list');
      assert.deepEqual(tools.map((tool) => tool.name), ['veltrin']);
      const result = await bounded(
        client.callTool({ name: 'veltrin', arguments: { query: '北京天气' } }), 'tools/call');
      assert.deepEqual(result, { content: [{ type: 'text', text: ANSWER }] }, log);
    } finally {
      await client.close();
    }
  });

  test('the installed binary keeps its exec bit, and the launcher restores one that was lost', async () => {
    const binary = join(installed, 'node_modules', PLATFORM_PACKAGE, 'bin', 'veltrin-server');
    assert.equal(statSync(binary).mode & 0o777, 0o755);

    const copy = join(work, 'unpacked-without-modes');
    cpSync(join(installed, 'node_modules'), join(copy, 'node_modules'), { recursive: true });
    const lost = join(copy, 'node_modules', PLATFORM_PACKAGE, 'bin', 'veltrin-server');
    chmodSync(lost, 0o644);
    const { stdout } = await bounded(
      run('node', [join(copy, 'node_modules', 'veltrin', 'bin', 'veltrin.js'), '--version'], { env: npmEnv('copy') }),
      'launcher --version');
    assert.equal(stdout, `veltrin-server ${version}\n`);
    accessSync(lost, constants.X_OK);
  });

  // The launcher as npm links it, its standard streams pipes as a host gives them.
  function startLauncher(args, extra = {}) {
    return spawn(join(installed, 'node_modules', '.bin', 'veltrin'), args, {
      env: { ...npmEnv('launcher'), ...serverEnv(), ...extra },
      stdio: ['pipe', 'pipe', 'pipe'],
      detached: true, // a process group of its own, as a terminal gives a foreground command
    });
  }

  function exitOf(child) {
    return bounded(new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal }))),
      'launcher exit');
  }

  for (const { name, deliver, signal } of [
    { name: 'SIGTERM to the launcher', deliver: (pid) => process.kill(pid, 'SIGTERM'), signal: 'SIGTERM' },
    { name: 'SIGINT to the launcher', deliver: (pid) => process.kill(pid, 'SIGINT'), signal: 'SIGINT' },
    { name: 'SIGHUP to the launcher', deliver: (pid) => process.kill(pid, 'SIGHUP'), signal: 'SIGHUP' },
    // A terminal's Ctrl+C reaches the launcher and the server at once.
    { name: 'Ctrl+C (SIGINT to the process group)', deliver: (pid) => process.kill(-pid, 'SIGINT'), signal: 'SIGINT' },
  ]) {
    test(`${name} ends the stdio server, and the launcher dies of ${signal} too`, async () => {
      const launcher = startLauncher([]);
      const exited = exitOf(launcher);
      const lines = createInterface({ input: launcher.stdout });
      const answered = new Promise((resolve) => lines.once('line', resolve));
      launcher.stdin.write('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}\n');
      const line = await bounded(answered, 'initialize answer');
      assert.equal(JSON.parse(line).id, 1);
      // The server answered, so it runs, as the launcher's only child.
      const children = childrenOf(launcher.pid);
      assert.equal(children.length, 1);
      const [server] = children;
      leftovers.push(server);

      deliver(launcher.pid);
      assert.deepEqual(await exited, { code: null, signal });
      assert.ok(!alive(server), `the server ${server} outlived the launcher`);
    });
  }

  // Resolves once the http-mode server at `port` answers /health; rejects if `child` ends first.
  function healthy(port, child) {
    return bounded(
      (async () => {
        for (;;) {
          const up = await fetch(`http://127.0.0.1:${port}/health`).then((response) => response.ok, () => false);
          if (up) return;
          if (child.exitCode !== null || child.signalCode !== null) throw new Error('ended before listening');
          await new Promise((resolve) => setTimeout(resolve, 25));
        }
      })(),
      'health');
  }

  // Stopping `npx -y veltrin` stops the server: npx passes SIGTERM and SIGINT on to the shell it runs the
  // launcher in, never to the launcher. An http-mode server, since a stdio one also ends when its input
  // closes with npx. (A SIGINT to npx alone, not to its group, ends nothing: that shell waits for its
  // child before acting on it.)
  for (const { name, deliver } of [
    { name: 'SIGTERM to npx', deliver: (pid) => process.kill(pid, 'SIGTERM') },
    { name: 'Ctrl+C (SIGINT to npx\'s process group)', deliver: (pid) => process.kill(-pid, 'SIGINT') },
  ]) {
    test(`${name} ends the server it started`, async () => {
      const env = { ...npmEnv(`npx-${name}`), ...serverEnv(), AI_HTTP_API_KEY: 'a-key' };
      const port = await freePort();
      const npx = spawn('npx', ['-y', 'veltrin', '--mode', 'http', '--port', String(port)], {
        cwd: env.HOME,
        env,
        stdio: 'ignore',
        detached: true,
      });
      const exited = exitOf(npx);
      await healthy(port, npx);
      const servers = descendantsOf(npx.pid).filter((pid) => commandName(pid) === 'veltrin-server');
      assert.equal(servers.length, 1);
      leftovers.push(servers[0]);

      deliver(npx.pid);
      await exited;
      // The server is no child of ours: watch it go.
      await bounded(
        (async () => {
          while (alive(servers[0])) await new Promise((resolve) => setTimeout(resolve, 25));
        })(),
        'the server ending');
    });
  }

  test('SIGTERM lets an http-mode server shut down gracefully, and its status 0 comes back', async () => {
    const port = await freePort();
    const launcher = startLauncher(['--mode', 'http', '--port', String(port)], { AI_HTTP_API_KEY: 'a-key' });
    const exited = exitOf(launcher);
    await healthy(port, launcher);
    const [server] = childrenOf(launcher.pid);
    leftovers.push(server);
    let log = '';
    launcher.stderr.on('data', (chunk) => {
      log += chunk.toString('utf8');
    });

    launcher.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.ok(!alive(server));
    assert.match(log, /SIGTERM/);
  });

  for (const { args, env, status, stderr } of [
    { args: ['--version'], env: {}, status: 0, stderr: /^$/ },
    { args: ['--bogus'], env: {}, status: 2, stderr: /--bogus/ },
    // Without a provider to talk to the server refuses to start.
    { args: ['--validate-config'], env: { AI_API_URL: '' }, status: 1, stderr: /Error: Config\("API URL/ },
  ]) {
    test(`the launcher's status is the server's: ${args.join(' ')} -> ${status}`, async () => {
      const launcher = startLauncher(args, env);
      let err = '';
      launcher.stderr.on('data', (chunk) => {
        err += chunk.toString('utf8');
      });
      launcher.stdin.end();
      assert.deepEqual(await exitOf(launcher), { code: status, signal: null });
      assert.match(err, stderr);
    });
  }

  test('without optional dependencies the launcher says what is missing and exits 1', async () => {
    const dir = await install('omitted', ['--omit=optional']);
    const launcher = join(dir, 'node_modules', '.bin', 'veltrin');
    const failed = await bounded(run(launcher, ['--version'], { env: npmEnv('omitted') }).then(
      () => assert.fail('the launcher succeeded without its platform package'),
      (error) => error,
    ), 'launcher without its package');
    assert.equal(failed.code, 1);
    assert.equal(failed.stdout, '');
    assert.equal(failed.stderr.split('\n').length, 2, 'one line');
    assert.match(failed.stderr, new RegExp(`^veltrin: the package ${PLATFORM_PACKAGE} is not installed`));
    assert.match(failed.stderr, /\.deb package, the release tarball, the container image, or building from source/);
  });

  test('a platform without a package is named with the supported ones and the other ways to install', () => {
    const { locateBinary } = createRequire(import.meta.url)(join(installed, 'node_modules', 'veltrin', 'bin',
      'veltrin.js'));
    const asked = [];
    const resolve = (request) => {
      asked.push(request);
      return `/found/${request}`;
    };
    for (const { platform, arch, path, error } of [
      { platform: 'linux', arch: 'x64', path: '/found/@veltrin/linux-x64/bin/veltrin-server' },
      { platform: 'linux', arch: 'arm64', path: '/found/@veltrin/linux-arm64/bin/veltrin-server' },
      { platform: 'darwin', arch: 'arm64', error: 'darwin-arm64' },
      { platform: 'win32', arch: 'x64', error: 'win32-x64' },
      { platform: 'linux', arch: 'ia32', error: 'linux-ia32' },
    ]) {
      const found = locateBinary(platform, arch, resolve);
      if (path) {
        assert.deepEqual(found, { path }, `${platform}-${arch}`);
        continue;
      }
      assert.equal(found.path, undefined, `${platform}-${arch}`);
      assert.equal(
        found.error,
        `veltrin: no prebuilt server for ${error} (packages exist for linux-x64, linux-arm64); other ways to ` +
          'install veltrin: the .deb package, the release tarball, the container image, or building from source',
      );
    }
    assert.deepEqual(asked, ['@veltrin/linux-x64/bin/veltrin-server', '@veltrin/linux-arm64/bin/veltrin-server']);
  });
});
