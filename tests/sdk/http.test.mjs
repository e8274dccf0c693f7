// The official MCP TypeScript SDK clients, 1.x (@modelcontextprotocol/sdk) and 2.x
// (@modelcontextprotocol/client), drive the real veltrin-server in http mode over both of its MCP
// transports: SSE sessions (GET /sse, POST /mcp?session=) and the stateless POST /http, with the
// standalone fake chat-completions provider standing in for the AI service.
//
// VELTRIN_SERVER and FAKE_PROVIDER name the two binaries (ctest sets them).

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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
const ANSWER = '北京今天晴，最高气温 25°C。';
const KEY = 'sdk-http-key';

const SDKS = [
  { name: '1.x', Client: Client1, SSE: SSE1, HTTP: HTTP1 },
  { name: '2.x', Client: Client2, SSE: SSE2, HTTP: HTTP2 },
];

const HTTP_TOOL = {
  name: 'veltrin',
  description: 'Search using AI-powered multi-dimensional query analysis',
  inputSchema: {
    type: 'object',
    properties: { query: { type: 'string', description: 'The search query' } },
    required: ['query'],
  },
};

// veltrin-server --mode http on a free port, configured through AI_* variables; resolves once /health
// answers.
async function startServer(apiUrl, extraEnv = {}) {
  const home = mkdtempSync(join(tmpdir(), 'veltrin-sdk-http-'));
  const port = await freePort();
  const child = spawn(SERVER, ['--mode', 'http', '--port', String(port)], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: {
      HOME: home,
      NO_COLOR: '1',
      PATH: process.env.PATH,
      AI_API_URL: apiUrl,
      AI_API_KEY: 'sk-sdk-test',
      AI_SEARCH_MODEL_ID: 'sonar-sdk',
      AI_HTTP_API_KEY: KEY,
      ...extraEnv,
    },
  });
  let log = '';
  child.stderr.on('data', (chunk) => {
    log += chunk.toString('utf8');
  });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; ++i) {
    try {
      const response = await fetch(`${base}/health`);
      if (response.ok) break;
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null || i > 200) throw new Error(`server did not start:\n${log}`);
    await new Promise((r) => setTimeout(r, 25));
  }
  return {
    base,
    log: () => log,
    stop: async () => {
      await stopChild(child, 'SIGINT');
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A connected client of `sdk` over `kind` ('sse-header', 'sse-query', 'http'); errors the client reports
// through onerror are collected.
async function connect(sdk, kind, base) {
  let transport;
  const auth = { headers: { Authorization: `Bearer ${KEY}` } };
  if (kind === 'sse-header') transport = new sdk.SSE(new URL(`${base}/sse`), { requestInit: auth });
  else if (kind === 'sse-query') transport = new sdk.SSE(new URL(`${base}/sse?key=${KEY}`));
  else transport = new sdk.HTTP(new URL(`${base}/http`), { requestInit: auth });
  const client = new sdk.Client({ name: `veltrin-sdk-${sdk.name}`, version: '1.0.0' });
  const errors = [];
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  return { client, errors };
}

// Waits (bounded) until `predicate` holds.
async function until(predicate, ms = 5_000) {
  const end = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 10));
  }
  return true;
}

describe('veltrin-server in http mode under the official MCP clients', () => {
  let direct;
  let split;
  let slow;
  let providers = [];

  before(async () => {
    assert.ok(SERVER, 'VELTRIN_SERVER is not set');
    assert.ok(FAKE_PROVIDER, 'FAKE_PROVIDER is not set');
    const fast = await startFakeProvider(FAKE_PROVIDER, ['--answer', ANSWER, '--sub-queries', '3']);
    // Long enough for one ": progress 5 searching..." tick of a session tool call.
    const delayed = await startFakeProvider(FAKE_PROVIDER, [
      '--answer', ANSWER, '--sub-queries', '2', '--delay-ms', '5500',
    ]);
    providers = [fast, delayed];
    direct = await startServer(fast.url, { AI_MAX_QUERY_PLAN: '1' });
    split = await startServer(fast.url, { AI_MAX_QUERY_PLAN: '3' });
    slow = await startServer(delayed.url, { AI_MAX_QUERY_PLAN: '2', VELTRIN_LOG: 'trace' });
  });

  after(async () => {
    for (const server of [direct, split, slow]) await server?.stop();
    for (const provider of providers) await provider.stop();
  });

  for (const sdk of SDKS) {
    for (const kind of ['sse-header', 'sse-query', 'http']) {
      test(`${sdk.name} over ${kind}: tools, a direct search, a split search, ping`, async () => {
        const { client, errors } = await connect(sdk, kind, direct.base);
        try {
          assert.deepEqual(client.getServerVersion(), { name: 'veltrin', version: '1.3.2' });
          const { tools } = await client.listTools();
          assert.deepEqual(tools, [HTTP_TOOL]);

          const result = await client.callTool({ name: 'veltrin', arguments: { query: '北京天气' } });
          assert.deepEqual(result.content, [{ type: 'text', text: ANSWER }]);
          assert.equal(result.metadata.model, 'sonar-sdk');
          assert.equal(result.metadata.query, '北京天气');
          assert.match(result.metadata.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);

          await assert.rejects(client.ping(), (error) => {
            assert.equal(error.code, -32601, String(error));
            assert.match(error.message, /Method not found: ping/);
            console.log(`# ${sdk.name} ${kind}: ping rejected with ${error.constructor.name}: ${error.message}`);
            return true;
          });
          await assert.rejects(client.callTool({ name: 'veltrin', arguments: { query: '' } }), (error) => {
            assert.equal(error.code, -32602, String(error));
            return true;
          });
          // The session (or endpoint) keeps serving after the errors.
          assert.equal((await client.listTools()).tools.length, 1);
          // What the client made of the answers with "id": null (the session's two automatic answers, or
          // the answer to notifications/initialized): reported through onerror, never fatal.
          // Over SSE: the two automatic answers and the answer to notifications/initialized. Over /http the
          // client reads no body for a notification, so it reports nothing.
          assert.equal(errors.length, kind === 'http' ? 0 : 3, errors.map(String).join('\n'));
          for (const error of errors) {
            assert.ok(error instanceof Error, String(error));
            assert.match(error.message, /id|invalid/i);
          }
          const first = (e) => `${e.constructor.name}: ${e.message.split('\n')[0].slice(0, 80)}`;
          console.log(`# ${sdk.name} ${kind}: onerror ×${errors.length}${errors.length ? `, e.g. ${first(errors[0])}` : ''}`);
        } finally {
          await client.close();
        }

        const splitting = await connect(sdk, kind, split.base);
        try {
          const result = await splitting.client.callTool({ name: 'veltrin', arguments: { query: '量子计算' } });
          const expected = [1, 2, 3]
            .map((i) => `## 子查询 ${i} 结果\n\n**子问题**: 子问题 ${i}: 量子计算\n\n${ANSWER}\n\n`)
            .join('');
          assert.deepEqual(result.content, [{ type: 'text', text: expected }]);
        } finally {
          await splitting.client.close();
        }
      });
    }

    test(`${sdk.name} over SSE: a long split call gets its answer after progress events and ticks`, async () => {
      const { client } = await connect(sdk, 'sse-header', slow.base);
      try {
        const before = (slow.log().match(/发送工具执行进度 #1/g) ?? []).length;
        const result = await client.callTool({ name: 'veltrin', arguments: { query: '长查询' } }, undefined, {
          timeout: 60_000,
        });
        assert.equal(result.content[0].type, 'text');
        assert.match(result.content[0].text, /## 子查询 2 结果/);
        assert.ok(result.metadata.duration_ms >= 5000, String(result.metadata.duration_ms));
        // The ticker's first comment went out while the search ran.
        const ticked = await until(() => (slow.log().match(/发送工具执行进度 #1/g) ?? []).length > before);
        assert.ok(ticked, slow.log());
      } finally {
        await client.close();
      }
    });
  }
});
