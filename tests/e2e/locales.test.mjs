// The locale files against each other and against every text the page and
// its scripts ask for: a key missing from one file shows the key itself to
// the user of that language.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { FRONTEND, REPO } from './harness.mjs';
import { loadLocale } from './ui.mjs';

const en = loadLocale('en');
const ru = loadLocale('ru');

function missing(keys, table) {
  return [...new Set(keys)].filter((k) => !Object.hasOwn(table, k)).sort();
}

test('the manifest lists English and Russian with English as the default', () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(FRONTEND, 'locales/index.json'), 'utf8'));
  assert.equal(manifest.default, 'en');
  assert.deepEqual(manifest.locales, [{ id: 'en', label: 'English' }, { id: 'ru', label: 'Русский' }]);
});

test('English and Russian have the same keys, each with a text', () => {
  assert.deepEqual(missing(Object.keys(en), ru), [], 'keys only in en.json');
  assert.deepEqual(missing(Object.keys(ru), en), [], 'keys only in ru.json');
  for (const [id, table] of [['en', en], ['ru', ru]]) {
    const empty = Object.entries(table).filter(([, v]) => typeof v !== 'string' || v.trim() === '').map(([k]) => k);
    assert.deepEqual(empty, [], `keys of ${id}.json without a text`);
  }
});

test('every key the page names exists in both locales', () => {
  const html = fs.readFileSync(path.join(FRONTEND, 'index.html'), 'utf8');
  const keys = [...html.matchAll(/\bdata-i18n(?:-title)?="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(keys.length > 50, `only ${keys.length} keys found in index.html`);
  assert.deepEqual(missing(keys, en), [], 'missing from en.json');
  assert.deepEqual(missing(keys, ru), [], 'missing from ru.json');
});

test("every text the scripts ask for exists in both locales", () => {
  const scripts = ['app.js', 'access.js'].map((f) => path.join(FRONTEND, f)).filter((f) => fs.existsSync(f));
  assert.ok(scripts.length > 0, 'no script found');
  const keys = [];
  for (const file of scripts) {
    const source = fs.readFileSync(file, 'utf8');
    // t("key") and t('key'): the literal keys; computed ones are the error
    // codes and health words, which the same-keys test covers.
    keys.push(...[...source.matchAll(/(?<![\w.$])t\(\s*(["'])([^"'\\]+)\1\s*\)/g)].map((m) => m[2]));
    // Keys handed to the page's renderer through data-i18n.
    keys.push(...[...source.matchAll(/"data-i18n(?:-title)?":\s*(["'])([^"'\\]+)\1/g)].map((m) => m[2]));
    // Keys that a finding at a field says, and the copy results' table.
    keys.push(...[...source.matchAll(/\bkey:\s*(["'])([a-z0-9_]+)\1/g)].map((m) => m[2]));
    const copies = /COPY_TEXTS = \{([^}]*)\}/.exec(source);
    if (copies) keys.push(...[...copies[1].matchAll(/"([a-z0-9_]+)"/g)].map((m) => m[1]));
  }
  assert.ok(keys.length > 50, `only ${keys.length} text calls found`);
  assert.deepEqual(missing(keys, en), [], 'missing from en.json');
  assert.deepEqual(missing(keys, ru), [], 'missing from ru.json');
});

test('every access list text the page picks by its state exists in both locales', () => {
  // The warnings and the error line's texts are chosen by a value, not
  // through a literal t("..."), so every acl_ key the script names counts.
  const source = fs.readFileSync(path.join(FRONTEND, 'access.js'), 'utf8');
  const keys = [...source.matchAll(/(["'])(acl_[a-z_]+)\1/g)].map((m) => m[2]);
  for (const key of ['acl_unresolved', 'acl_stale', 'acl_invalid_domain', 'acl_invalid_cidr', 'acl_large',
    'acl_failed', 'acl_rollback_failed', 'acl_saved', 'acl_saved_warnings']) {
    assert.ok(keys.includes(key), `access.js never names ${key}`);
  }
  assert.deepEqual(missing(keys, en), [], 'missing from en.json');
  assert.deepEqual(missing(keys, ru), [], 'missing from ru.json');
});

test('the health words, the export error and the keys the page composes have texts', () => {
  // These reach t() as values, so no literal shows them.
  const words = ['ready', 'degraded', 'disabled', 'client_qr_too_large'];
  // What a pasted uplink's generation and an overlapping network's owner
  // make of a key.
  for (const generation of ['amneziawg', 'amneziawgv3']) words.push(`uplink_is_${generation}`, `uplink_keeps_${generation}`);
  for (const owner of ['server', 'interface']) words.push(`network_overlap_${owner}`);
  const app = fs.readFileSync(path.join(FRONTEND, 'app.js'), 'utf8');
  for (const family of ['uplink_is_', 'uplink_keeps_', 'network_overlap_']) {
    assert.ok(app.includes(`\`${family}\${`), `app.js no longer composes ${family}...; this test lists what it makes`);
  }
  assert.deepEqual(missing(words, en), []);
  assert.deepEqual(missing(words, ru), []);
});

// Every file of the programs' own sources: what the daemon and the console
// can answer with. Tests and the test doubles are no source of replies.
function sources(dir) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'testing') found.push(...sources(file));
    } else if (/\.(cpp|hpp)$/.test(entry.name) && !/_test\.cpp$/.test(entry.name)) {
      found.push(file);
    }
  }
  return found;
}

// Upper-case names in the sources that are no error code: the environment
// variables the programs look up (through their env seam), and iptables
// chains, which are named VELMOR_..., as no layer's code is.
const NOT_CODES = /^VELMOR_/;
const ENV_LOOKUP = /\benv\(\s*"([A-Z][A-Z0-9_]*)"/g;

function errorCodes() {
  const codes = new Set();
  const variables = new Set();
  const files = [...sources(path.join(REPO, 'cmd')), ...sources(path.join(REPO, 'internal')),
    ...['app.js', 'access.js'].map((f) => path.join(FRONTEND, f))];
  for (const file of files) {
    const text = fs.readFileSync(file, 'utf8');
    // "CODE" or "CODE: detail" (also "CODE:detail") with at least one "_" ...
    for (const m of text.matchAll(/"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)(?::[^"]*)?"/g)) codes.add(m[1]);
    // ... and the one-word codes, which only an error call shows to be one.
    for (const m of text.matchAll(/\b(?:fail|failure|Error|refuseCode)\([^()"]*"([A-Z][A-Z0-9]+)"/g)) codes.add(m[1]);
    for (const m of text.matchAll(ENV_LOOKUP)) variables.add(m[1]);
  }
  return [...codes].filter((c) => !NOT_CODES.test(c) && !variables.has(c)).sort();
}

test('every error code the daemon and the console can answer has a sentence in both locales', () => {
  const codes = errorCodes();
  // The extraction must see what it is for: codes of every layer.
  for (const known of ['BUSY', 'FORBIDDEN', 'INVALID_CREDENTIALS', 'VPN_SERVER_LISTEN_CONFLICT', 'ACL_TOO_LARGE',
    'AWG_GATEWAY_ROUTE_FAILED', 'POLICY_RESOLVER_QUERY_FAILED', 'GATEWAY_DAEMON_UNAVAILABLE']) {
    assert.ok(codes.includes(known), `${known} was not found in the sources`);
  }
  assert.deepEqual(missing(codes, en), [], 'codes without an English text');
  assert.deepEqual(missing(codes, ru), [], 'codes without a Russian text');
  for (const code of codes) {
    for (const [id, table] of [['en', en], ['ru', ru]]) {
      // A sentence, not the code again or a bare word.
      assert.match(table[code], /[.!?]$/, `${id}: ${code} is no sentence: ${table[code]}`);
      assert.ok(!table[code].includes(code), `${id}: ${code} shows itself`);
    }
  }
});
