// Pictures of the main screens in both languages at a desktop and a phone
// size, each checked for what a reader would notice: a page wider than the
// screen, a locale key instead of a text, English left in the Russian page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { flow, openPage, OUT, setUpWorld } from './harness.mjs';
import {
  api, button, clientRow, exportDialog, idle, openClients, openTab, readyUplink, signIn, texts,
} from './ui.mjs';
import { WAN_ADDRESS } from './configs.mjs';

const SHOTS = path.join(OUT, 'screenshots');
const VIEWPORTS = [{ width: 1280, height: 800 }, { width: 360, height: 740 }];
const en = texts('en');
const ru = texts('ru');
const world = setUpWorld();
let session;
const current = () => session;

// Texts that a Russian page must not show: English ones the Russian file
// words differently (a product name reads the same in both and is allowed).
const ENGLISH_ONLY = Object.keys(en.table).filter((k) => en.table[k] !== ru.table[k]).map((k) => en.table[k]);
// Key names that a missing text would show; a key that is its own text in a
// locale would be no fault.
const KEYS = Object.keys(en.table).filter((k) => en.table[k] !== k && ru.table[k] !== k);

async function inspect(page) {
  return page.evaluate(({ keys, english }) => {
    const found = { overflow: [], keys: [], english: [] };
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) found.overflow.push(`page ${root.scrollWidth} > ${root.clientWidth}`);
    const dialog = document.querySelector('dialog[open]');
    if (dialog) {
      const box = dialog.getBoundingClientRect();
      if (dialog.scrollWidth > dialog.clientWidth || box.right > root.clientWidth) {
        found.overflow.push(`dialog ${dialog.scrollWidth} > ${dialog.clientWidth}, right edge ${box.right}`);
      }
    }
    const keySet = new Set(keys);
    const englishSet = new Set(english);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.nodeValue.trim();
      if (!text) continue;
      // An option's box is its select's.
      const host = node.parentElement.closest('select') || node.parentElement;
      if (!host.checkVisibility({ checkVisibilityCSS: true })) continue;
      if (keySet.has(text)) found.keys.push(text);
      if (englishSet.has(text)) found.english.push(text);
    }
    return found;
  }, { keys: KEYS, english: ENGLISH_ONLY });
}

async function shoot(page, t, viewport, screen) {
  await idle(page);
  const file = path.join(SHOTS, `${screen}-${t.id}-${viewport.width}x${viewport.height}.png`);
  await page.screenshot({ path: file, fullPage: true });
  const found = await inspect(page);
  assert.deepEqual(found.overflow, [], `${screen} is wider than the screen`);
  assert.deepEqual(found.keys, [], `${screen} shows locale keys`);
  if (t.id === 'ru') assert.deepEqual(found.english, [], `${screen} shows English texts in Russian`);
  return file;
}

describe('screens', { timeout: 180000 }, () => {
  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    // What the screens show: a ready uplink, a running server, one client.
    const setup = await openPage(world.browser, world.router.url);
    await signIn(setup.page, world.router.password);
    await readyUplink(setup);
    const server = {
      name: 'office', transport: 'amneziawgv3', access_mode: 'client', push_routes: [], listen_address: '0.0.0.0',
      listen_port: 51822, wan_interfaces: [], server_address: '10.77.0.1/24', client_network: '10.77.0.0/24',
      dns: ['1.1.1.1'], published_endpoint: `${WAN_ADDRESS}:51822`, access_destinations: [], internet_access: false,
      client_isolation: false, egress_interface: 'wa3',
    };
    assert.equal((await api(setup, '/api/servers/create', server)).status, 200);
    assert.equal((await api(setup, '/api/servers/toggle', { name: 'office', enabled: true })).status, 200);
    const client = { server_name: 'office', transport: 'amneziawgv3', client_name: 'alice' };
    assert.equal((await api(setup, '/api/clients/create', client)).status, 200);
    await setup.context.close();
  });

  for (const t of [en, ru]) {
    for (const viewport of VIEWPORTS) {
      const size = `${viewport.width}x${viewport.height}`;
      test(`the main screens in ${t.id} at ${size}`, flow(current, `screens-${t.id}-${size}`, async () => {
        session = await openPage(world.browser, world.router.url, { viewport, locale: t.id });
        const { page } = session;
        const shots = [];
        await page.locator('#login-card').waitFor();
        shots.push(await shoot(page, t, viewport, 'login'));

        await signIn(page, world.router.password);
        await page.locator('#tunnel-uplinks article[data-name="wa3"]').waitFor();
        shots.push(await shoot(page, t, viewport, 'uplinks'));

        await openClients(page, 'office');
        await clientRow(page, 'alice').waitFor();
        shots.push(await shoot(page, t, viewport, 'servers'));

        await button(clientRow(page, 'alice'), 'export').click();
        await idle(page);
        await exportDialog(page);
        shots.push(await shoot(page, t, viewport, 'export'));
        await page.click('#export-close');

        await openTab(page, 'account');
        shots.push(await shoot(page, t, viewport, 'account'));
        await session.context.close();
        for (const file of shots) assert.ok(fs.statSync(file).size > 1000, file);
      }));
    }
  }
});
