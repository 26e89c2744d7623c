// The console in Russian: the choice survives a reload, every text of the
// page comes from the Russian file, and the core flow (a server, a client,
// its export) reads and works the same.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { configValue, WAN_ADDRESS } from './configs.mjs';
import { flow, openPage, setUpWorld } from './harness.mjs';
import {
  acceptDialogs, button, clientRow, closeExport, createServer, errorText, exportDialog, idle, issueClient, messageAt,
  notice, openClients, openTab, qrImagePng, readyUplink, refresh, scanQr, serverCard, signIn, texts, textOf, visible,
} from './ui.mjs';

const en = texts('en');
const ru = texts('ru');
const world = setUpWorld();
let session;
const current = () => session;

// Every element the page marks for translation, with its key and text.
async function marked(page) {
  return page.locator('[data-i18n]').evaluateAll((nodes) => nodes.map((n) => [n.dataset.i18n, n.textContent]));
}

async function assertTexts(page, t) {
  const wrong = (await marked(page)).filter(([key, text]) => text !== t(key));
  assert.deepEqual(wrong, [], `texts that are not the ${t.id} ones`);
  assert.equal(await page.getAttribute('html', 'lang'), t.id);
}

describe('the console in Russian', { timeout: 120000 }, () => {
  test('choosing Russian translates the page at once and after a reload', flow(current, 'ru-switch', async () => {
    session = await openPage(world.browser, world.router.url);
    const { page } = session;
    await page.locator('#login-card').waitFor();
    await assertTexts(page, en);
    const labels = await page.locator('#language option').evaluateAll((os) => os.map((o) => [o.value, o.text]));
    assert.deepEqual(labels, [['en', 'English'], ['ru', 'Русский']]);

    await page.selectOption('#language', 'ru');
    await textOf(page.locator('#login-submit'), ru('login'), 'the Russian sign-in button');
    await assertTexts(page, ru);
    assert.equal(await page.evaluate(() => localStorage.getItem('awg_locale')), 'ru');
    await page.reload();
    await page.locator('#login-card').waitFor();
    await textOf(page.locator('#login-submit'), ru('login'), 'the Russian sign-in button after a reload');
    await assertTexts(page, ru);
    assert.equal(await page.inputValue('#language'), 'ru');

    await page.fill('#login-password', 'not-the-password');
    await page.click('#login-submit');
    await messageAt(page, 'login-password', errorText(ru, 'INVALID_CREDENTIALS'));
    assert.notEqual(errorText(ru, 'INVALID_CREDENTIALS'), errorText(en, 'INVALID_CREDENTIALS'));
    await signIn(page, world.router.password);
    await assertTexts(page, ru);
  }));

  test('a server and a client are made in Russian and the export dialog works', flow(current, 'ru-flow', async () => {
    const { page } = session;
    await readyUplink(session);
    await refresh(page);
    await createServer(page, ru, { name: 'ofis', egress: 'wa3', endpointHost: WAN_ADDRESS });
    await notice(page, ru('created'));
    const card = serverCard(page, 'ofis');
    assert.equal((await card.locator('.state').textContent()).trim(), ru('disabled'));
    assert.equal((await button(card, 'toggle').textContent()).trim(), ru('enable'));
    await button(card, 'toggle').click();
    await textOf(card.locator('.state'), ru('active'), 'the server active');

    await openClients(page, 'ofis');
    assert.ok((await page.textContent('#clients-title')).startsWith(ru('clients')));
    await issueClient(page, 'ivan');
    await exportDialog(page);
    assert.ok((await page.textContent('#export-title')).includes(ru('client_configuration')));
    assert.equal((await page.textContent('#export-download')).trim(), ru('download'));
    const config = await page.inputValue('#export-config');
    assert.equal(configValue(config, 'Endpoint'), `${WAN_ADDRESS}:51822`);
    assert.ok((await page.inputValue('#export-link')).startsWith('vpn://'));
    assert.equal(await scanQr(await qrImagePng(page)), config);
    await closeExport(page);

    await issueClient(page, 'ivan');
    await messageAt(page, 'client-name', errorText(ru, 'VPN_SERVER_CLIENT_EXISTS'));
    assert.notEqual(errorText(ru, 'VPN_SERVER_CLIENT_EXISTS'), errorText(en, 'VPN_SERVER_CLIENT_EXISTS'));
    await page.fill('#client-name', '');

    // Revoked: the list and the card's count change together.
    assert.equal((await card.locator('.clients-count').textContent()).trim(), '1');
    const dialogs = acceptDialogs(page);
    await button(clientRow(page, 'ivan'), 'revoke').click();
    await idle(page);
    await clientRow(page, 'ivan').waitFor({ state: 'detached' });
    assert.deepEqual(dialogs, [{ type: 'confirm', message: ru('confirm_revoke') }]);
    assert.equal((await card.locator('.clients-count').textContent()).trim(), '0');
    await notice(page, ru('created'));
  }));

  test('switching back to English re-renders the open panel and the lists', flow(current, 'ru-back', async () => {
    const { page } = session;
    await page.selectOption('#language', 'en');
    await textOf(page.locator('#tab-servers'), en('servers'), 'the English tab');
    await assertTexts(page, en);
    assert.ok(await visible(page, '#clients-panel'));
    assert.ok((await page.textContent('#clients-title')).startsWith(`${en('clients')}:`));
    const card = serverCard(page, 'ofis');
    assert.equal((await card.locator('.state').textContent()).trim(), en('active'));
    assert.equal((await button(card, 'toggle').textContent()).trim(), en('disable'));
  }));

  test('a password change in Russian is said on the page and signs in again', flow(current, 'ru-password', async () => {
    const { page } = session;
    await page.selectOption('#language', 'ru');
    await textOf(page.locator('#tab-account'), ru('account'), 'the Russian tab');
    await openTab(page, 'account');
    const fresh = 'novyi-parol-77';
    await page.fill('#current-password', world.router.password);
    await page.fill('#new-password', fresh);
    await page.fill('#repeat-password', 'drugoi-parol');
    await page.click('#password-submit');
    await messageAt(page, 'repeat-password', ru('password_mismatch'));
    await page.fill('#repeat-password', fresh);
    await page.click('#password-submit');
    await idle(page);
    await textOf(page.locator('#password-result'), ru('password_changed'), 'the change said in Russian');
    assert.ok(await visible(page, '#app'));
    const r = await page.request.get(`${session.url}/api/session`);
    assert.equal(r.status(), 200, 'the page holds a session of the new password');
  }));
});
