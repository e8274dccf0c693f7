// A package registry on 127.0.0.1 that serves a few packed tarballs the way the public one serves
// published packages: a document per package name listing its versions, and the tarballs themselves.
// npm and npx then resolve, filter by platform and install exactly as they do for users, with nothing
// leaving the machine.

import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { basename, join } from 'node:path';

// The package.json inside a packed tarball.
function manifestOf(tarball) {
  return JSON.parse(execFileSync('tar', ['-xzOf', tarball, 'package/package.json'], { encoding: 'utf8' }));
}

// The environment of a fresh npm user whose only registry is `url`: HOME is `home` (made here) with its own
// npm cache and configuration. Only PATH is taken from outside, so no proxy, user configuration or npm
// setting of the machine applies.
function npmEnvironment(url, home) {
  mkdirSync(home, { recursive: true });
  return {
    PATH: process.env.PATH,
    HOME: home,
    npm_config_cache: join(home, '.npm'),
    npm_config_userconfig: join(home, '.npmrc'),
    npm_config_globalconfig: join(home, 'global-npmrc'),
    npm_config_registry: url,
    npm_config_update_notifier: 'false',
    npm_config_fund: 'false',
    npm_config_audit: 'false',
    npm_config_loglevel: 'error',
  };
}

// Starts the registry for `tarballs` (paths) and resolves with { url, requests, npmEnv, stop }. `requests`
// lists the paths asked for, in order. `npmEnv(home)` is the environment for npm and npx to install from
// this registry alone as a fresh user whose HOME is `home`. A name with no tarball is answered 404, as an
// unpublished one is.
export function startRegistry(tarballs) {
  const packuments = new Map();
  const files = new Map();
  const requests = [];
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://registry').pathname).slice(1);
    requests.push(path);
    const body = files.get(path) ?? packuments.get(path);
    if (req.method !== 'GET' || body === undefined) {
      res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":"Not found"}');
      return;
    }
    const type = files.has(path) ? 'application/octet-stream' : 'application/json';
    res.writeHead(200, { 'content-type': type, 'content-length': body.length }).end(body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const url = `http://127.0.0.1:${server.address().port}`;
      const byName = new Map();
      for (const tarball of tarballs) {
        const data = readFileSync(tarball);
        const manifest = manifestOf(tarball);
        const file = `-/${basename(tarball)}`;
        files.set(file, data);
        const entry = byName.get(manifest.name) ?? { name: manifest.name, 'dist-tags': {}, versions: {} };
        entry.versions[manifest.version] = {
          ...manifest,
          _id: `${manifest.name}@${manifest.version}`,
          dist: {
            tarball: `${url}/${file}`,
            integrity: `sha512-${createHash('sha512').update(data).digest('base64')}`,
            shasum: createHash('sha1').update(data).digest('hex'),
          },
        };
        entry['dist-tags'].latest = manifest.version;
        byName.set(manifest.name, entry);
      }
      for (const [name, entry] of byName) packuments.set(name, Buffer.from(JSON.stringify(entry)));
      resolve({
        url: `${url}/`,
        requests,
        npmEnv: (home) => npmEnvironment(`${url}/`, home),
        stop: () =>
          new Promise((done) => {
            server.close(() => done());
            server.closeAllConnections();
          }),
      });
    });
  });
}
