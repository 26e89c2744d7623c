// The Access lists tab against the real daemon: entries checked in the
// browser with their line numbers before anything is sent, a global list
// saved with its names resolved by the sandbox's DNS host and loaded into
// the gateway's nftables table, a server's own list on top of it, the
// question before unsaved changes are dropped, the daemon's refusals in the
// page's words, and the page in Russian at a desktop and a phone size.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { WAN_ADDRESS } from './configs.mjs';
import { flow, openPage, OUT, setUpWorld } from './harness.mjs';
import {
  button, createServer, idle, notice, openTab, overflow, readyUplink, refresh, serverCard, signIn, texts, textOf,
  untranslated, visible,
} from './ui.mjs';

const en = texts('en');
const ru = texts('ru');
const world = setUpWorld();
let session;
const current = () => session;

// What the sandbox's DNS host knows: blocked and other have addresses, the
// unknown name gets NXDOMAIN.
const BLOCKED = 'blocked.example.test';
const OTHER = 'other.example.test';
const UNKNOWN = 'unknown.example.test';
const STATE = '/var/lib/velmor-awg-gateway/access-lists.json';
const SHOTS = path.join(OUT, 'screenshots');

async function errorLine(page) {
  return (await visible(page, '#acl-error')) ? (await page.textContent('#acl-error')).trim() : '';
}

// A long text goes in as a paste would: typing thousands of lines through
// the browser's input path takes longer than the flow may wait.
async function setText(page, selector, text) {
  if (text.length < 2000) {
    await page.fill(selector, text);
    return;
  }
  await page.locator(selector).evaluate((field, value) => {
    field.value = value;
    field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste' }));
  }, text);
}

async function fillLists(page, { domains = '', cidrs = '' }) {
  await setText(page, '#acl-domains', domains);
  await setText(page, '#acl-cidrs', cidrs);
}

async function scopes(page) {
  return page.locator('#acl-scope option').evaluateAll((os) => os.map((o) => [o.value, o.text]));
}

function row(page, name) {
  return page.locator(`#acl-resolved li[data-name="${name}"]`);
}

async function rowNames(page) {
  return page.locator('#acl-resolved li[data-name]').evaluateAll((rows) => rows.map((r) => r.dataset.name));
}

async function rowText(page, name, selector) {
  const part = row(page, name).locator(selector);
  return (await part.count()) ? (await part.textContent()).trim() : null;
}

async function save(page) {
  await page.click('#acl-save');
  await idle(page);
}

// Answers the next confirm; resolves to what it asked.
function answerConfirm(page, accept) {
  return new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      const message = dialog.message();
      await (accept ? dialog.accept() : dialog.dismiss());
      resolve({ type: dialog.type(), message });
    });
  });
}

async function gatewayTable() {
  return (await world.router.exec('nft', 'list', 'table', 'inet', 'velmor_awg_gateway')).stdout;
}

// Whether the server's blocked set holds the address: nftables merges
// neighbouring elements, so the listing alone cannot say.
async function blocked(server, address) {
  const family = address.includes(':') ? 'ip6' : 'ip';
  const table = await gatewayTable();
  const m = new RegExp(`iifname "${server}" ${family} daddr @(acl_\\d+_${family}) `).exec(table);
  if (!m) return false;
  const r = await world.router.exec('nft', 'get', 'element', 'inet', 'velmor_awg_gateway', m[1], `{ ${address} }`,
    { check: false });
  return r.code === 0;
}

function stored() {
  return JSON.parse(world.router.read(STATE));
}

async function storedThroughConsole() {
  const reply = await session.page.request.get(`${session.url}/api/access-lists`);
  assert.equal(reply.status(), 200);
  return reply.json();
}

// The "updated" line as the page must write it for a resolution time.
async function updatedText(page, t, seconds) {
  const when = await page.evaluate(([s, id]) => new Date(s * 1000).toLocaleString(id), [seconds, t.id]);
  return `${t('acl_updated')}: ${when}`;
}

const names = (count, suffix) => Array.from({ length: count }, (_, i) => `n${i}.${suffix}`);
const cidrs = (count) => Array.from({ length: count }, (_, i) => `10.${i >> 8}.${i & 255}.0/24`);

describe('access lists', { timeout: 240000 }, () => {
  before(async () => {
    session = await openPage(world.browser, world.router.url);
    const { page } = session;
    await signIn(page, world.router.password);
    await readyUplink(session);
    await refresh(page);
    await createServer(page, en, { name: 'office', egress: 'wa3', endpointHost: WAN_ADDRESS });
    // Only an enabled server gets its sets and drop rules.
    await button(serverCard(page, 'office'), 'toggle').click();
    await idle(page);
    await textOf(serverCard(page, 'office').locator('.state'), en('active'), 'the server active');
  });

  test('opening the tab loads the lists and offers the global list and every server',
    flow(current, 'acl-open', async () => {
      const { page } = session;
      const loaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/access-lists');
      await openTab(page, 'access');
      assert.equal((await loaded).status(), 200);
      await idle(page);
      assert.deepEqual(await scopes(page), [['', en('acl_global')], ['office', 'office']]);
      assert.equal(await page.inputValue('#acl-scope'), '');
      assert.equal(await visible(page, '#acl-inherited'), false);
      assert.equal(await page.inputValue('#acl-domains'), '');
      assert.equal(await page.inputValue('#acl-cidrs'), '');
      assert.equal((await page.textContent('#acl-resolved')).trim(), en('acl_empty'));
      assert.equal(await errorLine(page), '');
      assert.ok(await page.isEnabled('#acl-save'));
    }));

  test('a refused entry is marked with its line while typing and nothing is sent',
    flow(current, 'acl-validation', async () => {
      const { page } = session;
      const sent = [];
      const watch = (r) => { if (new URL(r.url()).pathname === '/api/access-lists/save') sent.push(r.postData()); };
      page.on('request', watch);
      const domainAt = (n) => `${en('acl_invalid_domain')} ${n}`;
      const cidrAt = (n) => `${en('acl_invalid_cidr')} ${n}`;
      const cases = [
        // "//" starts a comment, leaving "http:" with its colon.
        { domains: `${BLOCKED}\nhttp://x`, want: domainAt(2) },
        { domains: '# addresses are no names\n\n10.0.0.1', want: domainAt(3) },
        { domains: 'a.test\n*.example.test', want: domainAt(2) },
        { cidrs: '10.0.0.0/8\n\n10.0.0.01', want: cidrAt(3) },
        { cidrs: '10.0.0.0/33', want: cidrAt(1) },
        { cidrs: '# mapped\n::ffff:10.0.0.1', want: cidrAt(2) },
        { cidrs: 'fe80::1%eth0', want: cidrAt(1) },
        { cidrs: '::1]?x', want: cidrAt(1) },
        // Every domain line is looked at before the first CIDR line.
        { domains: 'a.test\nb.test\nc..test', cidrs: 'nonsense', want: domainAt(3) },
        { domains: 'Example.COM. # a comment\n// a comment line\n\nпример.рф',
          cidrs: '192.168.1.10/24 // host bits\n2001:db8::/32\n0:0:0:0:ffff:1:2:3', want: '' },
        // 128 KiB counted in UTF-8 bytes, not in characters.
        { domains: `#${'x'.repeat(131071)}`, want: '' },
        { domains: `#${'я'.repeat(65536)}`, want: en('acl_large') },
        { domains: names(2049, 'example.test').join('\n'), want: en('acl_large') },
        // Another letter case is the same name.
        { domains: [...names(2048, 'example.test'), 'N0.EXAMPLE.TEST'].join('\n'), want: '' },
        { domains: names(2048, 'example.test').join('\n'), cidrs: cidrs(2048).join('\n'), want: '' },
        { domains: names(2048, 'example.test').join('\n'), cidrs: cidrs(2049).join('\n'), want: en('acl_large') },
      ];
      for (const c of cases) {
        await fillLists(page, c);
        const what = `${c.domains?.slice(0, 40)} / ${c.cidrs?.slice(0, 40)}`;
        assert.equal(await errorLine(page), c.want, what);
        assert.equal(await page.isEnabled('#acl-save'), c.want === '', what);
      }
      // Each key is checked as it is pressed.
      await fillLists(page, { domains: BLOCKED });
      await page.press('#acl-domains', 'End');
      await page.keyboard.type('\nhttp:');
      assert.equal(await errorLine(page), domainAt(2));
      assert.equal(await page.isEnabled('#acl-save'), false);
      await page.click('#acl-save', { force: true }).catch(() => {});
      await page.press('#acl-domains', 'Control+End');
      await page.keyboard.press('Backspace');
      assert.equal(await page.inputValue('#acl-domains'), `${BLOCKED}\nhttp`);
      assert.equal(await errorLine(page), '');
      await fillLists(page, { domains: 'x.test' });
      assert.equal(await errorLine(page), '');
      assert.ok(await page.isEnabled('#acl-save'), 'a fixed list can be saved');
      page.off('request', watch);
      assert.deepEqual(sent, [], 'nothing was sent while typing');
    }));

  test('a saved global list is resolved, shown with its warnings and loaded into the firewall',
    flow(current, 'acl-global', async () => {
      const { page } = session;
      const domains = `${BLOCKED}\n${UNKNOWN} # not in the zone\n`;
      const cidrText = '198.18.0.0/15';
      await fillLists(page, { domains, cidrs: cidrText });
      await save(page);
      await notice(page, en('acl_saved_warnings'));
      assert.equal(await errorLine(page), '');
      assert.equal(await page.inputValue('#acl-domains'), domains);

      assert.deepEqual(await rowNames(page), [BLOCKED, UNKNOWN]);
      assert.equal(await rowText(page, BLOCKED, '.address'), '192.0.2.10, 2001:db8::10');
      assert.equal(await rowText(page, BLOCKED, '.warning-text'), null);
      assert.equal(await rowText(page, UNKNOWN, '.address'), null);
      assert.equal(await rowText(page, UNKNOWN, '.warning-text'), en('acl_unresolved'));
      const lists = await storedThroughConsole();
      assert.equal(await rowText(page, BLOCKED, '.acl-updated'),
        await updatedText(page, en, lists.resolved[BLOCKED].updated_at));

      // Kept as typed, comments included, and in force for the enabled server.
      assert.deepEqual(stored().global, { domains, cidrs: cidrText });
      const table = await gatewayTable();
      assert.ok(table.includes('192.0.2.10'), table);
      for (const address of ['192.0.2.10', '2001:db8::10', '198.19.255.1']) {
        assert.ok(await blocked('office', address), `${address} is not blocked:\n${table}`);
      }
      for (const address of ['192.0.2.11', '2001:db8::11', '198.20.0.1']) {
        assert.equal(await blocked('office', address), false, `${address} is blocked:\n${table}`);
      }
    }));

  test("a server's own list shows the global names too and is applied on top of them",
    flow(current, 'acl-server', async () => {
      const { page } = session;
      await page.selectOption('#acl-scope', 'office');
      assert.equal((await page.textContent('#acl-inherited')).trim(), en('acl_inherited'));
      assert.ok(await visible(page, '#acl-inherited'));
      assert.equal(await page.inputValue('#acl-domains'), '');
      assert.deepEqual(await rowNames(page), [BLOCKED, UNKNOWN], 'the global names apply to the server');

      await fillLists(page, { domains: OTHER, cidrs: '2001:db8:ff::/48' });
      await save(page);
      // The global list still has a name without addresses.
      await notice(page, en('acl_saved_warnings'));
      assert.equal(await page.inputValue('#acl-scope'), 'office');
      assert.deepEqual(await rowNames(page), [BLOCKED, OTHER, UNKNOWN]);
      assert.equal(await rowText(page, OTHER, '.address'), '192.0.2.11');
      assert.deepEqual(stored().servers.office, { domains: OTHER, cidrs: '2001:db8:ff::/48' });
      for (const address of ['192.0.2.11', '2001:db8:ff::1', '192.0.2.10']) {
        assert.ok(await blocked('office', address), `${address} is not blocked:\n${await gatewayTable()}`);
      }

      await page.selectOption('#acl-scope', '');
      assert.equal(await visible(page, '#acl-inherited'), false);
      assert.deepEqual(await rowNames(page), [BLOCKED, UNKNOWN], "a server's names stay out of the global view");
    }));

  test('the page reads in Russian and turns back to English, its messages included',
    flow(current, 'acl-russian', async () => {
      const { page } = session;
      await page.selectOption('#acl-scope', 'office');
      await page.selectOption('#language', 'ru');
      await textOf(page.locator('#tab-access'), ru('acl_title'), 'the Russian tab');
      assert.deepEqual(await untranslated(page, ru), []);
      assert.deepEqual(await scopes(page), [['', ru('acl_global')], ['office', 'office']]);
      assert.equal(await page.inputValue('#acl-scope'), 'office');
      assert.equal((await page.textContent('#acl-inherited')).trim(), ru('acl_inherited'));
      assert.equal(await rowText(page, UNKNOWN, '.warning-text'), ru('acl_unresolved'));
      const lists = await storedThroughConsole();
      assert.equal(await rowText(page, OTHER, '.acl-updated'),
        await updatedText(page, ru, lists.resolved[OTHER].updated_at));

      await fillLists(page, { domains: `${OTHER}\nhttp://x` });
      assert.equal(await errorLine(page), `${ru('acl_invalid_domain')} 2`);
      await page.selectOption('#language', 'en');
      await textOf(page.locator('#tab-access'), en('acl_title'), 'the English tab');
      assert.equal(await errorLine(page), `${en('acl_invalid_domain')} 2`);
      assert.equal(await rowText(page, UNKNOWN, '.warning-text'), en('acl_unresolved'));
      assert.deepEqual(await scopes(page), [['', en('acl_global')], ['office', 'office']]);
      await fillLists(page, { domains: OTHER, cidrs: '2001:db8:ff::/48' });
      assert.equal(await errorLine(page), '');
    }));

  test('the page in both languages fits a desktop and a phone screen', flow(current, 'acl-screens', async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    const main = session;
    try {
      for (const t of [en, ru]) {
        for (const viewport of [{ width: 1280, height: 800 }, { width: 360, height: 740 }]) {
          session = await openPage(world.browser, world.router.url, { viewport, locale: t.id });
          const { page } = session;
          await signIn(page, world.router.password);
          await openTab(page, 'access');
          await idle(page);
          await page.selectOption('#acl-scope', 'office');
          await row(page, UNKNOWN).waitFor();
          // A finding on screen too, as long words wrap in it.
          await page.fill('#acl-cidrs', '2001:db8:ff::/48\n10.0.0.01');
          const size = `${viewport.width}x${viewport.height}`;
          const file = path.join(SHOTS, `access-${t.id}-${size}.png`);
          await page.screenshot({ path: file, fullPage: true });
          assert.deepEqual(await overflow(page), [], `the ${t.id} page at ${size} is wider than the screen`);
          assert.deepEqual(await untranslated(page, t), []);
          assert.equal(await errorLine(page), `${t('acl_invalid_cidr')} 2`);
          assert.ok(fs.statSync(file).size > 1000, file);
          await session.context.close();
          session = main;
        }
      }
    } finally {
      session = main;
    }
  }));

  test('unsaved changes are kept unless dropping them is confirmed', flow(current, 'acl-unsaved', async () => {
    const { page } = session;
    // The form still holds the stored office list.
    assert.equal(await page.inputValue('#acl-scope'), 'office');
    const edited = `${OTHER}\nnew.example.test`;
    await page.fill('#acl-domains', edited);

    let asked = answerConfirm(page, false);
    await page.selectOption('#acl-scope', '');
    assert.deepEqual(await asked, { type: 'confirm', message: en('acl_discard') });
    assert.equal(await page.inputValue('#acl-scope'), 'office', 'the selector goes back to the edited list');
    assert.equal(await page.inputValue('#acl-domains'), edited);

    asked = answerConfirm(page, false);
    await page.click('#acl-refresh');
    assert.deepEqual(await asked, { type: 'confirm', message: en('acl_discard') });
    await idle(page);
    assert.equal(await page.inputValue('#acl-domains'), edited);

    asked = answerConfirm(page, true);
    await page.selectOption('#acl-scope', '');
    assert.equal((await asked).message, en('acl_discard'));
    assert.equal(await page.inputValue('#acl-domains'), `${BLOCKED}\n${UNKNOWN} # not in the zone\n`);

    // Without the unresolvable name every resolution has addresses.
    await page.fill('#acl-domains', BLOCKED);
    await save(page);
    await notice(page, en('acl_saved'));
    assert.deepEqual(await rowNames(page), [BLOCKED]);
    assert.deepEqual(Object.keys(stored().resolved).sort(), [BLOCKED, OTHER]);
  }));

  test("the daemon's refusals show in the error line and change nothing", flow(current, 'acl-refusals', async () => {
    const { page } = session;
    const before = world.router.read(STATE);
    // The browser's host parser decodes %41; the daemon's IDNA step refuses
    // the percent sign, and its line number comes back with the code.
    await fillLists(page, { domains: `${BLOCKED}\n\nex%41mple.test` });
    assert.equal(await errorLine(page), '');
    await save(page);
    assert.equal(await errorLine(page), `${en('acl_invalid_domain')} 3`);
    assert.equal(world.router.read(STATE), before);
    assert.ok(await page.isEnabled('#acl-save'), 'a refusal by the daemon is no finding of the form');

    // Replies the sandbox cannot be made to give, each in the page's words.
    const replies = [
      [400, { code: 'ACL_CIDR_LINE', line: 4 }, `${en('acl_invalid_cidr')} 4`],
      [400, { code: 'ACL_DOMAIN_LINE' }, en('acl_invalid_domain')],
      [400, { code: 'ACL_TOO_LARGE' }, en('acl_large')],
      [503, { code: 'ACL_ROLLBACK_FAILED' }, en('acl_rollback_failed')],
      [503, { code: 'AWG_GATEWAY_FIREWALL_FAILED' }, en('acl_failed')],
      [401, { code: 'AUTHENTICATION_REQUIRED' }, en('acl_failed')],
    ];
    for (const [status, error, want] of replies) {
      await page.route('**/api/access-lists/save', (r) => r.fulfill({ status, contentType: 'application/json',
        body: JSON.stringify({ error }) }));
      await save(page);
      assert.equal(await errorLine(page), want, JSON.stringify(error));
      await page.unroute('**/api/access-lists/save');
    }
    // The browser logs each 503 it was handed; those are this test's own.
    const own = session.problems.filter((p) => /status of 503\b/.test(p));
    assert.equal(own.length, 2, session.problems.join('\n'));
    session.problems.splice(0, session.problems.length, ...session.problems.filter((p) => !own.includes(p)));
    await fillLists(page, { domains: BLOCKED });
    assert.equal(await errorLine(page), '', 'typing checks the form again');
    assert.equal(world.router.read(STATE), before);
  }));

  test('the name limit counts every stored list, and a stale name keeps its addresses on show',
    flow(current, 'acl-limits', async () => {
      const main = session;
      session = await openPage(world.browser, world.router.url);
      try {
        const { page } = session;
        // Stored lists of 2048 names in all; branch has a list but no server.
        const global = names(2000, 'g.test');
        const office = names(40, 'o.test');
        const lists = {
          global: { domains: global.join('\n'), cidrs: '' },
          servers: { office: { domains: office.join('\n'), cidrs: '' }, branch: { domains: names(8, 'b.test').join('\n'), cidrs: '' } },
          resolved: { 'n0.o.test': { addresses: { '192.0.2.99': 1, '192.0.2.50': 1 }, updated_at: 1700000000,
            next_refresh: 0, stale: true } },
        };
        await page.route('**/api/access-lists', (r) => r.fulfill({ status: 200, contentType: 'application/json',
          body: JSON.stringify(lists) }));
        await signIn(page, world.router.password);
        await openTab(page, 'access');
        await idle(page);
        assert.deepEqual((await scopes(page)).map(([v]) => v), ['', 'branch', 'office']);
        await page.selectOption('#acl-scope', 'office');
        assert.equal(await rowText(page, 'n0.o.test', '.address'), '192.0.2.50, 192.0.2.99');
        assert.equal(await rowText(page, 'n0.o.test', '.warning-text'), en('acl_stale'));
        assert.equal(await rowText(page, 'n1.o.test', '.warning-text'), en('acl_unresolved'));

        const cases = [
          { domains: office, want: '' },
          { domains: [...office, 'extra.test'], want: en('acl_large') },
          // A global name written in capitals is no new name.
          { domains: [...office, 'N0.G.TEST'], want: '' },
        ];
        for (const c of cases) {
          await setText(page, '#acl-domains', c.domains.join('\n'));
          assert.equal(await errorLine(page), c.want, c.domains.at(-1));
        }
        await setText(page, '#acl-domains', office.join('\n'));
        await page.selectOption('#acl-scope', '');
        await setText(page, '#acl-domains', [...global, 'extra.test'].join('\n'));
        assert.equal(await errorLine(page), en('acl_large'), 'the global form counts with every server list');
        assert.equal(await page.isEnabled('#acl-save'), false);
      } finally {
        await session.context.close();
        session = main;
      }
    }));
});
