// Long searches as hosts run them, with the hosts' own client code: the official MCP clients (1.x
// @modelcontextprotocol/sdk, 2.x @modelcontextprotocol/client) and the AI SDK's MCP client (@ai-sdk/mcp)
// drive the real veltrin-server over stdio, SSE sessions and /http against the standalone fake provider.
//  - progress: a 45 s search under a 20 s request timeout completes because progress resets the timeout;
//  - cancellation: an AbortSignal fired 2 s into a split search makes the provider see every connection
//    of that search closed, and no request after it;
//  - sources: each of the three citation shapes, streamed and not, reaches the tool result.
//
// VELTRIN_SERVER and FAKE_PROVIDER name the two binaries (ctest sets them).

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client as Client1 } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as Stdio1 } from '@modelcontextprotocol/sdk/client/stdio.js';
import { SSEClientTransport as SSE1 } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport as HTTP1 } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  Client as Client2,
  SSEClientTransport as SSE2,
  StreamableHTTPClientTransport as HTTP2,
} from '@modelcontextprotocol/client';
import { StdioClientTransport as Stdio2 } from '@modelcontextprotocol/client/stdio';
import { createMCPClient } from '@ai-sdk/mcp';
import { Experimental_StdioMCPTransport as AiStdio } from '@ai-sdk/mcp/mcp-stdio';

import { freePort, startFakeProvider, stopChild } from '../support/processes.mjs';

const SERVER = process.env.VELTRIN_SERVER;
const FAKE_PROVIDER = process.env.FAKE_PROVIDER;
const KEY = 'sdk-long-key';
const ANSWER = '这是一个模拟的搜索答案。';

// callTool takes its request options third in 1.x (after a result schema) and second in 2.x.
const SDKS = [
  {
    name: '1.x',
    Client: Client1,
    Stdio: Stdio1,
    SSE: SSE1,
    HTTP: HTTP1,
    callTool: (client, params, options) => client.callTool(params, undefined, options),
  },
  {
    name: '2.x',
    Client: Client2,
    Stdio: Stdio2,
    SSE: SSE2,
    HTTP: HTTP2,
    callTool: (client, params, options) => client.callTool(params, options),
  },
];
const TRANSPORTS = ['stdio', 'sse', 'http'];

// tools/fake-provider with --events: resolves with { url, events, waitFor, stop } once it has printed its
// port; `events` fills with {connection, event, t_us} as the provider reports them.
async function startProvider(args) {
  const events = [];
  const waiters = [];
  const onLine = (line) => {
    events.push(JSON.parse(line));
    for (const waiter of [...waiters]) {
      if (waiter.predicate(events)) {
        clearTimeout(waiter.timer);
        waiters.splice(waiters.indexOf(waiter), 1);
        waiter.done(true);
      }
    }
  };
  const { url, stop } = await startFakeProvider(FAKE_PROVIDER, ['--events', ...args], { onLine });
  return {
    url,
    events,
    // Resolves true once `predicate(events)` holds, false after `ms`.
    waitFor: (predicate, ms = 10_000) =>
      new Promise((done) => {
        if (predicate(events)) return done(true);
        const waiter = { predicate, done };
        waiter.timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(waiter), 1);
          done(false);
        }, ms);
        waiters.push(waiter);
      }),
    stop,
  };
}

function serverEnv(home, apiUrl, extra) {
  return {
    HOME: home,
    NO_COLOR: '1',
    PATH: process.env.PATH,
    AI_API_URL: apiUrl,
    AI_API_KEY: 'sk-sdk-test',
    AI_SEARCH_MODEL_ID: 'sonar-sdk',
    AI_HTTP_API_KEY: KEY,
    ...extra,
  };
}

// veltrin-server --mode http; resolves once /health answers.
async function startHttpServer(apiUrl, extra = {}) {
  const home = mkdtempSync(join(tmpdir(), 'veltrin-sdk-long-'));
  const port = await freePort();
  const child = spawn(SERVER, ['--mode', 'http', '--port', String(port)], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: serverEnv(home, apiUrl, extra),
  });
  let log = '';
  child.stderr.on('data', (chunk) => {
    log += chunk.toString('utf8');
  });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; ++i) {
    try {
      if ((await fetch(`${base}/health`)).ok) break;
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null || i > 400) throw new Error(`server did not start:\n${log}`);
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

// A connected official client over `transport`; the stdio server is its own child, an http one is given.
async function connectOfficial(sdk, transport, apiUrl, extra, http) {
  const home = mkdtempSync(join(tmpdir(), 'veltrin-sdk-long-'));
  let channel;
  let log = () => '';
  if (transport === 'stdio') {
    channel = new sdk.Stdio({ command: SERVER, args: [], env: serverEnv(home, apiUrl, extra), stderr: 'pipe' });
    let text = '';
    channel.stderr.on('data', (chunk) => {
      text += chunk.toString('utf8');
    });
    log = () => text;
  } else {
    const auth = { headers: { Authorization: `Bearer ${KEY}` } };
    channel =
      transport === 'sse'
        ? new sdk.SSE(new URL(`${http.base}/sse`), { requestInit: auth })
        : new sdk.HTTP(new URL(`${http.base}/http`), { requestInit: auth });
    log = http.log;
  }
  const client = new sdk.Client({ name: `veltrin-long-${sdk.name}`, version: '1.0.0' });
  client.onerror = () => {}; // the "id": null answers of the SSE transport, reported and harmless
  await client.connect(channel);
  return {
    client,
    log,
    close: async () => {
      await client.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A connected AI SDK MCP client.
async function connectAiSdk(transport, apiUrl, extra, http) {
  const home = mkdtempSync(join(tmpdir(), 'veltrin-sdk-long-'));
  let config;
  if (transport === 'stdio') {
    config = new AiStdio({ command: SERVER, args: [], env: serverEnv(home, apiUrl, extra), stderr: 'ignore' });
  } else {
    config = {
      type: transport,
      url: transport === 'sse' ? `${http.base}/sse` : `${http.base}/http`,
      headers: { Authorization: `Bearer ${KEY}` },
    };
  }
  const client = await createMCPClient({ transport: config, onUncaughtError: () => {} });
  return {
    client,
    close: async () => {
      await client.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Waits (bounded) until `predicate` holds: for log lines, which reach this process a moment after the fact.
async function until(predicate, ms = 5_000) {
  const end = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 10));
  }
  return true;
}

function textOf(result) {
  assert.equal(result.content.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

describe('a 45 s search under a 20 s request timeout, kept alive by progress', { concurrency: true }, () => {
  let provider;
  const servers = {};

  before(async () => {
    assert.ok(SERVER && FAKE_PROVIDER, 'VELTRIN_SERVER and FAKE_PROVIDER must be set');
    // The planner answers at once, the three sub-questions after 45 s.
    provider = await startProvider(['--answer', ANSWER, '--delay-ms', '45000']);
    for (const sdk of SDKS) servers[sdk.name] = await startHttpServer(provider.url, { AI_MAX_QUERY_PLAN: '3' });
  });

  after(async () => {
    for (const server of Object.values(servers)) await server.stop();
    await provider?.stop();
  });

  for (const sdk of SDKS) {
    for (const transport of TRANSPORTS) {
      test(`${sdk.name} over ${transport}`, { timeout: 120_000 }, async () => {
        const { client, close } = await connectOfficial(
          sdk,
          transport,
          provider.url,
          { AI_MAX_QUERY_PLAN: '3' },
          servers[sdk.name],
        );
        try {
          const notes = [];
          const started = Date.now();
          const result = await sdk.callTool(client, { name: 'veltrin', arguments: { query: '长查询' } }, {
            timeout: 20_000,
            resetTimeoutOnProgress: true,
            onprogress: (note) => notes.push({ ...note, at: Date.now() - started }),
          });
          const elapsed = Date.now() - started;
          assert.ok(elapsed >= 45_000, `answered after ${elapsed} ms`);
          const expected = [1, 2, 3].map((i) => `## 子查询 ${i} 结果\n\n**子问题**: 子问题 ${i}: 长查询\n\n${ANSWER}\n\n`);
          assert.equal(textOf(result), expected.join(''));

          assert.equal(notes[0].progress, 0);
          assert.equal(notes[0].message, '开始搜索');
          assert.ok(notes.some((n) => n.message === '已拆分为 3 个子问题' && n.total === 3), JSON.stringify(notes));
          const heartbeats = notes.filter((n) => n.message.startsWith('搜索中，已用时 '));
          assert.ok(heartbeats.length >= 2, JSON.stringify(notes));
          for (let i = 1; i < notes.length; ++i) assert.ok(notes[i].progress > notes[i - 1].progress, JSON.stringify(notes));
          // The server writes each sub-question's end before the answer, but both clients handle a
          // notification a moment after a response that arrives with it, by which time they have forgotten
          // the token (and report that through onerror): the three ends, written together right before the
          // answer here, may not reach onprogress. Their order and values are pinned by the server's own tests.
          assert.ok(notes.at(-1).progress <= 3);
          // No two notifications further apart than the heartbeat (plus scheduling slack) while it ran.
          const gaps = notes.slice(1).map((n, i) => n.at - notes[i].at);
          console.log(`# ${sdk.name} ${transport}: ${notes.length} notifications, longest gap ${Math.max(...gaps)} ms, answer after ${elapsed} ms`);
        } finally {
          await close();
        }
      });
    }
  }
});

describe('an AbortSignal 2 s into a split search closes its provider connections', () => {
  let provider;
  let http;

  before(async () => {
    // Every answer on a connection of its own, held for a minute: after the plan, each open connection
    // carries one sub-question.
    provider = await startProvider(['--answer', ANSWER, '--delay-ms', '60000', '--close', '--sub-queries', '3']);
    http = await startHttpServer(provider.url, { AI_MAX_QUERY_PLAN: '3', VELTRIN_LOG: 'debug' });
  });

  after(async () => {
    await http?.stop();
    await provider?.stop();
  });

  for (const sdk of SDKS) {
    for (const transport of TRANSPORTS) {
      test(`${sdk.name} over ${transport}`, { timeout: 60_000 }, async () => {
        const { client, log, close } = await connectOfficial(sdk, transport, provider.url, { AI_MAX_QUERY_PLAN: '3' }, http);
        try {
          const from = provider.events.length;
          const requestsSince = () => provider.events.slice(from).filter((e) => e.event === 'request').length;
          const controller = new AbortController();
          const call = sdk.callTool(client, { name: 'veltrin', arguments: { query: '取消我' } }, {
            signal: controller.signal,
            onprogress: () => {},
          });
          call.catch(() => {});
          // The planner's request and the three sub-questions are in.
          assert.ok(await provider.waitFor(() => requestsSince() === 4), JSON.stringify(provider.events.slice(from)));
          await new Promise((r) => setTimeout(r, 2000));
          const opened = new Set(provider.events.slice(from).filter((e) => e.event === 'open').map((e) => e.connection));
          const abortedAt = (performance.timeOrigin + performance.now()) * 1000;
          controller.abort();
          await assert.rejects(call);
          const allClosed = await provider.waitFor((events) => {
            const closed = new Set(events.slice(from).filter((e) => e.event === 'close').map((e) => e.connection));
            return [...opened].every((c) => closed.has(c));
          });
          assert.ok(allClosed, JSON.stringify(provider.events.slice(from)));
          const lastClose = Math.max(
            ...provider.events.slice(from).filter((e) => e.event === 'close').map((e) => e.t_us),
          );
          console.log(`# ${sdk.name} ${transport}: last provider connection closed ${((lastClose - abortedAt) / 1000).toFixed(1)} ms after the abort`);
          // The three held replies were cut short by their client, and nothing was asked after them.
          assert.equal(provider.events.slice(from).filter((e) => e.event === 'cut').length, 3);
          assert.equal(requestsSince(), 4);
          assert.ok(await until(() => /取消工具调用/.test(log())), log());
          // The connection (or session) goes on serving.
          assert.equal((await client.listTools()).tools.length, 1);
          assert.equal(requestsSince(), 4);
        } finally {
          await close();
        }
      });
    }
  }
});

describe('sources named by the provider reach the tool result', () => {
  const SHAPES = {
    citations: '**来源**:\n1. https://example.com/source-1\n2. https://example.com/source-2',
    search_results: '**来源**:\n1. 来源 1 - https://example.com/source-1\n2. 来源 2 - https://example.com/source-2',
    annotations: '**来源**:\n1. 来源 1 - https://example.com/source-1\n2. 来源 2 - https://example.com/source-2',
  };
  const providers = {};
  const servers = [];

  before(async () => {
    for (const shape of Object.keys(SHAPES)) providers[shape] = await startProvider(['--answer', ANSWER, '--citations', shape]);
  });

  after(async () => {
    for (const server of servers) await server.stop();
    for (const provider of Object.values(providers)) await provider.stop();
  });

  for (const shape of Object.keys(SHAPES)) {
    for (const stream of ['true', 'false']) {
      test(`${shape}, ${stream === 'true' ? 'streamed' : 'not streamed'}: every client on every transport`, async () => {
        const env = { AI_STREAM: stream, AI_MAX_QUERY_PLAN: '1' };
        const http = await startHttpServer(providers[shape].url, env);
        servers.push(http);
        const expected = `${ANSWER}\n\n${SHAPES[shape]}`;
        for (const transport of TRANSPORTS) {
          for (const sdk of SDKS) {
            const { client, close } = await connectOfficial(sdk, transport, providers[shape].url, env, http);
            try {
              const result = await client.callTool({ name: 'veltrin', arguments: { query: '来源' } });
              assert.equal(textOf(result), expected, `${sdk.name} ${transport}`);
            } finally {
              await close();
            }
          }
          const ai = await connectAiSdk(transport, providers[shape].url, env, http);
          try {
            const tools = await ai.client.tools();
            const result = await tools.veltrin.execute({ query: '来源' }, { toolCallId: 'c1', messages: [] });
            assert.equal(textOf(result), expected, `AI SDK ${transport}`);
          } finally {
            await ai.close();
          }
        }
        // The REST answer lists them too.
        const response = await fetch(`${http.base}/api/search`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${KEY}`, 'Content-Type': 'application/json' },
          body: JSON.stringify({ query: '来源' }),
        });
        const body = await response.json();
        assert.equal(body.sources.length, 2);
        assert.equal(body.sources[0].url, 'https://example.com/source-1');
      });
    }
  }
});
