// Pictures of every screen in both languages at a desktop and a phone size,
// each checked for what a reader would notice: a page wider than the screen,
// a locale key instead of a text, English left in the Russian page, a tab out
// of sight or alone on a row, a server card's buttons spread over three rows.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { flow, openPage, OUT, setUpWorld } from './harness.mjs';
import {
  api, button, clientRow, exportDialog, idle, openClients, openServerForm, openTab, readyUplink, serverCard, signIn,
  texts,
} from './ui.mjs';
import { WAN_ADDRESS } from './configs.mjs';

const SHOTS = path.join(OUT, 'screenshots');
const VIEWPORTS = [{ width: 1280, height: 800 }, { width: 375, height: 740 }];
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
// Latin words a Russian page may show: names of products, protocols and
// formats, and the names this test gave the router's objects. Any other
// Latin word in a Russian page is English left over, wherever it comes from.
const LATIN_ALLOWED = new Set(['Velmor', 'AWG', 'Gateway', 'AmneziaWG', 'V2', 'V3', 'IPv4', 'IPv6', 'DNS', 'UDP',
  'TCP', 'CIDR', 'QR', 'VPN', 'IP', 'WAN', 'LAN', 'vpn', 'Interface', 'Peer', 'plinth', 'velmor', 'wa3', 'office', 'alice',
  'wan0', 'lan0', 'lo', 'A', 'AAAA', 'English', 'example', 'net', 'blocked', 'test']);

async function inspect(page) {
  return page.evaluate(({ keys, english, allowed }) => {
    const found = { overflow: [], keys: [], english: [], latin: [] };
    const allowedSet = new Set(allowed);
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
      // Words of two or more Latin letters outside addresses, keys and values.
      for (const word of text.replace(/\S*[\d:/=@]\S*/g, ' ').match(/[A-Za-z]{2,}/g) || []) {
        if (!allowedSet.has(word)) found.latin.push(`${word} (in "${text.slice(0, 60)}")`);
      }
    }
    // Placeholders and the texts of controls read as words too.
    for (const field of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
      if (!field.checkVisibility({ checkVisibilityCSS: true })) continue;
      for (const word of field.placeholder.replace(/\S*[\d:/=@]\S*/g, ' ').match(/[A-Za-z]{2,}/g) || []) {
        if (!allowedSet.has(word)) found.latin.push(`${word} (placeholder of #${field.id})`);
      }
    }
    return found;
  }, { keys: KEYS, english: ENGLISH_ONLY, allowed: [...LATIN_ALLOWED] });
}

// Where the tabs sit: each one inside the screen's width and on its first
// screenful, and no row holding a single tab.
async function tabLayout(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const boxes = [...document.querySelectorAll('[role=tab]')].map((tab) => ({ id: tab.id, box: tab.getBoundingClientRect() }));
    const problems = [];
    for (const { id, box } of boxes) {
      if (box.left < 0 || box.right > width + 0.5 || box.bottom > window.innerHeight) problems.push(`${id} out of sight`);
    }
    const rows = new Map();
    for (const { id, box } of boxes) {
      const row = [...rows.keys()].find((top) => Math.abs(top - box.top) < 4) ?? box.top;
      rows.set(row, [...(rows.get(row) || []), id]);
    }
    for (const ids of rows.values()) if (boxes.length > 1 && ids.length === 1) problems.push(`${ids[0]} alone on a row`);
    return problems;
  });
}

// How many rows the buttons of each server card take.
async function serverButtonRows(page) {
  return page.locator('#server-list article[data-name]').evaluateAll((cards) => cards.map((card) => {
    const tops = [...card.querySelectorAll('.actions button')].map((b) => Math.round(b.getBoundingClientRect().top));
    return new Set(tops).size;
  }));
}

async function shoot(page, t, viewport, screen) {
  await idle(page);
  const file = path.join(SHOTS, `${screen}-${t.id}-${viewport.width}x${viewport.height}.png`);
  await page.screenshot({ path: file, fullPage: true });
  const found = await inspect(page);
  assert.deepEqual(found.overflow, [], `${screen} is wider than the screen`);
  assert.deepEqual(found.keys, [], `${screen} shows locale keys`);
  if (t.id === 'ru') {
    assert.deepEqual(found.english, [], `${screen} shows English texts in Russian`);
    assert.deepEqual(found.latin, [], `${screen} shows English words in Russian`);
  }
  if (await page.locator('#app').isVisible()) assert.deepEqual(await tabLayout(page), [], `${screen}: the tabs`);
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
        await page.click('#uplink-new');
        shots.push(await shoot(page, t, viewport, 'uplink-form'));
        await page.click('#uplink-cancel');

        await openTab(page, 'servers');
        await serverCard(page, 'office').waitFor();
        shots.push(await shoot(page, t, viewport, 'servers'));
        const rows = await serverButtonRows(page);
        assert.ok(rows.length === 1 && rows[0] <= 2, `the server card's buttons take ${rows} rows`);
        await openServerForm(page);
        await page.selectOption('#server-type', 'corporate');
        shots.push(await shoot(page, t, viewport, 'server-form'));
        await page.click('#server-cancel');

        await openClients(page, 'office');
        await clientRow(page, 'alice').waitFor();
        shots.push(await shoot(page, t, viewport, 'clients'));

        await button(clientRow(page, 'alice'), 'export').click();
        await idle(page);
        await exportDialog(page);
        shots.push(await shoot(page, t, viewport, 'export'));
        await page.click('#export-close');

        await openTab(page, 'access');
        await idle(page);
        await page.locator('#acl-scope option').first().waitFor({ state: 'attached' });
        shots.push(await shoot(page, t, viewport, 'access'));

        await openTab(page, 'account');
        shots.push(await shoot(page, t, viewport, 'account'));
        await session.context.close();
        for (const file of shots) assert.ok(fs.statSync(file).size > 1000, file);
      }));
    }
  }
});
