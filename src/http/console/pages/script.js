'use strict';

// Behaviour of the configuration page: fills the form from the stored configuration, saves it and
// asks the server to reload it, checks the connection settings and resets the prompts.

const STATUS_VISIBLE_MS = 5000;
const BYTES_PER_MB = 1048576;

// What the form shows for a setting the stored record lacks (or holds as 0). The server's unit tests
// hold these, and the form's initial values and bounds in index.html, to the server's own defaults.
const FORM_DEFAULTS = {
    max_query_plan: 1,
    timeout: 180,
    log_level: 'INFO',
    analysis_retry_count: 1,
    search_retry_count: 0,
    size_mb: 10,
    max_query_length: 10000,
};

// The server's built-in prompts; null until /api/defaults has answered.
const defaultPrompts = { system_prompt: null, split_prompt: null };

function field(id) {
    return document.getElementById(id);
}

// Each message starts its own timer, so an earlier timer may hide a later message early.
function showStatus(text, isError = false) {
    const status = field('status');
    status.textContent = text;
    status.className = isError ? 'status error' : 'status success';
    setTimeout(() => status.classList.add('hidden'), STATUS_VISIBLE_MS);
}

// The answer's value, or `fallback` when it is missing, null, an empty text or the number 0.
function orDefault(value, fallback) {
    return value === undefined || value === null || value === '' || value === 0 ? fallback : value;
}

function bytesToMb(bytes) {
    return bytes ? Math.round(bytes / BYTES_PER_MB) : FORM_DEFAULTS.size_mb;
}

// An integer from a number field; null when it is empty or not a number.
function numberOrNull(id) {
    const text = field(id).value.trim();
    if (text === '') return null;
    const value = Number(text);
    return Number.isFinite(value) ? Math.trunc(value) : null;
}

function megabytesOrNull(id) {
    const megabytes = numberOrNull(id);
    return megabytes === null ? null : megabytes * BYTES_PER_MB;
}

function trimmedOrNull(id) {
    const text = field(id).value.trim();
    return text === '' ? null : text;
}

function fillForm(config) {
    field('api_url').value = orDefault(config.api_url, '');
    field('api_key').value = orDefault(config.api_key, '');
    field('search_model_id').value = orDefault(config.search_model_id, '');
    field('analysis_model_id').value = orDefault(config.analysis_model_id, '');
    field('max_query_plan').value = orDefault(config.max_query_plan, FORM_DEFAULTS.max_query_plan);
    field('stream').checked = config.stream !== false;
    field('filter_thinking').checked = config.filter_thinking !== false;
    field('system_prompt').value = orDefault(config.system_prompt, defaultPrompts.system_prompt ?? '');
    field('split_prompt').value = orDefault(config.split_prompt, defaultPrompts.split_prompt ?? '');
    field('timeout').value = orDefault(config.timeout, FORM_DEFAULTS.timeout);
    field('log_level').value = orDefault(config.log_level, FORM_DEFAULTS.log_level);
    // A stored 0 is a real choice here (no retries), unlike the other numbers.
    field('analysis_retry_count').value = config.analysis_retry_count ?? FORM_DEFAULTS.analysis_retry_count;
    field('search_retry_count').value =
        orDefault(config.search_retry_count, FORM_DEFAULTS.search_retry_count);
    field('http_api_key').value = orDefault(config.http_api_key, '');
    field('admin_password').value = orDefault(config.admin_password, '');
    field('http_max_body_size').value = bytesToMb(config.http_max_body_size);
    field('max_buffer_size').value = bytesToMb(config.max_buffer_size);
    field('max_query_length').value = orDefault(config.max_query_length, FORM_DEFAULTS.max_query_length);
}

function formBody() {
    return {
        api_url: field('api_url').value,
        api_key: field('api_key').value,
        search_model_id: field('search_model_id').value,
        analysis_model_id: field('analysis_model_id').value || null,
        timeout: numberOrNull('timeout'),
        stream: field('stream').checked,
        filter_thinking: field('filter_thinking').checked,
        analysis_retry_count: numberOrNull('analysis_retry_count'),
        search_retry_count: numberOrNull('search_retry_count'),
        log_level: field('log_level').value,
        max_query_plan: numberOrNull('max_query_plan'),
        http_api_key: field('http_api_key').value,
        admin_password: field('admin_password').value,
        system_prompt: trimmedOrNull('system_prompt'),
        split_prompt: trimmedOrNull('split_prompt'),
        http_max_body_size: megabytesOrNull('http_max_body_size'),
        max_buffer_size: megabytesOrNull('max_buffer_size'),
        max_query_length: numberOrNull('max_query_length'),
    };
}

async function loadDefaults() {
    try {
        const response = await fetch('/api/defaults');
        const defaults = await response.json();
        if (response.ok) {
            defaultPrompts.system_prompt = defaults.system_prompt;
            defaultPrompts.split_prompt = defaults.split_prompt;
        }
    } catch (error) {
        console.error('加载默认提示词失败:', error);
    }
}

async function loadConfig() {
    try {
        const response = await fetch('/api/config');
        if (!response.ok) return;
        fillForm(await response.json());
    } catch (error) {
        console.error('加载配置失败:', error);
        field('timeout').value = FORM_DEFAULTS.timeout;
        field('system_prompt').value = defaultPrompts.system_prompt ?? '';
        field('split_prompt').value = defaultPrompts.split_prompt ?? '';
    }
}

async function postJson(url, body) {
    const options = { method: 'POST' };
    if (body !== undefined) {
        options.headers = { 'Content-Type': 'application/json' };
        options.body = JSON.stringify(body);
    }
    const response = await fetch(url, options);
    return { ok: response.ok, answer: await response.json() };
}

async function saveConfig(event) {
    event.preventDefault();
    const button = field('saveBtn');
    button.disabled = true;
    button.textContent = '保存中...';
    try {
        const saved = await postJson('/api/config', formBody());
        if (saved.ok) {
            showStatus('✅ ' + saved.answer.message);
            await reloadServer();
        } else {
            showStatus('❌ ' + saved.answer.error, true);
        }
    } catch (error) {
        showStatus('❌ 保存失败: ' + error.message, true);
    } finally {
        button.disabled = false;
        button.textContent = '保存配置';
    }
}

async function reloadServer() {
    try {
        const reloaded = await postJson('/api/restart');
        if (reloaded.ok) showStatus('✅ ' + reloaded.answer.message);
    } catch (error) {
        console.error('重新加载配置失败:', error);
    }
}

async function testConnection() {
    const apiUrl = field('api_url').value;
    const apiKey = field('api_key').value;
    if (apiUrl === '' || apiKey === '') {
        showStatus('❌ 请先填写 API URL 和 API Key', true);
        return;
    }
    const button = field('testBtn');
    button.disabled = true;
    button.textContent = '测试中...';
    try {
        const checked = await postJson('/api/test', { api_url: apiUrl, api_key: apiKey });
        if (checked.ok) {
            showStatus('✅ 连接成功');
        } else {
            showStatus('❌ 连接失败: ' + checked.answer.error, true);
        }
    } catch (error) {
        showStatus('❌ 测试失败: ' + error.message, true);
    } finally {
        button.disabled = false;
        button.textContent = '测试连接';
    }
}

function resetPrompt(id, confirmation) {
    const prompt = defaultPrompts[id];
    if (prompt === null || prompt === undefined) {
        showStatus('❌ 默认提示词未加载', true);
        return;
    }
    field(id).value = prompt;
    showStatus(confirmation);
}

async function logout() {
    try {
        await fetch('/api/auth/logout', { method: 'POST' });
    } finally {
        window.location.href = '/login';
    }
}

function toggleSecret(button) {
    const input = field(button.dataset.target);
    const reveal = input.type === 'password';
    input.type = reveal ? 'text' : 'password';
    button.textContent = reveal ? '隐藏' : '显示';
    button.setAttribute('aria-pressed', String(reveal));
}

document.addEventListener('DOMContentLoaded', async () => {
    field('configForm').addEventListener('submit', saveConfig);
    field('testBtn').addEventListener('click', testConnection);
    field('resetSystemPrompt').addEventListener('click', () =>
        resetPrompt('system_prompt', '✅ 已重置为默认搜索系统提示词'));
    field('resetSplitPrompt').addEventListener('click', () =>
        resetPrompt('split_prompt', '✅ 已重置为默认查询拆分提示词'));
    field('logoutBtn').addEventListener('click', logout);
    document.querySelectorAll('.toggle-secret').forEach((button) =>
        button.addEventListener('click', () => toggleSecret(button)));

    await loadDefaults();
    await loadConfig();
});
