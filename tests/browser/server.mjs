// Runs the real veltrin-server in http mode with a temporary HOME, for the console's tests.
//
// VELTRIN_SERVER names the binary (ctest sets it).

import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { freePort } from '../support/processes.mjs';

const SERVER = process.env.VELTRIN_SERVER;
const START_DEADLINE_MS = 15_000;
const STOP_DEADLINE_MS = 10_000;

// A fresh HOME, removed by the returned function.
export function tempHome() {
  const home = mkdtempSync(join(tmpdir(), 'veltrin-console-'));
  return { home, remove: () => rmSync(home, { recursive: true, force: true }) };
}

export function configPath(home) {
  return join(home, '.veltrin', 'config.json');
}

export function writeConfig(home, record) {
  mkdirSync(join(home, '.veltrin'), { recursive: true, mode: 0o700 });
  writeFileSync(configPath(home), JSON.stringify(record, null, 2), { mode: 0o600 });
}

export function readConfigText(home) {
  return readFileSync(configPath(home), 'utf8');
}

export function readConfig(home) {
  return JSON.parse(readConfigText(home));
}

export function configExists(home) {
  return existsSync(configPath(home));
}

export function configMode(home) {
  return statSync(configPath(home)).mode & 0o777;
}

// The three settings without which the server does not start from the environment.
export const ENV_CONFIG = {
  AI_API_URL: 'http://127.0.0.1:9',
  AI_API_KEY: 'env-key',
  AI_SEARCH_MODEL_ID: 'env-model',
};

// Starts the server in http mode and resolves once it answers. `log` collects its standard error lines;
// `waitForLog(text)` resolves when a line containing `text` has been written.
export async function startServer(home, extraEnv = {}) {
  const port = await freePort();
  const child = spawn(SERVER, ['--mode', 'http', '--port', String(port)], {
    // A sanitizer build's settings (suppressions, where reports go) hold for the server too.
    env: { PATH: process.env.PATH, HOME: home, NO_COLOR: '1', TSAN_OPTIONS: process.env.TSAN_OPTIONS, ...extraEnv },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const log = [];
  const waiters = [];
  createInterface({ input: child.stderr }).on('line', (line) => {
    log.push(line);
    for (const waiter of [...waiters]) {
      if (line.includes(waiter.text)) {
        waiters.splice(waiters.indexOf(waiter), 1);
        waiter.resolve(line);
      }
    }
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + START_DEADLINE_MS;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`server exited early:\n${log.join('\n')}`);
    try {
      await fetch(`${url}/login`);
      break;
    } catch {
      if (Date.now() > deadline) throw new Error(`server did not answer:\n${log.join('\n')}`);
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }

  return {
    url,
    log,
    waitForLog(text) {
      const seen = log.find((line) => line.includes(text));
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve) => waiters.push({ text, resolve }));
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGINT');
        const timer = setTimeout(() => child.kill('SIGKILL'), STOP_DEADLINE_MS);
        await exited;
        clearTimeout(timer);
      }
    },
  };
}
