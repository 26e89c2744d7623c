// One simulated router per test file with the unmodified daemon inside it and
// the web console for it on 127.0.0.1, brought up the way the demo does; and
// a browser whose pages record every script error and policy violation.
import { execFile, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import assert from 'node:assert/strict';
import { after, before } from 'node:test';

import { chromium } from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const OUT = path.resolve(process.env.VELMOR_E2E_OUT || path.join(REPO, 'build/e2e'));
export const FRONTEND = path.join(REPO, 'internal/awggatewayweb/frontend');
const SIMROUTER = path.join(REPO, 'tools/simrouter/simrouter');
const run = promisify(execFile);

function binary(variable, relative) {
  const file = process.env[variable] || path.join(REPO, 'build/release', relative);
  fs.accessSync(file, fs.constants.X_OK);
  return file;
}

export async function waitFor(predicate, { timeout = 30000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function tlsAnswers(port) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false }, () => {
      socket.end();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// A child process whose standard error is kept for the failure message.
function start(args) {
  const child = spawn(args[0], args.slice(1), { stdio: ['ignore', 'ignore', 'pipe'] });
  child.log = '';
  child.stderr.on('data', (chunk) => { child.log = (child.log + chunk).slice(-8192); });
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  return child;
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await child.exited;
  clearTimeout(timer);
}

// The daemon, the console and the sandbox also go when the runner ends this
// process early, so that no namespace or mount outlives a test file.
const live = new Set();
process.once('exit', () => {
  for (const router of live) router.stopNow();
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => process.exit(130));
}

class Router {
  constructor(work) {
    this.work = work;
    this.box = path.join(work, 'sandbox');
    this.children = [];
  }

  // Runs a command inside the sandbox (as root on the router, or on one of
  // its hosts); fails on a non-zero exit unless check is false.
  async exec(...args) {
    const options = typeof args.at(-1) === 'object' ? args.pop() : {};
    const where = options.host ? ['--host', options.host] : [];
    try {
      const { stdout, stderr } = await run(SIMROUTER, ['exec', this.box, ...where, '--', ...args],
        { timeout: 60000, maxBuffer: 16 << 20 });
      return { stdout, stderr, code: 0 };
    } catch (e) {
      if (options.check === false && typeof e.code === 'number') return { stdout: e.stdout, stderr: e.stderr, code: e.code };
      throw new Error(`${args.join(' ')} in the sandbox: ${e.stderr || e.message}`);
    }
  }

  // Writes a file as the router sees it, readable by root only.
  async write(inside, text) {
    const child = spawn(SIMROUTER, ['exec', this.box, '--', 'sh', '-c', 'umask 077 && cat > "$1"', 'sh', inside],
      { stdio: ['pipe', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (c) => { err += c; });
    child.stdin.end(text);
    const code = await new Promise((resolve) => child.once('exit', resolve));
    assert.equal(code, 0, `writing ${inside}: ${err}`);
  }

  // A file as the daemon sees it, or null when it does not exist.
  read(inside) {
    try {
      return fs.readFileSync(path.join(`/proc/${this.daemon.pid}/root`, inside), 'utf8');
    } catch (e) {
      if (e.code === 'ENOENT') return null;
      throw e;
    }
  }

  async unitActive(unit) {
    return (await this.exec('systemctl', 'is-active', unit, { check: false })).stdout.trim();
  }

  // The router's links as `ip -j link` prints them, by name.
  async link(name) {
    const r = await this.exec('ip', '-j', 'link', 'show', 'dev', name, { check: false });
    return r.code === 0 ? JSON.parse(r.stdout)[0] : null;
  }

  async up() {
    const bin = path.join(this.work, 'bin');
    fs.mkdirSync(bin, { mode: 0o755 });
    // The console runs as its own unprivileged user, who must be able to read
    // the programs wherever this checkout lives.
    for (const [variable, relative] of [['VELMOR_GATEWAYD', 'cmd/velmor-awg-gatewayd/velmor-awg-gatewayd'],
      ['VELMOR_GATEWAY_WEB', 'cmd/velmor-awg-gateway-web/velmor-awg-gateway-web']]) {
      const target = path.join(bin, path.basename(relative));
      fs.copyFileSync(binary(variable, relative), target);
      fs.chmodSync(target, 0o755);
    }
    const gatewayd = path.join(bin, 'velmor-awg-gatewayd');
    const web = path.join(bin, 'velmor-awg-gateway-web');

    await run(SIMROUTER, ['up', this.box], { timeout: 60000 });
    this.sandboxUp = true;
    // What the daemon's service unit provides on a router: a runtime
    // directory that the web group may enter.
    await this.exec('install', '-d', '-m', '0750', '-g', 'velmor-awg-web', '/run/velmor-awg-gateway');
    // The router's WAN device and its ISP's next hop, and the servers' own
    // firewall switched on, as the daemon's unit on a real router sets them.
    this.daemon = start([SIMROUTER, 'exec', this.box, '--', 'env', 'VELMOR_UPLINK_DEVICE=wan0',
      'VELMOR_UPLINK_GATEWAY=203.0.113.1', 'VELMOR_NETWORK_APPLY=1', gatewayd]);
    this.children.push(this.daemon);
    const socket = `/proc/${this.daemon.pid}/root/run/velmor-awg-gateway/api.sock`;
    await waitFor(() => {
      if (this.daemon.exitCode !== null) throw new Error(`the daemon did not start: ${this.daemon.log}`);
      return fs.existsSync(socket);
    }, { what: "the daemon's socket" });

    const uid = (await this.exec('id', '-u', 'velmor-awg-web')).stdout.trim();
    const gid = (await this.exec('id', '-g', 'velmor-awg-web')).stdout.trim();
    this.password = (await this.exec(web, '-init', '-uid', uid, '-gid', gid)).stdout.trim();
    assert.ok(this.password, 'the initialisation printed no password');
    const port = await freePort();
    this.console = start([SIMROUTER, 'exec', this.box, '--host-network', '--', 'setpriv', '--reuid', uid,
      '--regid', gid, '--init-groups', web, '-listen', `127.0.0.1:${port}`]);
    this.children.push(this.console);
    await waitFor(async () => {
      if (this.console.exitCode !== null) throw new Error(`the web console did not start: ${this.console.log}`);
      return tlsAnswers(port);
    }, { what: 'the web console' });
    this.url = `https://127.0.0.1:${port}`;
    return this;
  }

  async stop() {
    live.delete(this);
    await Promise.all(this.children.map(stopChild));
    if (this.sandboxUp) {
      const r = spawnSync(SIMROUTER, ['down', this.box], { encoding: 'utf8', timeout: 60000 });
      this.sandboxUp = false;
      if (r.status !== 0) console.error(`simrouter down: ${r.stderr}`);
    }
    fs.rmSync(this.work, { recursive: true, force: true });
  }

  // The same, synchronously, for a process that is exiting.
  stopNow() {
    for (const child of this.children) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    if (this.sandboxUp) spawnSync(SIMROUTER, ['down', this.box], { timeout: 60000 });
    fs.rmSync(this.work, { recursive: true, force: true });
  }
}

// Brings up a sandbox with the daemon and the console. Returns the router
// with url, password, exec(...), read(path), write(path, text) and stop().
export async function startRouter() {
  assert.equal(process.getuid(), 0, 'the browser tests run the daemon as root');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-e2e-'));
  fs.chmodSync(work, 0o755);
  const router = new Router(work);
  live.add(router);
  try {
    return await router.up();
  } catch (e) {
    const logs = router.children.map((c) => c.log).filter(Boolean).join('\n');
    await router.stop();
    throw new Error(`${e.message}${logs ? `\n${logs}` : ''}`);
  }
}

// A test file's world: one router and one browser, torn down after the last
// test whatever happened. Tests read `world.router` and `world.browser`.
export function setUpWorld() {
  const world = {};
  before(async () => {
    world.router = await startRouter();
    world.browser = await launchBrowser();
  });
  after(async () => {
    await world.browser?.close().catch((e) => console.error(`closing the browser: ${e.message}`));
    await world.router?.stop();
  });
  return world;
}

const BROWSER_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Debian's chromium with a new temporary profile; never a downloaded build.
export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS });
}

// Chrome logs every answer of 400 or more as a console error. The app expects
// some from its own calls (a 401 while signed out, a refused change), which
// are no script fault; a page file that fails to load (a missing icon, say)
// is one.
const EXPECTED_HTTP_ERROR = /^Failed to load resource: the server responded with a status of 4\d\d\b/;

function expectedRefusal(msg) {
  if (!EXPECTED_HTTP_ERROR.test(msg.text())) return false;
  let path = '';
  try {
    path = new URL(msg.location().url).pathname;
  } catch {
    return false;
  }
  return path === '/login' || path.startsWith('/api/');
}

// A page with its own context. `problems` collects page errors, script and
// policy errors on the console, and policy violations seen by the document.
// `beforeLoad(page)` may attach listeners before the first request.
export async function openPage(browser, url, { viewport = { width: 1280, height: 800 }, locale, beforeLoad } = {}) {
  const context = await browser.newContext({ viewport, ignoreHTTPSErrors: true, acceptDownloads: true });
  // A missing element fails a flow in seconds, not after the default half minute.
  context.setDefaultTimeout(10000);
  const problems = [];
  await context.exposeFunction('__velmorViolation', (text) => problems.push(`policy violation: ${text}`));
  await context.addInitScript(() => {
    window.addEventListener('securitypolicyviolation', (e) => {
      window.__velmorViolation(`${e.violatedDirective} blocked ${e.blockedURI || '(inline)'} at ${e.sourceFile}:${e.lineNumber}`);
    }, true);
  });
  if (locale) await context.addInitScript((id) => localStorage.setItem('awg_locale', id), locale);
  const page = await context.newPage();
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !expectedRefusal(msg)) {
      problems.push(`console: ${msg.text()} (${msg.location().url || 'no location'})`);
    }
  });
  if (beforeLoad) beforeLoad(page);
  await page.goto(url);
  return { context, page, problems, url };
}

// Every flow ends with this: nothing went wrong in the page along the way.
export function assertClean(session) {
  const found = session.problems.splice(0);
  assert.deepEqual(found, [], `the page reported errors:\n${found.join('\n')}`);
}

// Runs a flow; when it fails the page is kept as a picture for the report.
export function flow(getSession, name, body) {
  return async (t) => {
    try {
      await body(t);
      assertClean(getSession());
    } catch (e) {
      const session = getSession();
      if (session?.page && !session.page.isClosed()) {
        const file = path.join(OUT, 'failures', `${name.replace(/[^A-Za-z0-9_.-]+/g, '_')}.png`);
        fs.mkdirSync(path.dirname(file), { recursive: true });
        await session.page.screenshot({ path: file, fullPage: true }).catch(() => {});
        // A modal left open would block every later flow of the file.
        await session.page.evaluate(() => document.querySelector('dialog[open]')?.close()).catch(() => {});
      }
      const problems = session?.problems.splice(0) ?? [];
      if (problems.length) e.message += `\nthe page also reported:\n${problems.join('\n')}`;
      throw e;
    }
  };
}

// Figures that the suite reports: merged into one report.json across files.
export function report(key, value) {
  const file = path.join(OUT, 'report.json');
  fs.mkdirSync(OUT, { recursive: true });
  let data = {};
  try {
    data = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch { /* the first figure of the run */ }
  data[key] = value;
  fs.writeFileSync(file, JSON.stringify(data, null, 2) + '\n');
  console.log(`report: ${key} = ${JSON.stringify(value)}`);
}
