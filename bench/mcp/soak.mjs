// M concurrent MCP SSE sessions, each posting tools/call requests one after another for S seconds against a
// running veltrin-server (whose provider answers with a delay); every answer must arrive on the session that
// asked, with the right id and query.
//
//   node soak.mjs PORT KEY [M=200] [SECONDS=60]

import http from 'node:http';

const [port, key, m = '200', seconds = '60'] = process.argv.slice(2);
const M = Number(m);
const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });

function openSession(index) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: `/sse?key=${key}`, agent: false }, (res) => {
      if (res.statusCode !== 200) return reject(new Error(`status ${res.statusCode}`));
      const session = { index, endpoint: null, waiting: new Map(), buffer: '', misrouted: 0, res };
      res.setEncoding('utf8');
      res.on('data', (text) => {
        session.buffer += text;
        let at;
        while ((at = session.buffer.indexOf('\n\n')) >= 0) {
          const block = session.buffer.slice(0, at);
          session.buffer = session.buffer.slice(at + 2);
          const event = /^event: (.*)$/m.exec(block)?.[1];
          const data = /^data: (.*)$/m.exec(block)?.[1];
          if (event === 'endpoint' && !session.endpoint) {
            session.endpoint = data;
            resolve(session);
          } else if (event === 'message') {
            const message = JSON.parse(data);
            if (message.id === null) continue;
            const waiter = session.waiting.get(message.id);
            if (!waiter) {
              session.misrouted += 1;
              continue;
            }
            session.waiting.delete(message.id);
            waiter(message);
          }
        }
      });
    });
    req.on('error', reject);
  });
}

function post(path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, path, method: 'POST', agent, headers: { 'Content-Type': 'application/json' } },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

const stats = { sent: 0, answered: 0, wrong: 0, lost: 0, refused: 0, misrouted: 0 };
const deadline = Date.now() + Number(seconds) * 1000;
const sessions = [];
for (let i = 0; i < M; i += 50) {
  sessions.push(...(await Promise.all(Array.from({ length: Math.min(50, M - i) }, (_, k) => openSession(i + k)))));
}

async function drive(session) {
  let n = 0;
  while (Date.now() < deadline) {
    const id = `s${session.index}-${n++}`;
    const query = `query of ${id}`;
    const answered = new Promise((resolve) => {
      session.waiting.set(id, resolve);
      setTimeout(() => resolve(null), 30_000).unref();
    });
    const body = JSON.stringify({
      jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'veltrin', arguments: { query } },
    });
    stats.sent += 1;
    const status = await post(session.endpoint, body);
    if (status !== 202) {
      stats.refused += 1;
      session.waiting.delete(id);
      continue;
    }
    const message = await answered;
    if (!message) stats.lost += 1;
    else if (message.result?.metadata?.query !== query) stats.wrong += 1;
    else stats.answered += 1;
  }
}

const t0 = Date.now();
await Promise.all(sessions.map(drive));
const wall = (Date.now() - t0) / 1000;
stats.misrouted = sessions.reduce((a, s) => a + s.misrouted, 0);
for (const s of sessions) s.res.destroy();
console.log(`sessions: ${M}, ${wall.toFixed(1)} s`);
console.log(`requests: ${stats.sent}, answered: ${stats.answered} (${(stats.answered / wall).toFixed(0)}/s)`);
console.log(`lost: ${stats.lost}, wrong answer: ${stats.wrong}, misrouted: ${stats.misrouted}, refused: ${stats.refused}`);
process.exit(stats.lost || stats.wrong || stats.misrouted || stats.refused ? 1 : 0);
