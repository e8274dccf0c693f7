// The configuration console in a real browser: Debian's chromium driven by playwright-core against the
// real veltrin-server in http mode, each group of tests with its own temporary HOME.
//
// ctest sets VELTRIN_SERVER (the binary), CHROMIUM (the browser), SCREENSHOT_DIR (where the pictures
// of the pages are kept) and DEFAULT_ACCESS_KEY (the build's fallback password).

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

import {
  ENV_CONFIG,
  configExists,
  configMode,
  readConfig,
  readConfigText,
  startServer,
  tempHome,
  writeConfig,
} from './server.mjs';

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SCREENSHOT_DIR = process.env.SCREENSHOT_DIR || join(process.cwd(), 'screenshots');
const DEFAULT_ACCESS_KEY = process.env.DEFAULT_ACCESS_KEY;
const VIEWPORT = { width: 1100, height: 900 };

// What a user had stored before opening the console.
const STORED = {
  api_url: 'http://127.0.0.1:9',
  api_key: 'sk-stored-key',
  search_model_id: 'stored-search-model',
  analysis_model_id: 'stored-analysis-model',
  timeout: 90,
  stream: false,
  filter_thinking: true,
  retry_count: 3,
  analysis_retry_count: 0,
  search_retry_count: 2,
  log_level: 'WARN',
  max_query_plan: 4,
  http_api_key: 'http-key-1',
  admin_password: 'admin-pw-1',
  split_prompt: '自定义拆分提示词',
  http_max_body_size: 1572864,
  max_query_length: 2000,
};

function screenshot(name) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  return join(SCREENSHOT_DIR, name);
}

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
});
after(async () => {
  await browser?.close();
});

// A server with its own HOME (and `config` stored, if given) and a fresh browser context.
function consoleFixture(config, contextOptions = {}) {
  const fixture = {};
  before(async () => {
    fixture.dir = tempHome();
    fixture.home = fixture.dir.home;
    if (config) writeConfig(fixture.home, config);
    fixture.server = await startServer(fixture.home, ENV_CONFIG);
    fixture.url = fixture.server.url;
    fixture.defaults = await (await fetch(`${fixture.url}/api/defaults`)).json();
    fixture.context = await browser.newContext({ viewport: VIEWPORT, ...contextOptions });
  });
  after(async () => {
    await fixture.context?.close();
    await fixture.server?.stop();
    fixture.dir?.remove();
  });
  return fixture;
}

// Signs in through the sign-in page and waits until the configuration page has filled its form.
async function signIn(page, url, password) {
  await page.goto(`${url}/login`);
  await page.fill('#key', password);
  await Promise.all([page.waitForURL(`${url}/`), page.click('#loginBtn')]);
  await waitForForm(page);
}

async function waitForForm(page) {
  await page.waitForFunction(() => document.getElementById('search_model_id').value !== '');
}

// Records every text the status line shows, in order.
async function recordStatus(page) {
  await page.evaluate(() => {
    window.statusTexts = [];
    const status = document.getElementById('status');
    new MutationObserver(() => window.statusTexts.push(status.textContent)).observe(status, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
}

async function statusTexts(page) {
  return page.evaluate(() => window.statusTexts);
}

async function waitForStatus(page, text) {
  await page.waitForFunction((wanted) => window.statusTexts.includes(wanted), text);
}

async function formValues(page) {
  return page.evaluate(() => {
    const values = {};
    for (const element of document.querySelectorAll('#configForm input, #configForm select, #configForm textarea')) {
      values[element.id] = element.type === 'checkbox' ? element.checked : element.value;
    }
    return values;
  });
}

describe('sign-in and the form filled from a stored file', () => {
  const fx = consoleFixture(STORED);
  let page;
  before(async () => {
    page = await fx.context.newPage();
  });

  test('the main page sends a browser without a session to the sign-in page', async () => {
    await page.goto(`${fx.url}/`);
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal(await page.title(), 'Veltrin - 登录');
    assert.equal(await page.textContent('h1'), 'Veltrin 配置');
    assert.equal(await page.getAttribute('#key', 'placeholder'), '请输入访问密钥');
    assert.equal(await page.isVisible('#errorMessage'), false);
    await page.screenshot({ path: screenshot('login.png') });
  });

  test('a wrong key shows the error and sets no cookie; the key input can be shown', async () => {
    await page.fill('#key', 'admin-pw-1 ');
    await page.click('#loginBtn');
    await page.locator('#errorMessage.show').waitFor();
    assert.equal(await page.textContent('#errorMessage'), '访问密钥错误');
    assert.deepEqual(await fx.context.cookies(), []);
    assert.equal(new URL(page.url()).pathname, '/login');

    assert.equal(await page.getAttribute('#key', 'type'), 'password');
    await page.click('.toggle-secret[data-target="key"]');
    assert.equal(await page.getAttribute('#key', 'type'), 'text');
    await page.screenshot({ path: screenshot('login-error.png') });
  });

  test('the right key opens the configuration page with a strict, HTTP-only session cookie', async () => {
    await page.fill('#key', 'admin-pw-1');
    await Promise.all([page.waitForURL(`${fx.url}/`), page.click('#loginBtn')]);
    const cookies = await fx.context.cookies();
    assert.equal(cookies.length, 1);
    const [cookie] = cookies;
    assert.equal(cookie.name, 'config_auth');
    assert.match(cookie.value, /^[0-9a-f]{64}$/);
    assert.equal(cookie.path, '/');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.secure, false);
    assert.equal(cookie.sameSite, 'Strict');
    const lifetime = cookie.expires - Date.now() / 1000;
    assert.ok(Math.abs(lifetime - 2592000) < 120, `cookie lifetime ${lifetime}`);
  });

  test('the form shows the stored values, defaults where the file has none', async () => {
    await waitForForm(page);
    assert.equal(await page.title(), 'Veltrin - 配置');
    assert.deepEqual(await formValues(page), {
      api_url: 'http://127.0.0.1:9',
      api_key: 'sk-stored-key',
      search_model_id: 'stored-search-model',
      analysis_model_id: 'stored-analysis-model',
      max_query_plan: '4',
      stream: false,
      filter_thinking: true,
      system_prompt: fx.defaults.system_prompt,
      split_prompt: '自定义拆分提示词',
      timeout: '90',
      log_level: 'WARN',
      // A stored 0 stays 0 here, unlike the other numbers.
      analysis_retry_count: '0',
      search_retry_count: '2',
      http_api_key: 'http-key-1',
      admin_password: 'admin-pw-1',
      // 1.5 MB rounds to 2; a missing size shows 10.
      http_max_body_size: '2',
      max_buffer_size: '10',
      max_query_length: '2000',
    });
    assert.equal(await page.isVisible('#status'), false);
    await page.screenshot({ path: screenshot('config.png'), fullPage: true });
  });

  test('keys and the password are masked until shown', async () => {
    for (const id of ['api_key', 'http_api_key', 'admin_password']) {
      assert.equal(await page.getAttribute(`#${id}`, 'type'), 'password', id);
      const toggle = `.toggle-secret[data-target="${id}"]`;
      await page.click(toggle);
      assert.equal(await page.getAttribute(`#${id}`, 'type'), 'text', id);
      await page.click(toggle);
      assert.equal(await page.getAttribute(`#${id}`, 'type'), 'password', id);
    }
  });

  test('saving writes the file and reloads the server, showing both answers', async () => {
    const reloadsBefore = fx.server.log.filter((line) => line.includes('配置已成功重新加载')).length;
    await recordStatus(page);
    await page.fill('#timeout', '120');
    await page.fill('#max_buffer_size', '20');
    await page.fill('#analysis_model_id', '');
    await page.click('#saveBtn');
    await waitForStatus(page, '✅ 配置已成功重新加载');
    assert.deepEqual(await statusTexts(page), ['✅ 配置保存成功', '✅ 配置已成功重新加载']);
    assert.equal(await page.getAttribute('#status', 'class'), 'status success');
    assert.equal(await page.textContent('#saveBtn'), '保存配置');
    assert.equal(await page.isEnabled('#saveBtn'), true);

    assert.deepEqual(readConfig(fx.home), {
      api_url: 'http://127.0.0.1:9',
      api_key: 'sk-stored-key',
      search_model_id: 'stored-search-model',
      timeout: 120,
      stream: false,
      filter_thinking: true,
      retry_count: 1,
      analysis_retry_count: 0,
      search_retry_count: 2,
      log_level: 'WARN',
      max_query_plan: 4,
      http_api_key: 'http-key-1',
      admin_password: 'admin-pw-1',
      system_prompt: fx.defaults.system_prompt,
      split_prompt: '自定义拆分提示词',
      http_max_body_size: 2097152,
      max_buffer_size: 20971520,
      max_query_length: 2000,
    });
    assert.equal(configMode(fx.home), 0o600);
    const reloadsAfter = fx.server.log.filter((line) => line.includes('配置已成功重新加载')).length;
    assert.equal(reloadsAfter, reloadsBefore + 1);
    await page.screenshot({ path: screenshot('config-saved.png') });
  });

  test('a refused save shows the rule as an error and leaves the file alone', async () => {
    const before = readConfigText(fx.home);
    await recordStatus(page);
    await page.fill('#api_url', 'ftp://example.test');
    await page.click('#saveBtn');
    await waitForStatus(page, '❌ 配置错误: API URL 必须以 http:// 或 https:// 开头');
    assert.equal(await page.getAttribute('#status', 'class'), 'status error');
    assert.equal(readConfigText(fx.home), before);
    await page.screenshot({ path: screenshot('config-error.png') });
    await page.fill('#api_url', 'http://127.0.0.1:9');
  });

  test('the connection check wants both fields and sends nothing else', async () => {
    await recordStatus(page);
    await page.fill('#api_key', '');
    await page.click('#testBtn');
    await waitForStatus(page, '❌ 请先填写 API URL 和 API Key');
    assert.equal(await page.getAttribute('#status', 'class'), 'status error');

    await page.fill('#api_key', ' ');
    await page.click('#testBtn');
    await waitForStatus(page, '✅ 连接成功');
    assert.equal(await page.textContent('#testBtn'), '测试连接');
    assert.equal(await page.isEnabled('#testBtn'), true);

    await page.fill('#api_url', 'HTTPS://example.test');
    await page.click('#testBtn');
    await waitForStatus(page, '❌ 连接失败: API URL 必须以 http:// 或 https:// 开头');
    await page.fill('#api_url', 'http://127.0.0.1:9');
    await page.fill('#api_key', 'sk-stored-key');
  });

  test('the reset buttons put the default prompts back without saving', async () => {
    const before = readConfigText(fx.home);
    await recordStatus(page);
    await page.fill('#system_prompt', '临时');
    await page.click('#resetSystemPrompt');
    await waitForStatus(page, '✅ 已重置为默认搜索系统提示词');
    assert.equal(await page.inputValue('#system_prompt'), fx.defaults.system_prompt);

    await page.click('#resetSplitPrompt');
    await waitForStatus(page, '✅ 已重置为默认查询拆分提示词');
    assert.equal(await page.inputValue('#split_prompt'), fx.defaults.split_prompt);
    assert.equal(readConfigText(fx.home), before);
  });

  test('a page opened while signed in shows the sign-in page anyway', async () => {
    const other = await fx.context.newPage();
    await other.goto(`${fx.url}/login`);
    assert.equal(await other.title(), 'Veltrin - 登录');
    await other.close();
  });

  test('signing out returns to the sign-in page and closes the console', async () => {
    await Promise.all([page.waitForURL(`${fx.url}/login`), page.click('#logoutBtn')]);
    assert.deepEqual(await fx.context.cookies(), []);
    await page.goto(`${fx.url}/`);
    assert.equal(new URL(page.url()).pathname, '/login');
    const answer = await page.evaluate(async () => {
      const response = await fetch('/api/config');
      return { status: response.status, body: await response.json() };
    });
    assert.deepEqual(answer, { status: 401, body: { error: '未登录' } });
  });
});

describe('the status line', () => {
  const fx = consoleFixture(STORED);

  test('hides five seconds after each message, an earlier timer hiding a later message early', async () => {
    const page = await fx.context.newPage();
    await page.clock.install();
    await signIn(page, fx.url, 'admin-pw-1');
    // From here on the page's time moves only when the test says so.
    await page.clock.pauseAt(Date.now() + 60_000);

    await page.click('#resetSplitPrompt');
    assert.equal(await page.getAttribute('#status', 'class'), 'status success');
    await page.clock.runFor(4999);
    assert.equal(await page.isVisible('#status'), true);
    await page.clock.runFor(1);
    assert.equal(await page.isVisible('#status'), false);

    await page.click('#resetSplitPrompt');
    await page.clock.runFor(3000);
    await page.fill('#api_key', '');
    await page.click('#testBtn');
    assert.equal(await page.textContent('#status'), '❌ 请先填写 API URL 和 API Key');
    await page.clock.runFor(2000);
    assert.equal(await page.isVisible('#status'), false);
    await page.close();
  });

  test('without the default prompts the reset buttons say so', async () => {
    const page = await fx.context.newPage();
    await page.route('**/api/defaults', (route) => route.abort());
    await signIn(page, fx.url, 'admin-pw-1');
    await recordStatus(page);
    await page.click('#resetSystemPrompt');
    await waitForStatus(page, '❌ 默认提示词未加载');
    assert.equal(await page.getAttribute('#status', 'class'), 'status error');
    // With no defaults, a prompt the file lacks stays empty.
    assert.equal(await page.inputValue('#system_prompt'), '');
    await page.close();
  });
});

describe('changing the administrator password', () => {
  const fx = consoleFixture(STORED);

  test('the save succeeds, the reload is refused, and only the new password signs in', async () => {
    const page = await fx.context.newPage();
    await signIn(page, fx.url, 'admin-pw-1');
    await recordStatus(page);
    await page.fill('#admin_password', 'admin-pw-2');
    await page.fill('#http_api_key', 'http-key-2');
    const restart = page.waitForResponse((response) => response.url().endsWith('/api/restart'));
    await page.click('#saveBtn');
    const refused = await restart;
    assert.equal(refused.status(), 401);
    assert.deepEqual(await refused.json(), { error: '未登录或登录已过期' });
    await page.waitForFunction(() => document.getElementById('saveBtn').textContent === '保存配置');
    assert.deepEqual(await statusTexts(page), ['✅ 配置保存成功']);
    assert.equal(readConfig(fx.home).admin_password, 'admin-pw-2');
    assert.equal(fx.server.log.some((line) => line.includes('配置已成功重新加载')), false);

    // The running server still has the old HTTP API key until someone reloads.
    await page.goto(`${fx.url}/`);
    assert.equal(new URL(page.url()).pathname, '/login');
    await page.fill('#key', 'admin-pw-1');
    await page.click('#loginBtn');
    await page.locator('#errorMessage.show').waitFor();
    assert.equal(await page.textContent('#errorMessage'), '访问密钥错误');

    await page.fill('#key', 'admin-pw-2');
    await Promise.all([page.waitForURL(`${fx.url}/`), page.click('#loginBtn')]);
    await waitForForm(page);
    await recordStatus(page);
    await page.click('#saveBtn');
    await waitForStatus(page, '✅ 配置已成功重新加载');
    assert.deepEqual(await statusTexts(page), ['✅ 配置保存成功', '✅ 配置已成功重新加载']);
    await page.close();
  });
});

describe('a first visit without a configuration file', () => {
  const fx = consoleFixture(null);

  test('the built-in password signs in and the fallback record fills the form', async (t) => {
    if (!DEFAULT_ACCESS_KEY) return t.skip('DEFAULT_ACCESS_KEY is not set');
    const page = await fx.context.newPage();
    await signIn(page, fx.url, DEFAULT_ACCESS_KEY);
    const values = await formValues(page);
    assert.equal(values.api_url, '');
    assert.equal(values.api_key, '');
    assert.equal(values.search_model_id, 'search-model');
    assert.equal(values.timeout, '180');
    assert.equal(values.max_query_plan, '10');
    assert.equal(values.analysis_retry_count, '1');
    assert.equal(values.http_max_body_size, '10');
    assert.equal(values.max_query_length, '10000');
    assert.equal(values.system_prompt, fx.defaults.system_prompt);
    assert.equal(values.split_prompt, fx.defaults.split_prompt);

    // The browser will not send a form whose required address is empty.
    await page.click('#saveBtn');
    assert.equal(configExists(fx.home), false);

    await recordStatus(page);
    await page.fill('#api_url', 'https://api.example.test');
    await page.fill('#api_key', 'sk-new');
    await page.fill('#admin_password', DEFAULT_ACCESS_KEY);
    await page.click('#saveBtn');
    await waitForStatus(page, '✅ 配置已成功重新加载');
    const saved = readConfig(fx.home);
    assert.equal(saved.api_url, 'https://api.example.test');
    assert.equal(saved.max_query_plan, 10);
    assert.equal(saved.http_max_body_size, 10485760);
    await page.close();
  });
});

// DNS rebinding: a site re-points its own name at this machine, so its pages become same-origin with the
// console. The browser here resolves rebind.example to 127.0.0.1 (no traffic leaves loopback); what it
// sends as Host is that name, and the console refuses it.
describe('a page reached under a foreign name (DNS rebinding)', () => {
  const fx = consoleFixture(STORED);
  let rebound;
  before(async () => {
    rebound = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--host-resolver-rules=MAP rebind.example 127.0.0.1'],
    });
  });
  after(async () => {
    await rebound?.close();
  });

  test('gets neither the pages nor the calls, while the local name still works', async () => {
    const page = await rebound.newPage();
    const port = new URL(fx.url).port;
    const response = await page.goto(`http://rebind.example:${port}/login`);
    assert.equal(response.status(), 403);
    assert.match(await page.textContent('body'), /DNS 重绑定/);
    // What the rebinding page's script would try next: sign in, read the stored keys.
    const statuses = await page.evaluate(async () => {
      const login = await fetch('/api/auth/login', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ key: 'admin-pw-1' }),
      });
      const config = await fetch('/api/config');
      return [login.status, config.status];
    });
    assert.deepEqual(statuses, [403, 403]);
    assert.equal((await page.goto(`${fx.url}/login`)).status(), 200);
    await page.close();
  });
});
