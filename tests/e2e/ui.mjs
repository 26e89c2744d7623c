// What a user does in the console, step by step, and the texts the user
// should see, taken from the locale files the console serves.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import zlib from 'node:zlib';

import { awg3Text, UP2 } from './configs.mjs';
import { FRONTEND, waitFor } from './harness.mjs';

const run = promisify(execFile);

export function loadLocale(id) {
  return JSON.parse(fs.readFileSync(path.join(FRONTEND, 'locales', `${id}.json`), 'utf8'));
}

// The app's texts for a locale: a missing key shows the key itself.
export function texts(id) {
  const table = loadLocale(id);
  const t = (key) => (Object.hasOwn(table, key) ? table[key] : key);
  t.table = table;
  t.id = id;
  return t;
}

// English texts the app carries for error codes its locale may lack.
const BUILT_IN = {
  BAD_REQUEST: 'Invalid request.',
  VPN_INVALID_NAME: 'The name is invalid.',
  VPN_SERVER_NETWORK_INVALID: 'The server address and client network must describe the same IPv4 network.',
  VPN_SERVER_LISTEN_CONFLICT: 'This UDP port is already in use.',
  VPN_SERVER_ENDPOINT_REQUIRED: 'Specify a public endpoint with a port.',
  AWG_GATEWAY_EGRESS_INVALID: 'Select system routes or an active AWG uplink.',
  VPN_SERVER_CLIENT_EXISTS: 'This client name is already used.',
  VPN_SERVER_ACTIVE: 'Disable the server before deletion.',
  AUTHENTICATION_REQUIRED: 'Sign in again.',
};

export function errorText(t, code) {
  if (Object.hasOwn(t.table, code)) return t.table[code];
  return BUILT_IN[code] ?? `${t('error_default')} ${code}`;
}

export async function visible(page, selector) {
  return page.locator(selector).first().isVisible();
}

export async function idle(page) {
  await page.locator('#busy').waitFor({ state: 'hidden' });
}

// Waits until the element's trimmed text satisfies the check (a string to
// equal, a RegExp to match, or a function); returns the text.
export async function textOf(locator, check, what = 'text', timeout = 15000) {
  const test = typeof check === 'function' ? check
    : check instanceof RegExp ? (s) => check.test(s) : (s) => s === check;
  let last = null;
  try {
    await waitFor(async () => {
      last = (await locator.first().textContent({ timeout: 1000 }).catch(() => null))?.trim() ?? null;
      return last !== null && test(last);
    }, { timeout, what });
  } catch (e) {
    throw new Error(`${e.message}: last ${JSON.stringify(last)}, wanted ${check}`);
  }
  return last;
}

export async function notice(page, expected) {
  return textOf(page.locator('#notice'), expected, 'the notice');
}

// The message shown at a field ("" when none is), and a wait for one.
export async function fieldMessage(page, id) {
  const message = page.locator(`#${id}-msg`);
  const shown = await message.evaluate((m) => m.classList.contains('shown'));
  return shown ? (await message.textContent()).trim() : '';
}

export async function messageAt(page, id, expected) {
  const said = await textOf(page.locator(`#${id}-msg.shown`), expected, `the message at #${id}`);
  assert.equal(await page.getAttribute(`#${id}`, 'aria-errormessage'), `${id}-msg`, `#${id} points at its message`);
  return said;
}

// Every message shown at a field of the page, by field id.
export async function fieldMessages(page) {
  return Object.fromEntries(await page.locator('.field-msg.shown').evaluateAll(
    (ms) => ms.map((m) => [m.dataset.for, m.textContent.trim()])));
}

export async function signIn(page, password) {
  await page.locator('#login-card').waitFor();
  await page.fill('#login-password', password);
  await page.click('#login-submit');
  await page.locator('#app').waitFor();
  await idle(page);
  assert.equal(await page.inputValue('#login-password'), '', 'the password field is cleared after sign-in');
}

export async function refresh(page) {
  await idle(page);
  await page.click('#refresh');
  await idle(page);
}

export async function openTab(page, name) {
  await page.click(`#tab-${name}`);
  await page.locator(`#page-${name}`).waitFor();
}

// Accepts every confirm and alert from now on; returns the list of what
// they say, new for each call (one handler per page answers them all).
export function acceptDialogs(page) {
  const seen = [];
  if (!page.velmorDialogs) {
    page.on('dialog', (dialog) => {
      page.velmorDialogs.push({ type: dialog.type(), message: dialog.message() });
      dialog.accept().catch(() => {});
    });
  }
  page.velmorDialogs = seen;
  return seen;
}

export function uplinkCard(page, name) {
  return page.locator(`#tunnel-uplinks article[data-name="${name}"]`);
}

export function systemCard(page, name) {
  return page.locator(`#system-uplinks article[data-name="${name}"]`);
}

export function serverCard(page, name) {
  return page.locator(`#server-list article[data-name="${name}"]`);
}

export function clientRow(page, name) {
  return page.locator(`#client-list li[data-name="${name}"]`);
}

export function button(card, action) {
  return card.locator(`button[data-action="${action}"]`);
}

// Fills the uplink form and checks it; returns the check result's text.
export async function checkUplink(page, { name, type, config }) {
  await openTab(page, 'uplinks');
  if (!(await visible(page, '#uplink-form'))) await page.click('#uplink-new');
  await page.locator('#uplink-form').waitFor();
  if (name !== undefined) await page.fill('#uplink-name', name);
  if (type !== undefined) await page.selectOption('#uplink-type', type);
  if (config !== undefined) await page.fill('#uplink-config', config);
  assert.equal(await page.isEnabled('#uplink-save'), false, 'saving needs a successful check first');
  await page.click('#uplink-check');
  await idle(page);
  const result = page.locator('#uplink-check-result');
  if (!(await result.isVisible())) {
    const said = await visible(page, '#notice') ? await page.textContent('#notice') : '(no notice)';
    assert.fail(`the uplink check did not succeed: ${said} ${JSON.stringify(await fieldMessages(page))}`);
  }
  return (await result.textContent()).trim();
}

export async function saveUplink(page) {
  assert.ok(await page.isEnabled('#uplink-save'), 'a checked uplink can be saved');
  await page.click('#uplink-save');
  await idle(page);
  await page.locator('#uplink-form').waitFor({ state: 'hidden' });
}

// Opens the new-server form and waits for the suggested port, network and
// endpoint, which arrive after the form is open.
export async function openServerForm(page) {
  await openTab(page, 'servers');
  await page.click('#server-new');
  await page.locator('#server-form').waitFor();
  await idle(page);
  await waitFor(async () => /^\d+$/.test(await page.inputValue('#server-listen-port')) &&
    /^10\.\d+\.0\.0\/24$/.test(await page.inputValue('#server-network')) &&
    (await page.inputValue('#server-endpoint')) !== '', { what: 'the suggested port, network and endpoint' });
  return {
    port: Number(await page.inputValue('#server-listen-port')),
    address: await page.inputValue('#server-address'),
    network: await page.inputValue('#server-network'),
    endpoint: await page.inputValue('#server-endpoint'),
  };
}

// Fills what the suggestions leave open, checks and saves a new server.
export async function createServer(page, t, { name, protocol, egress, endpointHost }) {
  const suggested = await openServerForm(page);
  await page.fill('#server-name', name);
  if (protocol) {
    await page.selectOption('#server-protocol', protocol);
    await idle(page);
  }
  const port = await page.inputValue('#server-listen-port');
  await page.fill('#server-endpoint', `${endpointHost}:${port}`);
  await page.selectOption('#server-egress', egress);
  assert.equal(await page.isEnabled('#server-save'), false, 'saving needs a successful check first');
  await page.click('#server-check');
  await idle(page);
  await textOf(page.locator('#server-check-result'), (s) => s.includes(t('configuration_valid')),
    'the server check result');
  await page.click('#server-save');
  await idle(page);
  await page.locator('#server-form').waitFor({ state: 'hidden' });
  await serverCard(page, name).waitFor();
  return { ...suggested, port: Number(port) };
}

export async function openClients(page, server) {
  await openTab(page, 'servers');
  await button(serverCard(page, server), 'clients').click();
  await idle(page);
  await page.locator('#clients-panel').waitFor();
}

// Issues a client from the open clients panel; the export dialog opens.
export async function issueClient(page, name) {
  await page.fill('#client-name', name);
  await page.click('#client-create');
  await idle(page);
}

export async function exportDialog(page) {
  const dialog = page.locator('#export-dialog');
  await dialog.waitFor();
  await waitFor(async () => (await page.inputValue('#export-config')).includes('[Interface]'),
    { what: 'the exported configuration' });
  return dialog;
}

export async function closeExport(page) {
  await page.click('#export-close');
  await page.locator('#export-dialog').waitFor({ state: 'hidden' });
  assert.equal(await page.inputValue('#export-config'), '', 'closing the export clears its fields');
}

// An uplink to the second endpoint host, made and enabled through the
// console's API, for flows about what goes out through it.
export async function readyUplink(session, name = 'wa3') {
  const input = { name, transport: 'amneziawgv3', method: 'text', config_text: awg3Text({ endpoint: `${UP2}:51820` }),
    route_all_traffic: false };
  assert.equal((await api(session, '/api/uplinks/create', input)).status, 200);
  assert.equal((await api(session, '/api/uplinks/toggle', { name, transport: 'amneziawgv3', enabled: true })).status,
    200);
}

// The console's own API from the signed-in page, as the app calls it.
export async function api(session, route, body) {
  const r = await session.page.request.post(`${session.url}${route}`,
    { data: body ?? {}, headers: { Origin: session.url }, timeout: 60000 });
  return { status: r.status(), body: await r.json().catch(() => null) };
}

// The share link read without the daemon's code: URL-safe Base64, the length
// in four bytes, zlib, JSON.
export function decodeLink(link) {
  assert.ok(link.startsWith('vpn://') && !link.includes('='), link);
  const raw = Buffer.from(link.slice(6), 'base64url');
  const text = zlib.inflateSync(raw.subarray(4));
  assert.equal(raw.readUInt32BE(0), text.length);
  return JSON.parse(text.toString('utf8'));
}

// The QR image the dialog shows, as PNG bytes at its own size. The page's
// policy keeps fetch() away from blob: URLs (connect-src 'self'), so the
// picture is read back from a canvas, which is what a user's camera sees.
export async function qrImagePng(page) {
  const image = page.locator('#export-qr-image');
  const src = await image.getAttribute('src');
  assert.ok(src?.startsWith('blob:'), `the QR image comes from a blob URL: ${src}`);
  await waitFor(() => image.evaluate((img) => img.complete && img.naturalWidth > 0), { what: 'the QR image' });
  const dataUrl = await image.evaluate((img) => {
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    canvas.getContext('2d').drawImage(img, 0, 0);
    return canvas.toDataURL('image/png');
  });
  return Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64');
}

// What a phone's scanner reads from a PNG: zbarimg's raw bytes.
export async function scanQr(png) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-qr-'));
  try {
    const file = path.join(dir, 'qr.png');
    fs.writeFileSync(file, png);
    // In binary mode zbarimg prints the symbol's bytes and nothing else.
    const { stdout } = await run('zbarimg', ['--raw', '-q', '-Sbinary', file], { encoding: 'buffer' });
    return stdout.toString('utf8');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Clicks the download button; returns the file name and content offered.
export async function download(page) {
  const [offered] = await Promise.all([page.waitForEvent('download'), page.click('#export-download')]);
  const file = await offered.path();
  return { name: offered.suggestedFilename(), content: fs.readFileSync(file, 'utf8') };
}

// Elements marked for translation whose text is not the locale's, as
// [key, text] pairs.
export async function untranslated(page, t) {
  const marked = await page.locator('[data-i18n]').evaluateAll((nodes) => nodes.map((n) => [n.dataset.i18n, n.textContent]));
  return marked.filter(([key, text]) => text !== t(key));
}

// A page wider than its window, as a reader on a phone would notice it.
export async function overflow(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    return root.scrollWidth > root.clientWidth ? [`page ${root.scrollWidth} > ${root.clientWidth}`] : [];
  });
}
