// server.json, the entry for the MCP Registry, against the registry's published schema (copied beside this file,
// the version that server.json's "$schema" names; only the list of example addresses of `registryBaseUrl` is left
// out, an annotation that validates nothing), plus the rules the schema cannot state: the
// versions follow the project's, and package transport URLs only use variables the package defines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import Ajv from 'ajv';
import addFormats from 'ajv-formats';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const schema = JSON.parse(readFileSync(join(here, 'server.schema.json'), 'utf8'));
const server = JSON.parse(readFileSync(join(root, 'server.json'), 'utf8'));
const projectVersion = process.env.VELTRIN_VERSION;

function validator() {
    // The schema carries "example" annotations, which strict mode would refuse as unknown keywords.
    const ajv = new Ajv({ strict: false, allErrors: true });
    addFormats(ajv);
    return ajv.compile(schema);
}

test('server.json names the schema copied here', () => {
    assert.equal(server.$schema, schema.$id);
});

test('server.json is valid against the registry schema', () => {
    const validate = validator();
    assert.ok(validate(server), JSON.stringify(validate.errors, null, 2));
});

test('the schema refuses what the registry refuses', () => {
    // Without these, a validator that accepts everything would pass the test above.
    const validate = validator();
    const cases = [
        ['no name', (s) => delete s.name],
        ['a name without a namespace', (s) => (s.name = 'veltrin')],
        ['a description over 100 characters', (s) => (s.description = 'x'.repeat(101))],
        ['a package version "latest"', (s) => (s.packages[0].version = 'latest')],
        ['a package without a transport', (s) => delete s.packages[1].transport],
        ['a transport URL that is not http(s)', (s) => (s.packages[1].transport.url = 'localhost:11000/http')],
        ['an unknown transport type', (s) => (s.packages[0].transport.type = 'websocket')],
    ];
    for (const [what, spoil] of cases) {
        const copy = structuredClone(server);
        spoil(copy);
        assert.equal(validate(copy), false, `accepted ${what}`);
    }
});

test('versions follow the project version', { skip: !projectVersion && 'VELTRIN_VERSION is not set' }, () => {
    assert.equal(server.version, projectVersion);
    for (const pkg of server.packages) {
        if (pkg.registryType === 'oci') {
            assert.equal(pkg.identifier.split(':').at(-1), projectVersion, `tag of ${pkg.identifier}`);
        } else {
            assert.equal(pkg.version, projectVersion, `version of ${pkg.registryType} ${pkg.identifier}`);
        }
    }
});

test('the npm package and the OCI image are both listed', () => {
    const npm = server.packages.find((p) => p.registryType === 'npm');
    const oci = server.packages.find((p) => p.registryType === 'oci');
    assert.equal(npm?.identifier, 'veltrin');
    assert.equal(npm.transport.type, 'stdio');
    assert.ok(oci, 'no OCI package');
    assert.ok(['streamable-http', 'sse'].includes(oci.transport.type), oci.transport.type);
    for (const pkg of [npm, oci]) {
        const names = pkg.environmentVariables.map((e) => e.name);
        for (const needed of ['AI_API_URL', 'AI_API_KEY', 'AI_SEARCH_MODEL_ID']) {
            assert.ok(names.includes(needed), `${pkg.registryType} lacks ${needed}`);
        }
        for (const env of pkg.environmentVariables) {
            assert.ok(env.description, `${env.name} has no description`);
            assert.equal(env.isSecret === true, /KEY$/.test(env.name), `isSecret of ${env.name}`);
        }
    }
});

test('package transport URLs use only variables their package defines', () => {
    // The registry resolves {name} in a package's transport URL from its environment variables and its
    // arguments' names and value hints, and refuses anything else at publication.
    for (const pkg of server.packages) {
        const url = pkg.transport.url;
        if (url === undefined) continue;
        const known = new Set([
            ...(pkg.environmentVariables ?? []).map((e) => e.name),
            ...[...(pkg.runtimeArguments ?? []), ...(pkg.packageArguments ?? [])].flatMap((a) =>
                [a.name, a.valueHint].filter(Boolean),
            ),
        ]);
        for (const [, name] of url.matchAll(/\{([^}]*)\}/g)) {
            assert.ok(known.has(name), `${pkg.identifier}: {${name}} in ${url} is not defined`);
        }
    }
});

// The registry accepts an npm package for a server only when the package itself claims that server's name.
test('the npm launcher claims the server name', () => {
    const launcher = JSON.parse(readFileSync(join(root, 'packaging', 'npm', 'veltrin', 'package.json'), 'utf8'));
    const npm = server.packages.find((p) => p.registryType === 'npm');
    assert.equal(launcher.name, npm.identifier);
    assert.equal(launcher.mcpName, server.name);
});
