// Servers and their clients through the console: a server made from the
// form's suggestions and enabled on an uplink, a client issued and exported
// (text, link, QR code, download) whose packets leave through that uplink,
// the daemon's refusals in the locale's words, and revocation.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { configValue, providerPath, unitName, WAN_ADDRESS } from './configs.mjs';
import { flow, openPage, REPO, setUpWorld } from './harness.mjs';
import {
  acceptDialogs, api, button, clientRow, closeExport, createServer, decodeLink, download, errorText, exportDialog,
  idle, issueClient, messageAt, notice, openClients, qrImagePng, readyUplink, refresh, scanQr, serverCard, signIn,
  texts, textOf, visible,
} from './ui.mjs';

const run = promisify(execFile);
const SIMROUTER = path.join(REPO, 'tools/simrouter/simrouter');
const en = texts('en');
const world = setUpWorld();
let session;
const current = () => session;
let issued; // the configuration handed out for alice

// Packets that an issued client sends through the server's tunnel, counted
// where they arrive; the answer does not matter.
async function clientPacketsAt(server, source, destination, host) {
  const box = world.router.box;
  await run(SIMROUTER, ['traffic', box, '--reset', host]);
  await run(SIMROUTER, ['exec', box, '--client', server, '--', 'ping', '-n', '-q', '-c', '3', '-i', '0.2', '-W', '1',
    '-I', source, destination]).catch(() => {});
  const { stdout } = await run(SIMROUTER, ['traffic', box, host]);
  return JSON.parse(stdout)[host].filter((r) => r.dst === destination).reduce((n, r) => n + r.packets, 0);
}

describe('servers and clients', { timeout: 120000 }, () => {
  before(async () => {
    session = await openPage(world.browser, world.router.url);
    await signIn(session.page, world.router.password);
    await readyUplink(session);
    await refresh(session.page);
  });

  test('a server made from the suggested port and network is enabled on an uplink and shows its configuration',
    flow(current, 'server', async () => {
      const { page } = session;
      const { router } = world;
      const made = await createServer(page, en, { name: 'office', egress: 'wa3', endpointHost: WAN_ADDRESS });
      // The first free port of the AWG3 range and the first free 10.N network.
      assert.deepEqual(made, { port: 51822, address: '10.77.0.1/24', network: '10.77.0.0/24',
        endpoint: `${WAN_ADDRESS}:51822` });
      await notice(page, en('created'));
      const card = serverCard(page, 'office');
      // Made disabled: a normal state, shown without the alarm colour.
      assert.equal((await card.locator('.state').textContent()).trim(), en('disabled'));
      assert.ok(await card.locator('.state.off').isVisible());
      assert.equal(await card.locator('.why').count(), 0, 'a disabled server can be deleted');
      assert.equal((await card.locator('.uplink').textContent()).trim(), 'wa3');
      assert.equal((await card.locator('.clients-count').textContent()).trim(), '0');

      await button(card, 'toggle').click();
      await idle(page);
      await textOf(card.locator('.state'), en('active'), 'the server active');
      assert.ok(await card.locator('.state.ok').isVisible());
      assert.ok(await button(card, 'delete').isDisabled(), 'a running server cannot be deleted');
      assert.equal((await card.locator('.why').textContent()).trim(), errorText(en, 'VPN_SERVER_ACTIVE'),
        'the disabled Delete says why');
      assert.equal(await button(card, 'delete').getAttribute('title'), errorText(en, 'VPN_SERVER_ACTIVE'));
      assert.equal(await router.unitActive(unitName('amneziawgv3', 'office')), 'active');
      const listening = (await router.exec('ss', '-H', '-lun')).stdout;
      assert.match(listening, /:51822\s/);

      await button(card, 'configuration').click();
      await idle(page);
      await page.locator('#server-config-panel').waitFor();
      assert.ok((await page.textContent('#server-config-title')).includes(en('server_configuration')));
      const shown = await page.inputValue('#server-config');
      assert.equal(configValue(shown, 'ListenPort'), '51822');
      assert.equal(configValue(shown, 'Address'), '10.77.0.1/24');
      assert.equal(configValue(shown, 'PrivateKey'),
        configValue(router.read(providerPath('amneziawgv3', 'office')), 'PrivateKey'));
      await page.click('#server-config-close');
      assert.equal(await visible(page, '#server-config-panel'), false);
    }));

  test('an issued client is exported as text, link, QR code and download, and its packets leave through the uplink',
    flow(current, 'client-export', async () => {
      const { page } = session;
      await openClients(page, 'office');
      assert.equal((await page.textContent('#client-list')).trim(), en('no_clients'));
      await issueClient(page, 'alice');
      await exportDialog(page);
      const title = await page.textContent('#export-title');
      for (const part of [en('client_configuration'), 'office', 'alice']) assert.ok(title.includes(part), title);

      const config = await page.inputValue('#export-config');
      issued = config;
      assert.equal(configValue(config, 'Endpoint'), `${WAN_ADDRESS}:51822`);
      const document = decodeLink(await page.inputValue('#export-link'));
      assert.equal(JSON.parse(document.containers[0].awg.last_config).config, config);
      assert.ok(await visible(page, '#export-qr'));
      assert.equal(await scanQr(await qrImagePng(page)), config, 'the QR code holds the configuration');
      assert.deepEqual(await download(page), { name: 'office-alice.conf', content: config });
      await closeExport(page);

      const address = configValue(config, 'Address').split('/')[0];
      assert.equal((await clientRow(page, 'alice').locator('.address').textContent()).trim().split('/')[0], address);
      assert.equal((await serverCard(page, 'office').locator('.clients-count').textContent()).trim(), '1');
      assert.ok(world.router.read(providerPath('amneziawgv3', 'office')).includes('# alice\n'),
        'the server knows the peer');
      const far = '192.0.2.77';
      assert.ok(await clientPacketsAt('office', address, far, 'up2') >= 3, "the client's packets reach the uplink's far end");
    }));

  test('the daemon refusing a change shows its text; a bad name is refused before sending',
    flow(current, 'refusals', async () => {
      const { page } = session;
      const sent = [];
      const watch = (r) => { if (new URL(r.url()).pathname === '/api/clients/create') sent.push(r.url()); };
      page.on('request', watch);
      await issueClient(page, 'alice');
      await messageAt(page, 'client-name', errorText(en, 'VPN_SERVER_CLIENT_EXISTS'));
      assert.equal(errorText(en, 'VPN_SERVER_CLIENT_EXISTS'), 'This client name is already used.');
      assert.equal(await page.inputValue('#client-name'), 'alice', 'the refused name stays to be mended');
      assert.equal(await visible(page, '#export-dialog'), false, 'no export opens for a refused client');
      assert.equal(sent.length, 1);

      await issueClient(page, 'two words');
      await messageAt(page, 'client-name', en('name_invalid'));
      assert.equal(sent.length, 1, 'an invalid name is not sent');
      await page.fill('#client-name', '');
      page.off('request', watch);
    }));

  test("a client's name opens its export at the first click after the clients panel opens",
    flow(current, 'client-name-click', async () => {
      const { page } = session;
      await page.click('#clients-close');
      await openClients(page, 'office');
      await button(clientRow(page, 'alice'), 'export').click();
      await idle(page);
      await exportDialog(page);
      assert.equal(await page.inputValue('#export-config'), issued, 'the same profile is handed out again');
      await closeExport(page);
    }));

  test("an existing client's configuration opens again, and revoking removes the client",
    flow(current, 'revoke', async () => {
      const { page } = session;
      const row = clientRow(page, 'alice');
      await button(row, 'configuration').click();
      await idle(page);
      await exportDialog(page);
      assert.equal(await page.inputValue('#export-config'), issued);
      await closeExport(page);

      const dialogs = acceptDialogs(page);
      // When the row leaves the list and when the card's count drops, as
      // the administrator would see them.
      await page.evaluate(() => {
        const seen = (window.__revokeSeen = {});
        const list = document.getElementById('client-list');
        new MutationObserver(() => {
          if (!seen.row && !list.querySelector('li[data-name="alice"]')) seen.row = performance.now();
        }).observe(list, { childList: true, subtree: true });
        new MutationObserver(() => {
          const count = document.querySelector('#server-list article[data-name="office"] .clients-count');
          if (!seen.count && count && count.textContent.trim() === '0') seen.count = performance.now();
        }).observe(document.getElementById('server-list'), { childList: true, subtree: true, characterData: true });
      });
      // A router whose status takes its time: the count must not wait for it.
      await page.route('**/api/status', async (route) => {
        await new Promise((r) => setTimeout(r, 1500));
        await route.continue();
      });
      await button(row, 'revoke').click();
      await idle(page);
      await page.unroute('**/api/status');
      await row.waitFor({ state: 'detached' });
      assert.deepEqual(dialogs, [{ type: 'confirm', message: en('confirm_revoke') }]);
      const seen = await page.evaluate(() => window.__revokeSeen);
      assert.ok(seen.row && seen.count, JSON.stringify(seen));
      assert.ok(Math.abs(seen.count - seen.row) <= 300, `the count followed the list after ${seen.count - seen.row} ms`);
      await notice(page, en('created'));
      assert.equal((await page.textContent('#client-list')).trim(), en('no_clients'));
      assert.equal((await serverCard(page, 'office').locator('.clients-count').textContent()).trim(), '0');
      assert.ok(!world.router.read(providerPath('amneziawgv3', 'office')).includes('# alice\n'),
        'the server no longer knows the peer');
    }));

  test('a server is disabled and deleted after confirmation', flow(current, 'delete-server', async () => {
    const { page } = session;
    const card = serverCard(page, 'office');
    await button(card, 'toggle').click();
    await idle(page);
    await textOf(card.locator('.state'), en('disabled'), 'the server disabled');
    assert.equal(await world.router.unitActive(unitName('amneziawgv3', 'office')), 'inactive');
    const dialogs = acceptDialogs(page);
    await button(card, 'delete').click();
    await idle(page);
    await card.waitFor({ state: 'detached' });
    assert.deepEqual(dialogs, [{ type: 'confirm', message: en('confirm_delete') }]);
    assert.equal((await page.textContent('#server-list')).trim(), en('no_servers'));
    assert.equal(world.router.read(providerPath('amneziawgv3', 'office')), null);
  }));

  test('a server with two DNS servers is edited and saved with both', flow(current, 'two-dns', async () => {
    const { page } = session;
    const server = {
      name: 'branch', transport: 'amneziawgv3', access_mode: 'client', push_routes: [], listen_address: '0.0.0.0',
      listen_port: 51930, wan_interfaces: [], server_address: '10.93.0.1/24', client_network: '10.93.0.0/24',
      dns: ['1.1.1.1', '9.9.9.9'], published_endpoint: `${WAN_ADDRESS}:51930`, access_destinations: [],
      internet_access: false, client_isolation: false, egress_interface: '@system',
    };
    assert.equal((await api(session, '/api/servers/create', server)).status, 200);
    await refresh(page);
    await button(serverCard(page, 'branch'), 'edit').click();
    await page.locator('#server-form').waitFor();
    assert.equal(await page.inputValue('#server-dns'), '1.1.1.1, 9.9.9.9');
    await page.click('#server-check');
    await idle(page);
    await textOf(page.locator('#server-check-result'), en('configuration_valid_update'), 'the check result');
    await page.click('#server-save');
    await idle(page);
    await notice(page, en('created'));
    const status = await (await page.request.get(`${session.url}/api/status`)).json();
    assert.deepEqual(status.servers.find((x) => x.name === 'branch').dns, ['1.1.1.1', '9.9.9.9']);
  }));
});
