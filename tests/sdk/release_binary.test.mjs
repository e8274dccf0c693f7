// A release binary (tests/release/serve_test.sh starts this; the aarch64 one under qemu-user): the
// official MCP client over stdio, then a REST search in http mode, both against the fake provider.
//
// VELTRIN_COMMAND is the command line that starts the server, as a JSON array (the binary, or qemu, its
// options and the binary); FAKE_PROVIDER names the fake provider's binary.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { freePort, startFakeProvider } from '../support/processes.mjs';

const COMMAND = JSON.parse(process.env.VELTRIN_COMMAND ?? '[]');
const FAKE_PROVIDER = process.env.FAKE_PROVIDER;
const ANSWER = 'release answer: 北京今天晴。';
const KEY = 'a-key-of-our-own';

function environment(home, apiUrl) {
  return {
    HOME: home,
    NO_COLOR: '1',
    AI_API_URL: apiUrl,
    AI_API_KEY: 'sk-release-test',
    AI_SEARCH_MODEL_ID: 'sonar-release',
    AI_HTTP_API_KEY: KEY,
  };
}

describe(`the release binary: ${COMMAND.join(' ')}`, () => {
  let home;
  let provider;

  before(async () => {
    assert.ok(COMMAND.length > 0, 'VELTRIN_COMMAND is not set');
    assert.ok(FAKE_PROVIDER, 'FAKE_PROVIDER is not set');
    home = mkdtempSync(join(tmpdir(), 'veltrin-release-'));
    provider = await startFakeProvider(FAKE_PROVIDER, ['--answer', ANSWER]);
  });

  after(async () => {
    await provider?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('stdio: initialize, tools/list and a search through tools/call', async () => {
    const transport = new StdioClientTransport({
      command: COMMAND[0],
      args: COMMAND.slice(1),
      env: environment(home, provider.url),
      stderr: 'inherit',
    });
    const client = new Client({ name: 'veltrin-release-test', version: '1.0.0' });
    await client.connect(transport);
    try {
      assert.equal(client.getServerVersion().name, 'veltrin');
      const { tools } = await client.listTools();
      assert.deepEqual(
        tools.map((tool) => tool.name),
        ['veltrin'],
      );
      const result = await client.callTool({ name: 'veltrin', arguments: { query: '北京天气' } });
      assert.notEqual(result.isError, true, JSON.stringify(result));
      assert.ok(result.content[0].text.includes(ANSWER), result.content[0].text);
    } finally {
      await client.close();
    }
  });

  test('http: POST /api/search with the key', async () => {
    const port = await freePort();
    const server = spawn(
      COMMAND[0],
      [...COMMAND.slice(1), '--mode', 'http', '--host', '127.0.0.1', '--port', String(port)],
      { env: environment(home, provider.url), stdio: ['ignore', 'ignore', 'inherit'] },
    );
    const exited = new Promise((resolve) => server.once('exit', (code, signal) => resolve({ code, signal })));
    try {
      // Emulated start-up is slow: wait (bounded) for the health check to answer.
      const deadline = Date.now() + 60_000;
      for (;;) {
        const health = await fetch(`http://127.0.0.1:${port}/health`).catch(() => null);
        if (health?.ok) break;
        assert.equal(server.exitCode, null, 'the server ended before it served /health');
        assert.ok(Date.now() < deadline, 'no /health answer within a minute');
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      const response = await fetch(`http://127.0.0.1:${port}/api/search`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${KEY}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ query: '北京天气' }),
      });
      const body = await response.json();
      assert.equal(response.status, 200, JSON.stringify(body));
      assert.ok(body.result.includes(ANSWER), body.result);
      assert.equal(body.query, '北京天气');
    } finally {
      server.kill('SIGINT');
      const { code } = await exited;
      assert.equal(code, 0, 'the server did not end cleanly on SIGINT');
    }
  });
});
