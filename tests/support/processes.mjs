// Child processes and loopback ports for the node tests and benchmarks. Node built-ins only: the tests
// under tests/npm and the benchmarks import it too, and they have no npm installation of their own.

import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';

// Resolves with a loopback port that nothing listens on: the system picked it for a listener that is
// closed again. Connections to it are refused until a process under test binds it.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Sends `signal` to `child` unless it has ended already, and resolves once it has ended.
export function stopChild(child, signal = 'SIGTERM') {
  return new Promise((done) => {
    if (child.exitCode !== null || child.signalCode !== null) return done();
    child.once('exit', () => done());
    child.kill(signal);
  });
}

// Starts the fake provider (`binary`, tools/fake-provider) on a port of its choosing with `args`, and
// resolves with { url, port, child, stop } once it has printed that port. Rejects when it cannot start,
// ends first, or prints nothing within `boundMs` (then it is killed, so nothing is left running).
// `onLine` receives each later line of its standard output (what --events reports); without it they are
// dropped.
export function startFakeProvider(binary, args = [], { boundMs = 10_000, onLine } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    let port;
    let timer;
    const fail = (error) => {
      clearTimeout(timer);
      reject(error);
    };
    timer = setTimeout(() => {
      child.kill('SIGKILL');
      fail(new Error(`fake-provider printed no port within ${boundMs} ms`));
    }, boundMs);
    child.once('error', fail);
    child.once('exit', (code, signal) => {
      if (port === undefined) fail(new Error(`fake-provider ended (${signal ?? code}) before printing its port`));
    });
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (port !== undefined) {
        onLine?.(line);
        return;
      }
      port = Number(line.trim());
      clearTimeout(timer);
      resolve({ url: `http://127.0.0.1:${port}`, port, child, stop: (signal) => stopChild(child, signal) });
    });
  });
}
