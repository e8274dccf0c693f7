// Two veltrin-server instances with one configuration behind nginx (Debian's, started here with the
// configuration shipped in deploy/nginx, on loopback ports): the official MCP clients over SSE sessions and
// /http, and REST searches with their progress streams, all through the balancer; every session's posts
// reach the instance that holds it; then one instance stops and the rest keeps working.
//
// VELTRIN_SERVER and FAKE_PROVIDER name the two binaries (ctest sets them); NGINX names nginx when it is
// not /usr/sbin/nginx.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client as Client1 } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport as SSE1 } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport as HTTP1 } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  Client as Client2,
  SSEClientTransport as SSE2,
  StreamableHTTPClientTransport as HTTP2,
} from '@modelcontextprotocol/client';

import { freePort, startFakeProvider, stopChild } from '../support/processes.mjs';

const SERVER = process.env.VELTRIN_SERVER;
const FAKE_PROVIDER = process.env.FAKE_PROVIDER;
const NGINX = process.env.NGINX ?? '/usr/sbin/nginx';
const TEMPLATE = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'deploy', 'nginx', 'veltrin.conf');
const ANSWER = '北京今天晴，最高气温 25°C。';
const KEY = 'sdk-balanced-key';
const AUTH = { Authorization: `Bearer ${KEY}` };

const SDKS = [
  { name: '1.x', Client: Client1, SSE: SSE1, HTTP: HTTP1 },
  { name: '2.x', Client: Client2, SSE: SSE2, HTTP: HTTP2 },
];

// Waits (bounded) until `probe` resolves truthy.
async function until(probe, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await probe()) return true;
    } catch {
      // not yet
    }
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 25));
  }
}

// One instance: the shared configuration (the same variables and the same profile folder), its own port
// and public prefix.
async function startInstance(home, apiUrl, port, prefix) {
  const child = spawn(SERVER, ['--mode', 'http', '--host', '127.0.0.1', '--port', String(port)], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: {
      HOME: home,
      NO_COLOR: '1',
      PATH: process.env.PATH,
      AI_API_URL: apiUrl,
      AI_API_KEY: 'sk-balanced',
      AI_SEARCH_MODEL_ID: 'sonar-balanced',
      AI_HTTP_API_KEY: KEY,
      AI_MAX_QUERY_PLAN: '2',
      AI_HTTP_PUBLIC_PREFIX: prefix,
      AI_HTTP_TRUSTED_PROXIES: '127.0.0.1',
    },
  });
  let log = '';
  child.stderr.on('data', (chunk) => {
    log += chunk.toString('utf8');
  });
  const base = `http://127.0.0.1:${port}`;
  const up = await until(async () => (await fetch(`${base}/health`)).ok);
  if (!up) throw new Error(`instance ${prefix} did not start:\n${log}`);
  return { child, prefix, log: () => log, stop: () => stopChild(child, 'SIGTERM') };
}

async function startNginx(dir, listen, port1, port2) {
  const site = readFileSync(TEMPLATE, 'utf8')
    .replaceAll('@LISTEN@', `127.0.0.1:${listen}`)
    .replaceAll('@INSTANCE1_PORT@', String(port1))
    .replaceAll('@INSTANCE2_PORT@', String(port2));
  writeFileSync(join(dir, 'veltrin.conf'), site);
  const temp = (name) => `${name}_temp_path ${join(dir, name)};`;
  writeFileSync(
    join(dir, 'nginx.conf'),
    [
      'daemon off;',
      'worker_processes 1;',
      `pid ${join(dir, 'nginx.pid')};`,
      `error_log ${join(dir, 'error.log')} notice;`,
      'events { worker_connections 512; }',
      'http {',
      '  access_log off;',
      `  ${temp('client_body')} ${temp('proxy')} ${temp('fastcgi')} ${temp('uwsgi')} ${temp('scgi')}`,
      `  include ${join(dir, 'veltrin.conf')};`,
      '}',
      '',
    ].join('\n'),
  );
  const child = spawn(NGINX, ['-p', dir, '-e', join(dir, 'error.log'), '-c', join(dir, 'nginx.conf')], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (chunk) => {
    log += chunk.toString('utf8');
  });
  const base = `http://127.0.0.1:${listen}`;
  const up = await until(async () => (await fetch(`${base}/health`)).ok);
  if (!up) throw new Error(`nginx did not start:\n${log}\n${existsSync(join(dir, 'error.log')) ? readFileSync(join(dir, 'error.log'), 'utf8') : ''}`);
  return { base, stop: () => stopChild(child, 'SIGTERM') };
}

// A connected client of `sdk` over 'sse' or 'http' through `base`.
async function connect(sdk, kind, base) {
  const options = { requestInit: { headers: AUTH } };
  const transport =
    kind === 'sse' ? new sdk.SSE(new URL(`${base}/sse`), options) : new sdk.HTTP(new URL(`${base}/http`), options);
  const client = new sdk.Client({ name: `veltrin-balanced-${sdk.name}`, version: '1.0.0' });
  client.onerror = () => {};
  await client.connect(transport);
  return { client, transport };
}

// The instance prefix ("/i1" or "/i2") and session id of an SSE client's session: where its endpoint
// event told it to post (both SDKs keep it as _endpoint).
function sessionOf(base, transport) {
  const endpoint = String(transport._endpoint);
  const match = new RegExp(`^${base}(/i[12])/mcp\\?session=([0-9a-f-]{36})$`).exec(endpoint);
  assert.ok(match, `an endpoint outside the instances' prefixes: ${endpoint}`);
  return { prefix: match[1], id: match[2] };
}

// The tool calls an instance's log shows for a session (the log names a session by its first 8 characters).
const callsLogged = (instance, id) =>
  instance.log().split('\n').filter((line) => line.includes(`MCP SSE 请求: method=tools/call, session=${id.slice(0, 8)}…`))
    .length;

async function searchOnce(base, query) {
  const response = await fetch(`${base}/api/search`, {
    method: 'POST',
    headers: { ...AUTH, 'Content-Type': 'application/json' },
    body: JSON.stringify({ query }),
  });
  return { status: response.status, body: await response.text() };
}

// The event names of a REST progress stream, in order, up to its "complete" or "error" (the stream stays
// open until its client leaves).
async function streamedSearch(base, query) {
  const response = await fetch(`${base}/api/search/stream`, {
    method: 'POST',
    headers: { ...AUTH, 'Content-Type': 'application/json' },
    body: JSON.stringify({ query }),
  });
  assert.equal(response.status, 200);
  assert.match(response.headers.get('content-type'), /^text\/event-stream/);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  while (!/^event: ?(complete|error)\r?\ndata: .*\r?\n\r?\n/m.test(text)) {
    const { value, done } = await reader.read();
    if (done) break;
    text += decoder.decode(value, { stream: true });
  }
  await reader.cancel().catch(() => {});
  return { names: [...text.matchAll(/^event: ?(\S+)$/gm)].map((m) => m[1]), text };
}

// A raw SSE session through the balancer: its endpoint, and a promise that settles when its stream ends.
async function rawSession(base) {
  const response = await fetch(`${base}/sse`, { headers: AUTH });
  assert.equal(response.status, 200);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  while (!/event: ?endpoint\r?\ndata: ?(\S+)/.test(text)) {
    const { value, done } = await reader.read();
    assert.ok(!done, `the stream ended before its endpoint event: ${text}`);
    text += decoder.decode(value, { stream: true });
  }
  const endpoint = /event: ?endpoint\r?\ndata: ?(\S+)/.exec(text)[1];
  const ended = (async () => {
    try {
      for (;;) if ((await reader.read()).done) return 'ended';
    } catch {
      return 'ended';
    }
  })();
  return { endpoint, ended, cancel: () => reader.cancel().catch(() => {}) };
}

const withDeadline = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: no end in ${ms} ms`)), ms))]);

describe('two instances behind nginx', () => {
  let provider;
  let nginx;
  let instances = [];
  let dir;
  let home;

  before(async () => {
    assert.ok(SERVER && FAKE_PROVIDER, 'VELTRIN_SERVER and FAKE_PROVIDER must be set');
    assert.ok(existsSync(NGINX), `no nginx at ${NGINX} (scripts/bootstrap installs Debian's)`);
    dir = mkdtempSync(join(tmpdir(), 'veltrin-balanced-nginx-'));
    home = mkdtempSync(join(tmpdir(), 'veltrin-balanced-home-'));
    provider = await startFakeProvider(FAKE_PROVIDER, ['--answer', ANSWER, '--sub-queries', '2']);
    const [p1, p2, listen] = [await freePort(), await freePort(), await freePort()];
    instances = [await startInstance(home, provider.url, p1, '/i1'), await startInstance(home, provider.url, p2, '/i2')];
    nginx = await startNginx(dir, listen, p1, p2);
  });

  after(async () => {
    await nginx?.stop();
    for (const instance of instances) await instance.stop();
    await provider?.stop();
    for (const folder of [dir, home]) if (folder) rmSync(folder, { recursive: true, force: true });
  });

  test('SDK sessions and /http, REST searches and their progress: all through the balancer', async () => {
    const seen = new Set();
    for (const sdk of SDKS) {
      for (let i = 0; i < 3; ++i) {
        const { client, transport } = await connect(sdk, 'sse', nginx.base);
        try {
          const session = sessionOf(nginx.base, transport);
          for (let call = 0; call < 2; ++call) {
            const result = await client.callTool({ name: 'veltrin', arguments: { query: `天气 ${sdk.name} ${i}` } });
            assert.equal(result.content[0].type, 'text');
            assert.match(result.content[0].text, /## 子查询 2 结果/);
            assert.ok(result.content[0].text.includes(ANSWER));
          }
          assert.equal((await client.listTools()).tools.length, 1);
          // Both calls reached the instance that holds the session, and none the other one.
          const own = instances.find((instance) => instance.prefix === session.prefix);
          const other = instances.find((instance) => instance !== own);
          assert.equal(callsLogged(own, session.id), 2, own.log());
          assert.equal(callsLogged(other, session.id), 0);
          seen.add(session.prefix);
        } finally {
          await client.close();
        }
      }
      for (let i = 0; i < 2; ++i) {
        const { client } = await connect(sdk, 'http', nginx.base);
        try {
          const result = await client.callTool({ name: 'veltrin', arguments: { query: `新闻 ${i}` } });
          assert.ok(result.content[0].text.includes(ANSWER));
        } finally {
          await client.close();
        }
      }
    }
    // Sessions were opened on both instances, and each got its posts.
    assert.deepEqual([...seen].sort(), ['/i1', '/i2']);

    for (let i = 0; i < 2; ++i) {
      const plain = await searchOnce(nginx.base, `查询 ${i}`);
      assert.equal(plain.status, 200, plain.body);
      const streamed = await streamedSearch(nginx.base, `进度 ${i}`);
      const names = streamed.names.filter((n) => n !== 'ping');
      assert.deepEqual(names, ['start', 'split_complete', 'progress', 'progress', 'result', 'complete'], streamed.text);
    }
  });

  test('an instance stops: its sessions end, stateless requests and new sessions go to the other', async () => {
    const session = await rawSession(nginx.base);
    const match = /^(\/i[12])\/mcp\?session=[0-9a-f-]{36}$/.exec(session.endpoint);
    assert.ok(match, session.endpoint);
    const stopped = instances.find((i) => i.prefix === match[1]);
    const survivor = instances.find((i) => i !== stopped);
    try {
      await stopped.stop();
      // Its stream ends through the balancer, and its endpoint no longer leads anywhere.
      assert.equal(await withDeadline(session.ended, 15_000, 'the stopped instance\'s session'), 'ended');
      const orphan = await fetch(`${nginx.base}${session.endpoint}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }),
      });
      await orphan.text();
      assert.ok(orphan.status >= 500, `a post to the stopped instance's session answered ${orphan.status}`);
    } finally {
      session.cancel();
    }

    // Stateless requests keep succeeding: nginx passes them to the instance left.
    for (let i = 0; i < 4; ++i) {
      const plain = await searchOnce(nginx.base, `之后 ${i}`);
      assert.equal(plain.status, 200, plain.body);
      assert.ok((await fetch(`${nginx.base}/health`)).ok);
    }
    const streamed = await streamedSearch(nginx.base, '之后的进度');
    assert.equal(streamed.names.filter((n) => n !== 'ping').at(-1), 'complete', streamed.text);

    // A client that reconnects gets a new, working session on the instance left.
    for (const sdk of SDKS) {
      for (const kind of ['sse', 'http']) {
        const { client, transport } = await connect(sdk, kind, nginx.base);
        try {
          const result = await client.callTool({ name: 'veltrin', arguments: { query: `重连 ${sdk.name} ${kind}` } });
          assert.ok(result.content[0].text.includes(ANSWER));
          if (kind === 'sse') assert.equal(sessionOf(nginx.base, transport).prefix, survivor.prefix);
        } finally {
          await client.close();
        }
      }
    }
  });
});
