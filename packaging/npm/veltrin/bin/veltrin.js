#!/usr/bin/env node
// Runs the veltrin-server binary of this platform's package with our arguments. Node cannot replace its
// own process image, so the server runs as a child that shares our standard streams as they are (an MCP
// host speaks to it over them, byte for byte); we only pass signals on and hand back how it ended.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');

const PACKAGES = {
  'linux x64': '@veltrin/linux-x64',
  'linux arm64': '@veltrin/linux-arm64',
};
const OTHER_WAYS =
  'other ways to install veltrin: the .deb package, the release tarball, the container image, or building from source';

// The binary's path for a platform and architecture, or { error } with a one-line message.
// `resolve` is require.resolve or a stand-in with its contract (returns a path or throws).
function locateBinary(platform, arch, resolve = require.resolve) {
  const name = PACKAGES[`${platform} ${arch}`];
  if (!name) {
    const supported = Object.keys(PACKAGES).map((key) => key.replace(' ', '-')).join(', ');
    return {
      error: `veltrin: no prebuilt server for ${platform}-${arch} (packages exist for ${supported}); ${OTHER_WAYS}`,
    };
  }
  try {
    return { path: resolve(`${name}/bin/veltrin-server`) };
  } catch {
    return {
      error:
        `veltrin: the package ${name} is not installed (optional dependencies skipped, e.g. --no-optional or ` +
        `--omit=optional?); reinstall veltrin with optional dependencies, or use one of the ${OTHER_WAYS}`,
    };
  }
}

// Some ways of unpacking a package drop the exec bit; put it back when we own the file.
function ensureExecutable(path) {
  try {
    fs.accessSync(path, fs.constants.X_OK);
  } catch {
    fs.chmodSync(path, fs.statSync(path).mode | 0o111);
  }
}

const FORWARDED = ['SIGINT', 'SIGTERM', 'SIGHUP'];

function main() {
  const found = locateBinary(process.platform, process.arch);
  if (found.error) {
    process.stderr.write(`${found.error}\n`);
    process.exit(1);
  }
  try {
    ensureExecutable(found.path);
  } catch (error) {
    process.stderr.write(`veltrin: ${found.path} is not executable and cannot be made so: ${error.message}\n`);
    process.exit(1);
  }

  const child = spawn(found.path, process.argv.slice(2), { stdio: 'inherit' });
  // Registered at once, so a signal never finds us with the default action while the child lives.
  const forward = (signal) => child.kill(signal);
  for (const signal of FORWARDED) process.on(signal, forward);
  // npx starts us through `sh -c` and passes SIGINT and SIGTERM to that shell alone, which dies of them
  // and leaves us and the server running under a new parent. Under npx, losing our parent is that stop.
  if (process.env.npm_command === 'exec') {
    const parent = process.ppid;
    const watch = setInterval(() => {
      if (process.ppid === parent) return;
      clearInterval(watch);
      child.kill('SIGTERM');
    }, 200);
    watch.unref();
  }

  child.on('error', (error) => {
    process.stderr.write(`veltrin: cannot start ${found.path}: ${error.message}\n`);
    process.exit(1);
  });
  child.on('exit', (code, signal) => {
    if (signal === null) process.exit(code);
    // Die of the same signal, so whoever waits for us sees what the server saw. The signal may land on
    // another of our threads a moment later, so stay alive meanwhile; one whose default action is not to
    // end a process (node ignores SIGPIPE) ends us with the shell's convention instead.
    for (const name of FORWARDED) process.removeListener(name, forward);
    setTimeout(() => process.exit(128 + (os.constants.signals[signal] ?? 0)), 1000);
    process.kill(process.pid, signal);
  });
}

if (require.main === module) main();

module.exports = { locateBinary, PACKAGES };
