// Uplinks through the console: pasted as text or as a share link, enabled
// until the router's tunnel is up, adopted from an unmanaged tunnel and
// edited, and system uplinks guarded while a server goes out through them.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import {
  amneziaLink, awg2Text, awg3Text, configValue, HEADER_KEY, PRIVATE, providerPath, unitName, UP1, UP2, WAN_ADDRESS,
} from './configs.mjs';
import { flow, openPage, setUpWorld, waitFor } from './harness.mjs';
import {
  acceptDialogs, api, button, checkUplink, errorText, idle, messageAt, notice, openServerForm, refresh, saveUplink, signIn,
  systemCard, texts, textOf, uplinkCard, visible,
} from './ui.mjs';

const en = texts('en');
const world = setUpWorld();
let session;
const current = () => session;

// The health badge: its word and how it shows ("ok", "bad" or "off").
async function health(card) {
  const badge = card.locator('.state');
  return { text: (await badge.textContent()).trim(),
    look: await badge.evaluate((e) => ['ok', 'bad', 'off'].find((c) => e.classList.contains(c))) };
}

const CASES = [
  { how: 'an AWG3 configuration pasted as text', name: 'wa3', transport: 'amneziawgv3',
    config: () => awg3Text({ endpoint: `${UP2}:51820` }), endpoint: `${UP2}:51820`, address: '10.9.0.2/32' },
  { how: 'an AWG2 vpn:// link', name: 'wl2', transport: 'amneziawg',
    config: () => amneziaLink(awg2Text({ endpoint: `${UP1}:51820` })), endpoint: `${UP1}:51820`,
    address: '10.8.0.2/32' },
];

describe('uplinks', { timeout: 120000 }, () => {
  before(async () => {
    session = await openPage(world.browser, world.router.url);
    await signIn(session.page, world.router.password);
  });

  for (const c of CASES) {
    test(`${c.how} is checked, saved, enabled and shown ready with its endpoint`, flow(current, c.name, async () => {
      const { page } = session;
      const { router } = world;
      const result = await checkUplink(page, { name: c.name, type: c.transport, config: c.config() });
      assert.ok(result.startsWith(en('configuration_valid_uplink')), result);
      assert.ok(result.endsWith(c.endpoint), `the check shows the endpoint: ${result}`);
      await saveUplink(page);
      await notice(page, en('created'));

      const card = uplinkCard(page, c.name);
      assert.equal(await card.getAttribute('data-transport'), c.transport);
      assert.deepEqual(await health(card), { text: en('disabled'), look: 'off' }, 'disabled is no fault');
      assert.equal(await card.locator('.why').count(), 0);
      assert.equal((await card.locator('.endpoint').textContent()).trim(), c.endpoint);
      assert.equal(await router.unitActive(unitName(c.transport, c.name)), 'inactive');
      const stored = router.read(providerPath(c.transport, c.name));
      assert.equal(configValue(stored, 'Endpoint'), c.endpoint, 'the router keeps the checked configuration');

      await button(card, 'toggle').click();
      await idle(page);
      await textOf(card.locator('.state'), en('ready'), 'the uplink ready');
      assert.deepEqual(await health(card), { text: en('ready'), look: 'ok' });
      assert.equal((await card.locator('.endpoint').textContent()).trim(), c.endpoint);
      assert.equal((await card.locator('.addresses').textContent()).trim(), c.address);
      assert.equal((await button(card, 'toggle').textContent()).trim(), en('disable'));
      assert.ok(await button(card, 'delete').isDisabled(), 'a running uplink cannot be deleted');
      assert.equal((await card.locator('.why').textContent()).trim(), errorText(en, 'VPN_TUNNEL_ACTIVE'),
        'the disabled Delete says why');
      assert.equal(await router.unitActive(unitName(c.transport, c.name)), 'active');
      const link = await router.link(c.name);
      assert.ok(link?.flags.includes('UP'), `the tunnel interface is up: ${JSON.stringify(link)}`);

      // Stopped behind the daemon's back while it should run: a fault, in
      // the servers' word for it, until it runs again.
      await router.exec('systemctl', 'stop', unitName(c.transport, c.name));
      await refresh(page);
      assert.deepEqual(await health(card), { text: en('inactive'), look: 'bad' });
      await router.exec('systemctl', 'start', unitName(c.transport, c.name));
      await refresh(page);
      await textOf(card.locator('.state'), en('ready'), 'the uplink ready again');
    }));
  }

  test('a running uplink is disabled, then deleted after confirmation', flow(current, 'delete-uplink', async () => {
    const { page } = session;
    // A second account at wl2's provider host: both uplinks go out through
    // one endpoint route, which must outlive this one.
    const name = 'gone2';
    const input = { name, transport: 'amneziawg', method: 'text', route_all_traffic: false,
      config_text: awg2Text({ endpoint: `${UP1}:51821`, address: '10.8.9.2/32', allowed: '0.0.0.0/0, 10.21.0.0/16' }) };
    assert.equal((await api(session, '/api/uplinks/create', input)).status, 200);
    assert.equal((await api(session, '/api/uplinks/toggle', { name, transport: 'amneziawg', enabled: true })).status, 200);
    await refresh(page);
    const card = uplinkCard(page, name);
    assert.ok(await button(card, 'delete').isDisabled());
    await button(card, 'toggle').click();
    await idle(page);
    await textOf(card.locator('.state'), en('disabled'), 'the uplink disabled');
    assert.equal(await world.router.unitActive(unitName('amneziawg', name)), 'inactive');
    const dialogs = acceptDialogs(page);
    await button(card, 'delete').click();
    await idle(page);
    await card.waitFor({ state: 'detached' });
    assert.deepEqual(dialogs, [{ type: 'confirm', message: en('confirm_delete_uplink') }]);
    assert.equal(world.router.read(providerPath('amneziawg', name)), null, 'the configuration left the router');
    assert.equal(await world.router.link(name), null, 'the tunnel interface is gone');
    const endpointRoute = await world.router.exec('ip', '-j', 'route', 'show', 'exact', `${UP1}/32`);
    assert.equal(JSON.parse(endpointRoute.stdout).length, 1, 'wl2 keeps its way to the shared endpoint host');
  }));

  test('an unmanaged tunnel is adopted through "Manage and edit" and edited', flow(current, 'adopt', async () => {
    const { page } = session;
    const { router } = world;
    const name = 'adp3';
    const text = awg3Text({ endpoint: `${UP1}:51820`, address: '10.9.1.2/32', allowed: '0.0.0.0/0, 10.31.0.0/16' });
    await router.write(providerPath('amneziawgv3', name), text);
    await router.exec('systemctl', 'start', unitName('amneziawgv3', name));
    await refresh(page);

    const card = uplinkCard(page, name);
    await card.waitFor();
    assert.ok((await card.textContent()).includes(en('unmanaged')));
    assert.deepEqual(await card.locator('button').evaluateAll((bs) => bs.map((b) => b.dataset.action)), ['adopt'],
      'an unmanaged tunnel offers adoption only');
    assert.equal((await button(card, 'adopt').textContent()).trim(), en('adopt_and_edit'));

    const dialogs = acceptDialogs(page);
    // Every answer the page gets while the editor opens: none holds a key.
    const bodies = [];
    const keep = (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) bodies.push(r.text().catch(() => '')); };
    page.on('response', keep);
    await button(card, 'adopt').click();
    await idle(page);
    await page.locator('#uplink-form').waitFor();
    page.off('response', keep);
    assert.deepEqual(dialogs, [{ type: 'confirm', message: en('confirm_adopt_uplink') }]);
    const config = await page.inputValue('#uplink-config');
    assert.equal(configValue(config, 'Endpoint'), `${UP1}:51820`, 'the editor opens with the configuration');
    assert.equal(configValue(config, 'PrivateKey'), '********', 'the private key stays hidden');
    assert.equal(configValue(config, 'HeaderProtectionKey'), '********');
    assert.equal(configValue(config, 'Table'), null, 'a line nobody typed is not shown');
    assert.equal(configValue(config, 'Jc'), '3');
    const seen = await Promise.all(bodies);
    assert.ok(seen.some((b) => b.includes('masked_config')), 'the details came');
    for (const secret of [PRIVATE, HEADER_KEY]) {
      assert.ok(!seen.some((b) => b.includes(secret)), 'no answer to the page holds a key in clear');
    }
    assert.equal(await page.inputValue('#uplink-name'), name);
    assert.ok(await page.locator('#uplink-name').evaluate((e) => e.readOnly || e.disabled), 'the name is locked');
    assert.ok(await page.isDisabled('#uplink-type'), 'the type is locked');
    assert.equal((await page.textContent('#uplink-save')).trim(), en('save_changes'));
    assert.ok((await page.textContent('#uplink-form-title')).includes(name));
    assert.ok((await card.textContent()).includes(en('managed')), 'the card now shows a managed uplink');

    // The type of an uplink being edited stays: a text of the other
    // generation is explained as such.
    await page.fill('#uplink-config', awg2Text({ endpoint: `${UP1}:51820` }));
    await page.click('#uplink-check');
    await idle(page);
    await messageAt(page, 'uplink-config', en('uplink_keeps_amneziawgv3'));
    assert.equal(await page.inputValue('#uplink-type'), 'amneziawgv3');

    await page.fill('#uplink-config', config.replace(/^Jc = 3$/m, 'Jc = 5'));
    const result = await checkUplink(page, {});
    assert.ok(result.endsWith(`${UP1}:51820`), result);
    await saveUplink(page);
    await notice(page, en('created'));
    await waitFor(() => configValue(router.read(providerPath('amneziawgv3', name)) ?? '', 'Jc') === '5',
      { what: 'the edited configuration on the router' });
    const stored = router.read(providerPath('amneziawgv3', name));
    assert.equal(configValue(stored, 'PrivateKey'), PRIVATE, 'saving the masked text keeps the keys');
    assert.equal(configValue(stored, 'HeaderProtectionKey'), HEADER_KEY);
    assert.equal(await router.unitActive(unitName('amneziawgv3', name)), 'active', 'the running tunnel stays up');
    assert.deepEqual(await card.locator('button').evaluateAll((bs) => bs.map((b) => b.dataset.action)),
      ['edit', 'toggle', 'delete']);
  }));

  test('a system uplink takes only a name; its delete is disabled while a server goes out through it',
    flow(current, 'system-uplink', async () => {
      const { page } = session;
      const { router } = world;
      await page.click('#uplink-new');
      // Copying an empty configuration copies nothing and says so.
      await page.click('#uplink-config-copy');
      await notice(page, en('copy_empty'));
      await page.selectOption('#uplink-type', 'system');
      assert.equal(await visible(page, '#uplink-config-block'), false, 'a system uplink has no configuration');
      assert.equal(await visible(page, '#uplink-check'), false);
      await page.fill('#uplink-name', 'wan2');
      await saveUplink(page);
      await notice(page, en('created'));
      const card = systemCard(page, 'wan2');
      assert.ok((await card.textContent()).includes(en('system_uplink_saved_hint')));
      assert.ok(await button(card, 'delete').isEnabled());
      assert.ok(JSON.parse(router.read('/var/lib/velmor-awg-gateway/gateway.json')).system_uplinks.wan2 !== undefined);

      // The server form offers it, beside the router's own routes and the
      // enabled tunnels (the adopted one runs but does not start at boot).
      await openServerForm(page);
      const offered = await page.locator('#server-egress option').evaluateAll((os) => os.map((o) => o.value));
      assert.deepEqual(offered, ['@system', '@system:wan2', 'wl2', 'wa3']);
      await page.click('#server-cancel');

      const server = {
        name: 'via-wan2', transport: 'amneziawgv3', access_mode: 'client', push_routes: [],
        listen_address: '0.0.0.0', listen_port: 51900, wan_interfaces: [], server_address: '10.90.0.1/24',
        client_network: '10.90.0.0/24', dns: ['1.1.1.1'], published_endpoint: `${WAN_ADDRESS}:51900`,
        access_destinations: [], internet_access: false, client_isolation: false, egress_interface: '@system:wan2',
      };
      assert.equal((await api(session, '/api/servers/create', server)).status, 200);
      await page.click('#tab-uplinks');
      await refresh(page);
      assert.ok(await button(card, 'delete').isDisabled(), 'a system uplink in use cannot be deleted');
      assert.equal((await card.locator('.why').textContent()).trim(), errorText(en, 'AWG_SYSTEM_UPLINK_IN_USE'));

      assert.equal((await api(session, '/api/servers/delete', { name: 'via-wan2', confirm: true })).status, 200);
      await refresh(page);
      assert.ok(await button(card, 'delete').isEnabled());
      const dialogs = acceptDialogs(page);
      await button(card, 'delete').click();
      await idle(page);
      await card.waitFor({ state: 'detached' });
      assert.deepEqual(dialogs, [{ type: 'confirm', message: en('confirm_delete_uplink') }]);
      const state = JSON.parse(router.read('/var/lib/velmor-awg-gateway/gateway.json'));
      assert.equal(state.system_uplinks?.wan2, undefined, 'the daemon forgot the system uplink');
    }));
});
