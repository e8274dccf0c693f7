// The official MCP TypeScript SDK client drives the real veltrin-server over stdio, with the
// standalone fake chat-completions provider standing in for the AI service.
//
// VELTRIN_SERVER and FAKE_PROVIDER name the two binaries (ctest sets them).

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { freePort, startFakeProvider } from '../support/processes.mjs';

const SERVER = process.env.VELTRIN_SERVER;
const FAKE_PROVIDER = process.env.FAKE_PROVIDER;
const ANSWER = '北京今天晴，最高气温 25°C。';

// Connects an SDK client to a fresh veltrin-server child configured through AI_* variables.
async function connect(home, apiUrl, extraEnv = {}) {
  const transport = new StdioClientTransport({
    command: SERVER,
    args: [],
    env: {
      HOME: home,
      NO_COLOR: '1',
      AI_API_URL: apiUrl,
      AI_API_KEY: 'sk-sdk-test',
      AI_SEARCH_MODEL_ID: 'sonar-sdk',
      AI_HTTP_API_KEY: 'a-key-of-our-own',
      ...extraEnv,
    },
    stderr: 'pipe',
  });
  let log = '';
  transport.stderr.on('data', (chunk) => {
    log += chunk.toString('utf8');
  });
  // The client hands the negotiated version to transports that want it; stdio does not, so record it.
  let protocolVersion;
  transport.setProtocolVersion = (version) => {
    protocolVersion = version;
  };
  const client = new Client({ name: 'veltrin-sdk-test', version: '1.0.0' });
  const errors = [];
  let errorSeen;
  const firstError = new Promise((resolve) => {
    errorSeen = resolve;
  });
  client.onerror = (error) => {
    errors.push(error);
    errorSeen(error);
  };
  await client.connect(transport);
  return { client, transport, errors, firstError, protocolVersion: () => protocolVersion, log: () => log };
}

describe('veltrin-server under the official MCP client', () => {
  let home;
  let provider;
  let multiProvider;

  before(async () => {
    assert.ok(SERVER, 'VELTRIN_SERVER is not set');
    assert.ok(FAKE_PROVIDER, 'FAKE_PROVIDER is not set');
    home = mkdtempSync(join(tmpdir(), 'veltrin-sdk-'));
    provider = await startFakeProvider(FAKE_PROVIDER, ['--answer', ANSWER]);
    multiProvider = await startFakeProvider(FAKE_PROVIDER, ['--answer', ANSWER, '--sub-queries', '3']);
  });

  after(async () => {
    await provider?.stop();
    await multiProvider?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('initialize: identity, capabilities and protocol version', async () => {
    const { client, protocolVersion } = await connect(home, provider.url);
    try {
      assert.deepEqual(client.getServerVersion(), { name: 'veltrin', version: '1.3.2' });
      assert.deepEqual(client.getServerCapabilities(), { tools: {} });
      assert.equal(protocolVersion(), '2024-11-05');
    } finally {
      await client.close();
    }
  });

  test('tools/list: the one tool with its stdio description and schema', async () => {
    const { client } = await connect(home, provider.url, { AI_MAX_QUERY_PLAN: '1' });
    try {
      const { tools } = await client.listTools();
      assert.deepEqual(tools, [
        {
          name: 'veltrin',
          description: '使用 AI 模型 (sonar-sdk) 进行网络搜索。直接搜索用户查询，返回详细的搜索结果。',
          inputSchema: {
            type: 'object',
            properties: { query: { type: 'string', description: '搜索查询内容' } },
            required: ['query'],
          },
        },
      ]);
    } finally {
      await client.close();
    }
  });

  test('tools/call: a direct search returns the answer as text content', async () => {
    const { client, log } = await connect(home, provider.url);
    try {
      const result = await client.callTool({ name: 'veltrin', arguments: { query: '北京天气' } });
      assert.deepEqual(result, { content: [{ type: 'text', text: ANSWER }] });
      assert.match(log(), / INFO 搜索查询: 北京天气\n/);
      assert.match(log(), new RegExp(` INFO 搜索成功,返回 ${[...ANSWER].length} 字符\\n`));
    } finally {
      await client.close();
    }
  });

  test('tools/call with max_query_plan 3: one block per sub-question, in order', async () => {
    const { client } = await connect(home, multiProvider.url, { AI_MAX_QUERY_PLAN: '3' });
    try {
      const { tools } = await client.listTools();
      assert.match(tools[0].description, /服务端自动将查询拆分成 3 个子问题/);
      const result = await client.callTool({ name: 'veltrin', arguments: { query: '量子计算' } });
      assert.equal(result.content.length, 1);
      assert.equal(result.content[0].type, 'text');
      const expected = [1, 2, 3]
        .map((i) => `## 子查询 ${i} 结果\n\n**子问题**: 子问题 ${i}: 量子计算\n\n${ANSWER}\n\n`)
        .join('');
      assert.equal(result.content[0].text, expected);
    } finally {
      await client.close();
    }
  });

  test('tools/call: a failing search is a JSON-RPC error -32603 with the engine text', async () => {
    // Nothing listens on that port: the provider's connections are refused.
    const port = await freePort();
    const { client } = await connect(home, `http://127.0.0.1:${port}`);
    try {
      await assert.rejects(client.callTool({ name: 'veltrin', arguments: { query: 'q' } }), (error) => {
        assert.ok(error instanceof McpError, String(error));
        assert.equal(error.code, -32603);
        // The engine's own display text of its connection failure (not a protocol error).
        assert.match(error.message, /^MCP error -32603: (HTTP 错误|网络错误): /);
        assert.ok(error.message.includes(String(port)), error.message);
        return true;
      });
      // The server keeps serving after a failed search.
      const { tools } = await client.listTools();
      assert.equal(tools.length, 1);
    } finally {
      await client.close();
    }
  });

  test('tools/call: argument problems are -32603 protocol errors', async () => {
    const { client } = await connect(home, provider.url);
    try {
      await assert.rejects(client.callTool({ name: 'web_search', arguments: { query: 'q' } }), {
        code: -32603,
        message: 'MCP error -32603: 协议错误: 未知工具: web_search',
      });
      await assert.rejects(client.callTool({ name: 'veltrin', arguments: {} }), {
        code: -32603,
        message: 'MCP error -32603: 协议错误: 缺少查询参数',
      });
      await assert.rejects(client.ping(), { code: -32603, message: 'MCP error -32603: 协议错误: 未知方法: ping' });
    } finally {
      await client.close();
    }
  });

  test('the answer to notifications/initialized (id null) is reported by the SDK, the session goes on', async () => {
    const { client, errors, firstError } = await connect(home, provider.url);
    try {
      // The server answers every message, notifications too, with "id": null. The SDK's schema allows
      // an error response without an id but not with a null one, so it reports that line as an error
      // of the transport and carries on.
      const timeout = new Promise((resolve) => setTimeout(() => resolve(null), 10_000).unref());
      const error = await Promise.race([firstError, timeout]);
      assert.ok(error, 'no transport error reported for the id-null answer');
      assert.match(String(error.message ?? error), /id/);
      const { tools } = await client.listTools();
      assert.equal(tools[0].name, 'veltrin');
      assert.equal(errors.length, 1, errors.map(String).join('\n'));
    } finally {
      await client.close();
    }
  });
});
