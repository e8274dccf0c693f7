// The console's calls and pages as a client sees them on the wire: statuses, bodies, content types,
// cookies and the configuration file written, against the real veltrin-server in http mode.
//
// ctest sets VELTRIN_SERVER (the binary) and DEFAULT_ACCESS_KEY (the build's fallback password).

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  ENV_CONFIG,
  configMode,
  configPath,
  readConfig,
  readConfigText,
  startServer,
  tempHome,
  writeConfig,
} from './server.mjs';

const PAGES = join(import.meta.dirname, '..', '..', 'src', 'http', 'console', 'pages');
const DEFAULT_ACCESS_KEY = process.env.DEFAULT_ACCESS_KEY;

const STORED = {
  api_url: 'http://127.0.0.1:9',
  api_key: 'sk-stored',
  search_model_id: 'stored-model',
  retry_count: 5,
  analysis_retry_count: 0,
  http_api_key: 'http-key-1',
  admin_password: 'pw-1',
  http_max_body_size: 1572864,
};

// What the configuration page sends on a save.
const SAVE_BODY = {
  api_url: 'https://api.example.test',
  api_key: 'sk-new',
  search_model_id: 'model-2',
  analysis_model_id: null,
  timeout: 30,
  stream: true,
  filter_thinking: false,
  analysis_retry_count: 2,
  search_retry_count: 1,
  log_level: 'DEBUG',
  max_query_plan: 3,
  http_api_key: 'http-key-2',
  admin_password: 'pw-1',
  system_prompt: null,
  split_prompt: '拆分',
  http_max_body_size: 2097152,
  max_buffer_size: null,
  max_query_length: 500,
};

function crlf(text) {
  return text.replace(/\r?\n/g, '\r\n');
}

function page(name) {
  return crlf(readFileSync(join(PAGES, name), 'utf8'));
}

function sessionOf(response) {
  const [cookie] = response.headers.getSetCookie();
  return cookie.slice(0, cookie.indexOf(';'));
}

function fixture(config) {
  const fx = {};
  before(async () => {
    fx.dir = tempHome();
    fx.home = fx.dir.home;
    if (config) writeConfig(fx.home, config);
    fx.server = await startServer(fx.home, ENV_CONFIG);
    fx.url = fx.server.url;
    fx.get = (path, headers = {}) => fetch(`${fx.url}${path}`, { headers, redirect: 'manual' });
    fx.post = (path, body, headers = {}) =>
      fetch(`${fx.url}${path}`, {
        method: 'POST',
        headers: body === undefined ? headers : { 'content-type': 'application/json', ...headers },
        body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
        redirect: 'manual',
      });
    fx.signIn = async (key) => sessionOf(await fx.post('/api/auth/login', { key }));
  });
  after(async () => {
    await fx.server?.stop();
    fx.dir?.remove();
  });
  return fx;
}

async function json(response) {
  return { status: response.status, type: response.headers.get('content-type'), body: await response.json() };
}

describe('pages and assets', () => {
  const fx = fixture(STORED);

  test('the embedded files are served with CR LF line ends and their content types', async () => {
    const cases = [
      ['/login', 'login.html', 'text/html; charset=utf-8'],
      ['/static/style.css', 'style.css', 'text/css'],
      ['/static/style.css?v=1.3.1', 'style.css', 'text/css'],
      ['/static/script.js', 'script.js', 'application/javascript'],
      ['/static/index.html', 'index.html', 'text/plain'],
      ['/static/login.html', 'login.html', 'text/plain'],
    ];
    for (const [path, name, type] of cases) {
      const response = await fx.get(path);
      assert.equal(response.status, 200, path);
      assert.equal(response.headers.get('content-type'), type, path);
      for (const header of ['cache-control', 'etag', 'last-modified', 'content-encoding']) {
        assert.equal(response.headers.get(header), null, `${path} ${header}`);
      }
      const body = await response.text();
      assert.equal(body, page(name), path);
      assert.ok(body.includes('\r\n') && !/[^\r]\n/.test(body), path);
    }
  });

  test('other asset names are 404 "File not found"', async () => {
    for (const name of ['Style.css', 'style.CSS', 'favicon.ico', 'config.json', '..%2Fconfig.json', 'style.css%20']) {
      const response = await fx.get(`/static/${name}`);
      assert.equal(response.status, 404, name);
      assert.equal(response.headers.get('content-type'), 'text/plain; charset=utf-8', name);
      assert.equal(await response.text(), 'File not found', name);
    }
  });

  test('the main page needs a session; the sign-in page never does', async () => {
    for (const headers of [{}, { cookie: 'config_auth=0123' }, { cookie: 'other=1' }]) {
      const response = await fx.get('/', headers);
      assert.equal(response.status, 303, JSON.stringify(headers));
      assert.equal(response.headers.get('location'), '/login');
      assert.equal(await response.text(), '');
    }
    const cookie = await fx.signIn('pw-1');
    const main = await fx.get('/', { cookie });
    assert.equal(main.status, 200);
    assert.equal(main.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(await main.text(), page('index.html'));
    const login = await fx.get('/login', { cookie });
    assert.equal(login.status, 200);
    assert.equal(await login.text(), page('login.html'));
  });

  test('other methods on console paths are 405 without any key check', async () => {
    assert.equal((await fx.post('/')).status, 405);
    assert.equal((await fx.post('/login')).status, 405);
    assert.equal((await fx.get('/api/auth/login')).status, 405);
  });
});

describe('sign-in', () => {
  const fx = fixture(STORED);

  test('only the stored password signs in, byte for byte', async () => {
    const wrong = ['pw-1 ', 'PW-1', '', 'pw', DEFAULT_ACCESS_KEY ?? 'plumtop'];
    for (const key of wrong) {
      const response = await fx.post('/api/auth/login', { key });
      assert.deepEqual(await json(response), {
        status: 401,
        type: 'application/json',
        body: { error: '访问密钥错误' },
      });
      assert.deepEqual(response.headers.getSetCookie(), [], key);
    }
    const response = await fx.post('/api/auth/login', { key: 'pw-1' });
    const [cookie] = response.headers.getSetCookie();
    assert.match(cookie, /^config_auth=[0-9a-f]{64}; Path=\/; Max-Age=2592000; HttpOnly; SameSite=Strict$/);
    assert.deepEqual(await json(response), { status: 200, type: 'application/json', body: { message: '登录成功' } });
  });

  test('every sign-in gets its own token', async () => {
    const tokens = new Set();
    for (let i = 0; i < 5; i++) tokens.add(await fx.signIn('pw-1'));
    assert.equal(tokens.size, 5);
  });

  test('a body that is not a sign-in request is the framework rejection', async () => {
    assert.equal((await fx.post('/api/auth/login', undefined)).status, 415);
    assert.equal((await fx.post('/api/auth/login', '{"key":')).status, 400);
    assert.equal((await fx.post('/api/auth/login', { password: 'pw-1' })).status, 422);
    assert.equal((await fx.post('/api/auth/login', { key: 1 })).status, 422);
  });

  test('the guards of the protected calls', async () => {
    const calls = [
      () => fx.get('/api/config', headers),
      () => fx.post('/api/config', SAVE_BODY, headers),
      () => fx.post('/api/test', { api_url: 'http://x', api_key: 'k' }, headers),
      () => fx.post('/api/restart', undefined, headers),
    ];
    let headers = {};
    for (const call of calls) assert.deepEqual((await json(await call())).body, { error: '未登录' });
    headers = { cookie: 'config_auth=never-issued' };
    for (const call of calls) {
      assert.deepEqual(await json(await call()), {
        status: 401,
        type: 'application/json',
        body: { error: '未登录或登录已过期' },
      });
    }
  });

  test('a body is checked before the session', async () => {
    assert.equal((await fx.post('/api/config', { api_url: 'http://x' })).status, 422);
    assert.equal((await fx.post('/api/test', { api_url: 'http://x' })).status, 422);
    assert.equal((await fx.post('/api/test', 'not json')).status, 400);
  });

  test('sign-out forgets the session and expires the cookie, with or without one', async () => {
    const cookie = await fx.signIn('pw-1');
    assert.equal((await fx.get('/api/config', { cookie })).status, 200);
    for (const headers of [{ cookie }, {}]) {
      const response = await fx.post('/api/auth/logout', undefined, headers);
      const [expired] = response.headers.getSetCookie();
      assert.match(expired, /^config_auth=; Path=\/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT/);
      assert.deepEqual(await json(response), { status: 200, type: 'application/json', body: { message: '已退出登录' } });
    }
    assert.deepEqual((await json(await fx.get('/api/config', { cookie }))).body, { error: '未登录或登录已过期' });
  });

  test('a password changed in the file ends existing sessions', async () => {
    const cookie = await fx.signIn('pw-1');
    assert.equal((await fx.get('/', { cookie })).status, 200);
    writeConfig(fx.home, { ...STORED, admin_password: 'pw-2' });
    assert.deepEqual((await json(await fx.get('/api/config', { cookie }))).body, { error: '未登录或登录已过期' });
    assert.equal((await fx.get('/', { cookie })).status, 303);
    // Setting the old password back does not revive the session.
    writeConfig(fx.home, STORED);
    assert.equal((await fx.get('/api/config', { cookie })).status, 401);
  });
});

describe('the configuration calls', () => {
  const fx = fixture(STORED);
  let cookie;
  before(async () => {
    cookie = await fx.signIn('pw-1');
  });

  test('get_config shows the stored record, secrets included', async () => {
    const response = await fx.get('/api/config', { cookie });
    assert.equal(response.headers.get('content-type'), 'application/json');
    assert.equal(
      await response.text(),
      '{"api_url":"http://127.0.0.1:9","api_key":"sk-stored","search_model_id":"stored-model","timeout":180,' +
        '"stream":true,"filter_thinking":true,"retry_count":5,"analysis_retry_count":0,"search_retry_count":0,' +
        '"log_level":"INFO","max_query_plan":10,"http_api_key":"http-key-1","admin_password":"pw-1",' +
        '"http_max_body_size":1572864}',
    );
  });

  test('get_defaults needs no session', async () => {
    const response = await fx.get('/api/defaults');
    assert.equal(response.status, 200);
    const text = await response.text();
    assert.ok(text.startsWith('{"system_prompt":"你是一个专业的搜索助手'), text);
    assert.deepEqual(Object.keys(JSON.parse(text)), ['system_prompt', 'split_prompt']);
    assert.ok(JSON.parse(text).system_prompt.includes('{current_time}'));
  });

  test('test_connection checks the two values only', async () => {
    const cases = [
      [{ api_url: 'https://example.test', api_key: ' ' }, 200, { message: '连接测试通过' }],
      [{ api_url: 'HTTP://example.test', api_key: 'k' }, 400, { error: 'API URL 必须以 http:// 或 https:// 开头' }],
      [{ api_url: 'http://example.test', api_key: '' }, 400, { error: 'API Key 不能为空' }],
    ];
    for (const [body, status, answer] of cases) {
      assert.deepEqual(await json(await fx.post('/api/test', body, { cookie })), {
        status,
        type: 'application/json',
        body: answer,
      });
    }
  });

  test('a refused save names the rule and leaves the file untouched', async () => {
    const before = readConfigText(fx.home);
    const cases = [
      [{ api_url: 'ftp://example.test' }, '配置错误: API URL 必须以 http:// 或 https:// 开头'],
      [{ api_url: '' }, '配置错误: API URL 不能为空'],
      [{ timeout: 0 }, '配置错误: 超时时间必须在 1-300 秒之间'],
      [{ search_model_id: '' }, '配置错误: 搜索模型 ID 不能为空'],
      // Values that would open the server or stop it working.
      [{ http_api_key: '' }, '配置错误: HTTP API Key 不能为空'],
      [{ admin_password: '' }, '配置错误: 管理员密码不能为空'],
      [{ max_query_length: 0 }, '配置错误: 最大查询长度必须在 100-100000 字符之间: 0'],
      [{ max_buffer_size: 0 }, '配置错误: 最大缓冲区大小必须在 1MB-100MB 之间: 0 bytes'],
      [{ max_query_plan: 4000000000 }, '配置错误: 最大子查询数必须在 1-1000 之间: 4000000000'],
      [{ search_retry_count: 4000000000 }, '配置错误: 搜索重试次数必须在 0-5 之间: 4000000000'],
    ];
    for (const [change, error] of cases) {
      assert.deepEqual(await json(await fx.post('/api/config', { ...SAVE_BODY, ...change }, { cookie })), {
        status: 400,
        type: 'application/json',
        body: { error },
      });
      assert.equal(readConfigText(fx.home), before);
    }
  });

  test('save_config writes the whole record privately, with retry_count 1', async () => {
    const answer = await json(await fx.post('/api/config', SAVE_BODY, { cookie }));
    assert.deepEqual(answer.body, { message: '配置保存成功' });
    assert.equal(configMode(fx.home), 0o600);
    assert.equal(
      readConfigText(fx.home),
      [
        '{',
        '  "api_url": "https://api.example.test",',
        '  "api_key": "sk-new",',
        '  "search_model_id": "model-2",',
        '  "timeout": 30,',
        '  "stream": true,',
        '  "filter_thinking": false,',
        '  "retry_count": 1,',
        '  "analysis_retry_count": 2,',
        '  "search_retry_count": 1,',
        '  "log_level": "DEBUG",',
        '  "max_query_plan": 3,',
        '  "http_api_key": "http-key-2",',
        '  "admin_password": "pw-1",',
        '  "split_prompt": "拆分",',
        '  "http_max_body_size": 2097152,',
        '  "max_query_length": 500',
        '}',
      ].join('\n'),
    );
  });

  test('restart reloads the file: the new HTTP API key is the one the API accepts', async () => {
    // With the right key an empty search body gets as far as its own rejection (422); a wrong key stops
    // at the key check (401).
    const search = (key) => fx.post('/api/search', {}, { authorization: `Bearer ${key}` });
    assert.equal((await search('http-key-1')).status, 422);
    assert.equal((await search('http-key-2')).status, 401);
    assert.deepEqual(await json(await fx.post('/api/restart', undefined, { cookie })), {
      status: 200,
      type: 'application/json',
      body: { message: '配置已成功重新加载' },
    });
    await fx.server.waitForLog('收到重启请求，开始重新加载配置');
    await fx.server.waitForLog('配置已成功重新加载');
    assert.equal((await search('http-key-2')).status, 422);
    assert.equal((await search('http-key-1')).status, 401);
  });
});

describe('without a configuration file', () => {
  const fx = fixture(null);

  test('the built-in password signs in and get_config shows the fallback record', async (t) => {
    if (!DEFAULT_ACCESS_KEY) return t.skip('DEFAULT_ACCESS_KEY is not set');
    assert.equal((await fx.post('/api/auth/login', { key: 'not-it' })).status, 401);
    const cookie = await fx.signIn(DEFAULT_ACCESS_KEY);
    const response = await fx.get('/api/config', { cookie });
    assert.equal(
      await response.text(),
      `{"api_url":"","api_key":"","search_model_id":"search-model","timeout":180,"stream":true,` +
        `"filter_thinking":true,"retry_count":1,"analysis_retry_count":1,"search_retry_count":0,` +
        `"log_level":"INFO","max_query_plan":10,"http_api_key":"${DEFAULT_ACCESS_KEY}",` +
        `"admin_password":"${DEFAULT_ACCESS_KEY}","http_max_body_size":10485760,"max_buffer_size":10485760,` +
        `"max_query_length":10000}`,
    );
  });

  test('restart fails with the missing-file error and changes nothing', async (t) => {
    if (!DEFAULT_ACCESS_KEY) return t.skip('DEFAULT_ACCESS_KEY is not set');
    const cookie = await fx.signIn(DEFAULT_ACCESS_KEY);
    const error = `配置重新加载失败: 配置错误: 配置文件不存在: "${configPath(fx.home)}"`;
    assert.deepEqual(await json(await fx.post('/api/restart', undefined, { cookie })), {
      status: 500,
      type: 'application/json',
      body: { error },
    });
    await fx.server.waitForLog(error);
    assert.ok(fx.server.log.some((line) => line.includes('ERROR') && line.endsWith(error)));
  });

  test('a first save creates the private folder and file', async (t) => {
    if (!DEFAULT_ACCESS_KEY) return t.skip('DEFAULT_ACCESS_KEY is not set');
    const cookie = await fx.signIn(DEFAULT_ACCESS_KEY);
    const answer = await json(await fx.post('/api/config', { ...SAVE_BODY, admin_password: DEFAULT_ACCESS_KEY }, { cookie }));
    assert.deepEqual(answer.body, { message: '配置保存成功' });
    assert.equal(readConfig(fx.home).api_url, 'https://api.example.test');
    assert.equal(configMode(fx.home), 0o600);
    assert.equal((await fx.post('/api/restart', undefined, { cookie })).status, 200);
  });
});
