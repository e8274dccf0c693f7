// A chat-completions provider over TLS for the concurrency tests: HTTP/1.1 only (ALPN offers only
// http/1.1) or HTTP/2 only, with the certificate given. Split requests are answered at once with the
// sub-questions; every other request is held until `barrier` of them are waiting (or 5 s have passed),
// then all are answered with a text that says how many were waiting together and over how many
// connections the server was reached so far.
//
//   node tls_provider.mjs h1|h2 CERT KEY BARRIER SUBQUESTIONS
// prints its port on the first line of standard output.
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';

const [protocol, certFile, keyFile, barrierText, subText] = process.argv.slice(2);
const barrier = Number(barrierText);
const subQuestions = Number(subText);
const options = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) };

let connections = 0;
let waiting = [];
let timer = null;

function answer(res, content) {
  const body = JSON.stringify({ choices: [{ message: { role: 'assistant', content } }] });
  res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function release(reason) {
  clearTimeout(timer);
  timer = null;
  const group = waiting;
  waiting = [];
  for (const res of group) answer(res, `${reason} waiting=${group.length} connections=${connections}`);
}

function handle(req, res) {
  let raw = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => { raw += chunk; });
  req.on('end', () => {
    let user = '';
    try {
      user = JSON.parse(raw).messages.find((m) => m.role === 'user').content;
    } catch { /* not a chat request */ }
    if (user.startsWith('将查询拆分成 ')) {
      const list = Array.from({ length: subQuestions }, (_, i) => `子问题 ${i + 1}`);
      answer(res, JSON.stringify(list));
      return;
    }
    waiting.push(res);
    if (waiting.length >= barrier) release('barrier');
    else if (!timer) timer = setTimeout(() => release('timeout'), 5000);
  });
}

const server = protocol === 'h2'
  ? http2.createSecureServer({ ...options, allowHTTP1: false }, handle)
  : https.createServer({ ...options, ALPNProtocols: ['http/1.1'] }, handle);
server.on('secureConnection', () => { connections += 1; });
server.listen(0, '127.0.0.1', () => { process.stdout.write(`${server.address().port}\n`); });
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
