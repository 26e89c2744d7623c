// Two figures of the console as a browser meets it: the bytes a first visit
// loads through sign-in (as the page reads them and as they cross the
// wire), and the time one status render takes on a router
// with 16 uplinks and 16 servers. The size has a bound; the time is only
// reported, as speed is judged by the benchmarks, not by tests.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { awg2Text, awg3Text, UP1, UP2, WAN_ADDRESS } from './configs.mjs';
import { flow, openPage, report, setUpWorld } from './harness.mjs';
import { api, idle, openTab, refresh, signIn } from './ui.mjs';

const COUNT = 16;
const world = setUpWorld();
let session;
const current = () => session;

function uplink(i) {
  const v3 = i % 2 === 0;
  const endpoint = `${i % 4 < 2 ? UP1 : UP2}:${51820 + i}`;
  const address = `10.${v3 ? 9 : 8}.${i}.2/32`;
  return { name: `up${String(i).padStart(2, '0')}`, transport: v3 ? 'amneziawgv3' : 'amneziawg', method: 'text',
    config_text: v3 ? awg3Text({ endpoint, address }) : awg2Text({ endpoint, address }), route_all_traffic: false };
}

function server(i) {
  const port = 52000 + i;
  return { name: `srv${String(i).padStart(2, '0')}`, transport: i % 2 ? 'amneziawg' : 'amneziawgv3',
    access_mode: 'client', push_routes: [], listen_address: '0.0.0.0', listen_port: port, wan_interfaces: [],
    server_address: `10.${100 + i}.0.1/24`, client_network: `10.${100 + i}.0.0/24`, dns: ['1.1.1.1'],
    published_endpoint: `${WAN_ADDRESS}:${port}`, access_destinations: [], internet_access: false,
    client_isolation: false, egress_interface: '@system' };
}

async function renders(page) {
  return page.evaluate(() => performance.getEntriesByName('status-render').map((e) => e.duration));
}

describe('performance figures', { timeout: 180000 }, () => {
  test('a first visit loads under 150 KB through sign-in, and far less over the wire', flow(current, 'page-bytes', async () => {
    // Each answer's body as the page reads it, and as it crossed the wire
    // (compressed where the console compresses).
    const bodies = [];
    const count = (r) => bodies.push(Promise.all([r.body(), r.request().sizes()]).then(
      ([b, sizes]) => [new URL(r.url()).pathname, b.length, sizes.responseBodySize], () => [r.url(), 0, 0]));
    session = await openPage(world.browser, world.router.url, { beforeLoad: (p) => p.on('response', count) });
    const { page } = session;
    await signIn(page, world.router.password);
    await idle(page);
    page.off('response', count);
    const loaded = await Promise.all(bodies);
    const total = loaded.reduce((n, [, size]) => n + size, 0);
    const transferred = loaded.reduce((n, [, , wire]) => n + wire, 0);
    const files = Object.fromEntries(loaded.map(([name, size]) => [name, size]));
    const wire = Object.fromEntries(loaded.map(([name, , size]) => [name, size]));
    report('page_bytes_through_sign_in', { total, transferred, files, wire });
    for (const needed of ['/', '/app.js', '/style.css', '/locales/index.json', '/locales/en.json', '/api/status']) {
      assert.ok(needed in files, `${needed} was not loaded: ${Object.keys(files)}`);
    }
    assert.ok(total < 150 * 1024, `${total} bytes`);
    assert.ok(wire['/app.js'] < files['/app.js'] / 2, `the script crossed the wire compressed: ${wire['/app.js']} bytes`);
    assert.ok(transferred < 60 * 1024, `${transferred} bytes over the wire`);
  }));

  test('the status render time with 16 uplinks and 16 servers is reported', flow(current, 'render-time', async () => {
    const { page } = session;
    // A status of 32 tunnels takes the sandbox's simulated tools seconds, and
    // the open app's poll would hold the daemon for that long every 10
    // seconds; the page is away while the router is filled.
    page.setDefaultTimeout(60000);
    await page.goto('about:blank');
    for (const [route, make] of [['/api/servers/create', server], ['/api/uplinks/create', uplink]]) {
      for (let i = 1; i <= COUNT; i++) {
        const made = await api(session, route, make(i));
        assert.equal(made.status, 200, JSON.stringify(made.body));
      }
    }
    await page.goto(world.router.url);
    await page.locator('#app').waitFor();
    await idle(page);
    const started = Date.now();
    await refresh(page);
    const refreshMs = Date.now() - started;
    assert.equal(await page.locator('#tunnel-uplinks article[data-name]').count(), COUNT);
    assert.equal(await page.locator('#server-list article[data-name]').count(), COUNT);
    const afterRefresh = await renders(page);
    assert.ok(afterRefresh.length > 0, 'the app records its status renders');

    // One poll: no user action, the app re-renders the lists on its own.
    await openTab(page, 'servers');
    const seen = afterRefresh.length;
    await page.waitForFunction((n) => performance.getEntriesByName('status-render').length > n, seen,
      { timeout: 40000, polling: 200 });
    const all = await renders(page);
    report('status_render_ms', {
      uplinks: COUNT, servers: COUNT,
      after_refresh: Number(afterRefresh.at(-1).toFixed(2)),
      // The whole refresh as the user waits for it, daemon included.
      refresh_wall: refreshMs,
      poll: Number(all.at(-1).toFixed(2)),
    });
  }));
});
