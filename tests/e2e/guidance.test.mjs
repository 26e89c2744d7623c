// How the console speaks when something is not right, in English and in
// Russian: each mistake a new administrator makes on the way from sign-in to
// a server is said in a sentence at the field that caused it (the daemon's
// refusals as well as the page's own checks), never as a code; the uplink
// type follows what was pasted; and the server form fills in what the
// router already knows.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { amneziaLink, awg2Text, awg3Text, exportLink, UP1, WAN_ADDRESS } from './configs.mjs';
import { flow, openPage, setUpWorld, waitFor } from './harness.mjs';
import {
  api, errorText, fieldMessage, fieldMessages, idle, messageAt, openServerForm, openTab, readyUplink, signIn, texts,
  visible,
} from './ui.mjs';

const world = setUpWorld();
let session;
const current = () => session;

const fill = (t, key, params) => t(key).replace(/\{(\w+)\}/g, (_, k) => params[k]);

// What the page shows in words anywhere: no error code among them.
async function assertNoCodes(page) {
  const shown = await page.evaluate(() => document.body.innerText);
  const codes = shown.split('\n').filter((line) => /\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b/.test(line));
  assert.deepEqual(codes, [], 'the page shows error codes');
}

// Requests the page sends to `path` from now on.
function sent(page, path) {
  const seen = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === path) seen.push(r.postDataJSON());
  });
  return seen;
}

const server = (name, port, n) => ({
  name, transport: 'amneziawgv3', access_mode: 'client', push_routes: [], listen_address: '0.0.0.0',
  listen_port: port, wan_interfaces: [], server_address: `10.${n}.0.1/24`, client_network: `10.${n}.0.0/24`,
  dns: ['1.1.1.1'], published_endpoint: `${WAN_ADDRESS}:${port}`, access_destinations: [], internet_access: false,
  client_isolation: false, egress_interface: '@system',
});

describe('the console when something is not right', { timeout: 240000 }, () => {
  before(async () => {
    // A ready uplink and a server the forms can collide with.
    const setup = await openPage(world.browser, world.router.url);
    await signIn(setup.page, world.router.password);
    await readyUplink(setup);
    assert.equal((await api(setup, '/api/servers/create', server('office', 51822, 77))).status, 200);
    await setup.context.close();
  });

  for (const [i, t] of [texts('en'), texts('ru')].entries()) {
    test(`${t.id}: a wrong password and a throttled sign-in are said on the sign-in card`,
      flow(current, `${t.id}-sign-in`, async () => {
        await session?.context.close();
        session = await openPage(world.browser, world.router.url, { locale: t.id });
        const { page, url } = session;
        await page.locator('#login-card').waitFor();
        await page.fill('#login-password', 'not-the-password');
        await page.click('#login-submit');
        await idle(page);
        await messageAt(page, 'login-password', errorText(t, 'INVALID_CREDENTIALS'));
        assert.equal(await page.inputValue('#login-password'), '', 'the wrong password left the field');
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'login-password');
        assert.equal(await visible(page, '#notice'), false, 'a sign-in error is no passing notice');
        await assertNoCodes(page);
        await page.locator('#login-password').pressSequentially('x');
        assert.equal(await fieldMessage(page, 'login-password'), '', 'typing again takes the message away');

        // Twelve attempts in ten seconds are all the console takes. Its
        // window opens at the first attempt after the last one closed, which
        // an earlier sign-in may have opened already; so attempts go on
        // until the console says to wait, within two windows' worth.
        let refused = 0;
        for (;;) {
          const r = await page.request.post(`${url}/login`, { data: { username: 'velmor', password: 'nope' },
            headers: { Origin: url } });
          assert.equal(r.status(), 401);
          const body = await r.json();
          if (body?.error?.code === 'BUSY') break;
          assert.equal(body?.error?.code, 'INVALID_CREDENTIALS');
          assert.ok(++refused < 24, 'the console never said to wait');
        }
        const busyAt = Date.now();
        await page.fill('#login-password', world.router.password);
        await page.click('#login-submit');
        await idle(page);
        await messageAt(page, 'login-password', errorText(t, 'BUSY'));
        assert.match(errorText(t, 'BUSY'), /10/, 'the card says how long to wait');
        assert.ok(await visible(page, '#login-card'), 'the right password waits like any other');
        await assertNoCodes(page);
        await new Promise((r) => setTimeout(r, Math.max(0, 10500 - (Date.now() - busyAt))));
        await signIn(page, world.router.password);
      }));

    test(`${t.id}: the new server form fills in the router's address, a free port and a ready uplink`,
      flow(current, `${t.id}-suggestions`, async () => {
        const { page } = session;
        await openTab(page, 'servers');
        const requests = sent(page, '/api/servers/ports');
        // Whether the busy overlay shows at any moment while the form opens.
        await page.evaluate(() => {
          window.__overlaySeen = false;
          new MutationObserver(() => {
            if (!document.getElementById('busy').hidden) window.__overlaySeen = true;
          }).observe(document.getElementById('busy'), { attributes: true });
        });
        const made = await openServerForm(page);
        assert.equal(await page.evaluate(() => window.__overlaySeen), false, 'opening the form holds nothing up');
        assert.equal(requests.length, 1, 'the suggestions come from one ports call');
        assert.notEqual(made.port, 51822, 'the port in use is not suggested');
        assert.equal(made.endpoint, `${WAN_ADDRESS}:${made.port}`, "the router's public address and the port");
        assert.equal(await page.inputValue('#server-egress'), 'wa3', 'the first ready uplink');
        assert.equal(await visible(page, '#server-type-hint'), false, 'the corporate hint is for corporate servers');
        await page.selectOption('#server-type', 'corporate');
        assert.ok(await visible(page, '#server-type-hint'));
        await page.selectOption('#server-type', 'client');
        assert.equal(await visible(page, '#server-type-hint'), false);

        // The endpoint follows the port until it is written by hand.
        await page.fill('#server-listen-port', '52010');
        assert.equal(await page.inputValue('#server-endpoint'), `${WAN_ADDRESS}:52010`);
        await page.fill('#server-endpoint', 'vpn.example.net:52010');
        await page.fill('#server-listen-port', '52011');
        assert.equal(await page.inputValue('#server-endpoint'), 'vpn.example.net:52010');
        await page.click('#server-cancel');

        // A slow router: the ports reply comes after the administrator typed
        // a port and changed the protocol. The typed port stays, the network
        // is still suggested, the endpoint follows the typed port.
        let release;
        const held = new Promise((r) => { release = r; });
        await page.route('**/api/servers/ports', async (route) => {
          await held;
          await route.continue();
        });
        await page.click('#server-new');
        await page.fill('#server-listen-port', '52030');
        await page.selectOption('#server-protocol', 'amneziawg');
        assert.equal(await page.inputValue('#server-network'), '', 'nothing is suggested yet');
        release();
        await waitFor(async () => (await page.inputValue('#server-network')) !== '', { what: 'the late network' });
        await page.unroute('**/api/servers/ports');
        assert.match(await page.inputValue('#server-network'), /^10\.\d+\.0\.0\/24$/);
        assert.equal(await page.inputValue('#server-listen-port'), '52030', 'a typed port is kept');
        assert.equal(await page.inputValue('#server-endpoint'), `${WAN_ADDRESS}:52030`);
        await page.click('#server-cancel');
      }));

    test(`${t.id}: a port in use, an overlapping network and a missing endpoint are said at their fields`,
      flow(current, `${t.id}-server-mistakes`, async () => {
        const { page } = session;
        await openServerForm(page);
        await page.fill('#server-name', `srv-${t.id}`);
        const previews = sent(page, '/api/servers/preview');

        // Found by the daemon: office listens on this port.
        await page.fill('#server-listen-port', '51822');
        await page.click('#server-check');
        await idle(page);
        await messageAt(page, 'server-listen-port', errorText(t, 'VPN_SERVER_LISTEN_CONFLICT'));
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'server-listen-port');
        assert.equal(await visible(page, '#server-check-result'), false);
        assert.ok(await page.isDisabled('#server-save'));
        await assertNoCodes(page);
        await page.fill('#server-listen-port', String(52020 + i));
        assert.equal(await fieldMessage(page, 'server-listen-port'), '', 'a changed port takes the refusal away');

        // Found by the page: the networks of another server and of the LAN.
        const asked = previews.length;
        await page.fill('#server-address', '10.77.0.1/24');
        await page.fill('#server-network', '10.77.0.0/24');
        await page.click('#server-check');
        await idle(page);
        await messageAt(page, 'server-network', fill(t, 'network_overlap_server', { network: '10.77.0.0/24', name: 'office' }));
        assert.equal(previews.length, asked, 'an overlap the page sees is not sent');
        await page.fill('#server-address', '192.168.10.77/24');
        await page.fill('#server-network', '192.168.10.0/24');
        await messageAt(page, 'server-network',
          fill(t, 'network_overlap_interface', { network: '192.168.10.1/24', name: 'lan0' }));

        // Found by the daemon: a server the page's picture does not know yet.
        // Until the check, the page's polls get the picture of before.
        const stale = await (await page.request.get(`${session.url}/api/status`)).text();
        let fresh = false;
        await page.route('**/api/status', (route) => (fresh ? route.continue()
          : route.fulfill({ status: 200, contentType: 'application/json', body: stale })));
        const late = `late-${t.id}`;
        const n = 90 + i;
        assert.equal((await api(session, '/api/servers/create', server(late, 52100 + i, n))).status, 200);
        await page.fill('#server-address', `10.${n}.0.1/24`);
        await page.fill('#server-network', `10.${n}.0.0/24`);
        assert.equal(await fieldMessage(page, 'server-network'), '', 'the page does not know it yet');
        const before = previews.length;
        fresh = true;
        await page.click('#server-check');
        await idle(page);
        await messageAt(page, 'server-network',
          fill(t, 'network_overlap_server', { network: `10.${n}.0.0/24`, name: late }));
        assert.equal(previews.length, before + 1, 'the daemon found it');
        await page.unroute('**/api/status');
        await page.fill('#server-address', `10.${n + 20}.0.1/24`);
        await page.fill('#server-network', `10.${n + 20}.0.0/24`);

        // The endpoint: missing (the page's check) and malformed (the daemon's).
        await page.fill('#server-endpoint', '');
        await page.click('#server-check');
        await idle(page);
        await messageAt(page, 'server-endpoint', errorText(t, 'VPN_SERVER_ENDPOINT_REQUIRED'));
        await page.fill('#server-endpoint', `${WAN_ADDRESS}:99999`);
        assert.equal(await fieldMessage(page, 'server-endpoint'), '');
        await page.click('#server-check');
        await idle(page);
        await messageAt(page, 'server-endpoint', errorText(t, 'VPN_SERVER_ENDPOINT_REQUIRED'));
        await assertNoCodes(page);
        await page.fill('#server-endpoint', `${WAN_ADDRESS}:${52020 + i}`);

        // What else the page finds itself, each in its sentence.
        const mistakes = [
          ['server-listen-port', '0', t('listen_port_invalid')],
          ['server-address', '10.1.1.1', t('server_address_invalid')],
          ['server-network', '10.1.1', t('client_network_invalid')],
        ];
        for (const [field, value, said] of mistakes) {
          const kept = await page.inputValue(`#${field}`);
          await page.fill(`#${field}`, value);
          await messageAt(page, field, said);
          await page.fill(`#${field}`, kept);
          assert.equal(await fieldMessage(page, field), '', `${field} mended`);
        }
        // ... and what only the daemon checks: the DNS servers.
        await page.fill('#server-dns', '1.1.1.1, not-an-address');
        await page.click('#server-check');
        await idle(page);
        await messageAt(page, 'server-dns', t('dns_invalid'));
        await page.fill('#server-dns', '1.1.1.1');

        // A name that is taken is found when the server is made.
        await page.fill('#server-name', 'wan0');
        await page.click('#server-check');
        await idle(page);
        await waitFor(() => page.isEnabled('#server-save'), { what: 'a successful check' });
        await page.click('#server-save');
        await idle(page);
        await messageAt(page, 'server-name', errorText(t, 'VPN_SERVER_EXISTS'));
        assert.ok(await visible(page, '#server-form'), 'the form stays open with what was typed');
        assert.deepEqual(Object.keys(await fieldMessages(page)), ['server-name']);
        await page.click('#server-cancel');
      }));

    test(`${t.id}: the uplink type follows a pasted configuration or link, and a mismatch is explained`,
      flow(current, `${t.id}-uplink-type`, async () => {
        const { page } = session;
        await openTab(page, 'uplinks');
        await page.click('#uplink-new');
        await page.fill('#uplink-name', `p-${t.id}`);
        const cases = [
          ['an AWG2 configuration', awg2Text({ endpoint: `${UP1}:51830` }), 'amneziawg'],
          ["an AWG3 link of this gateway's export", exportLink(awg3Text()), 'amneziawgv3'],
          ['an AWG2 link of an Amnezia client', amneziaLink(awg2Text()), 'amneziawg'],
          ['an AWG3 link of an Amnezia client', amneziaLink(awg3Text()), 'amneziawgv3'],
        ];
        for (const [what, text, type] of cases) {
          await page.fill('#uplink-config', text);
          await waitFor(async () => (await page.inputValue('#uplink-type')) === type, { what: `${what} selecting ${type}` });
          assert.ok(await visible(page, '#uplink-type-detected'), `${what}: the page says why the type changed`);
        }

        // Chosen on purpose against what the text says: the check explains.
        await page.fill('#uplink-config', awg2Text({ endpoint: `${UP1}:51830` }));
        await waitFor(async () => (await page.inputValue('#uplink-type')) === 'amneziawg', { what: 'AWG2 selected' });
        await page.selectOption('#uplink-type', 'amneziawgv3');
        assert.equal(await visible(page, '#uplink-type-detected'), false);
        await page.locator('#uplink-config').press('End');
        await page.locator('#uplink-config').pressSequentially('\n');
        await page.waitForTimeout(200);
        assert.equal(await page.inputValue('#uplink-type'), 'amneziawgv3', 'an edit keeps the type chosen by hand');
        await page.click('#uplink-check');
        await idle(page);
        await messageAt(page, 'uplink-config', t('uplink_is_amneziawg'));
        assert.notEqual(await fieldMessage(page, 'uplink-config'), errorText(t, 'VPN_CONFIG_INVALID'));
        await assertNoCodes(page);
        await page.selectOption('#uplink-type', 'amneziawg');
        assert.equal(await fieldMessage(page, 'uplink-config'), '', 'choosing the type again takes it away');
        await page.click('#uplink-cancel');
      }));
  }
});
