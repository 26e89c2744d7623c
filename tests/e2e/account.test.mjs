// Signing in and out, a session that ends under the page, and the password
// change, as the administrator meets them in the console.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { flow, openPage, setUpWorld } from './harness.mjs';
import { acceptDialogs, errorText, idle, notice, openTab, signIn, texts, visible } from './ui.mjs';

const en = texts('en');
const world = setUpWorld();
let session;
const current = () => session;

async function signedOut(page) {
  await page.locator('#login-card').waitFor();
  assert.equal(await visible(page, '#app'), false, 'the application is hidden while signed out');
  assert.equal(await visible(page, '#logout'), false);
}

describe('account', { timeout: 120000 }, () => {
  test('a wrong password keeps the login card; the initial one opens the console with its warning',
    flow(current, 'sign-in', async () => {
      session = await openPage(world.browser, world.router.url);
      const { page } = session;
      await signedOut(page);
      assert.equal(await page.inputValue('#login-username'), 'velmor');
      assert.equal(await page.getAttribute('#login-username', 'readonly'), '');

      await page.fill('#login-password', 'not-the-password');
      await page.click('#login-submit');
      await idle(page);
      await notice(page, errorText(en, 'INVALID_CREDENTIALS'));
      await signedOut(page);

      await signIn(page, world.router.password);
      assert.equal(await visible(page, '#login-card'), false);
      assert.ok(await visible(page, '#page-uplinks'), 'the uplinks are the first page');
      assert.ok(await visible(page, '#logout'));
      const banner = page.locator('#password-warning');
      assert.ok(await banner.isVisible(), 'the initial password is in force: the banner says so');
      const said = await banner.textContent();
      assert.ok(said.includes(en('default_password_warning_title')), said);
      assert.ok(said.includes(world.router.password), `the banner names the initial password: ${said}`);

      await page.click('#password-warning-go');
      await page.locator('#page-account').waitFor();
      assert.equal(await visible(page, '#page-uplinks'), false);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'current-password');
    }));

  test('a session that ends under the page returns to the login card on the next poll and on refresh',
    flow(current, 'session-end', async () => {
      const { page, context } = session;
      await context.clearCookies();
      // No click: the 10-second poll finds the session gone.
      await page.locator('#login-card').waitFor({ timeout: 20000 });
      assert.equal(await visible(page, '#app'), false);

      await signIn(page, world.router.password);
      await context.clearCookies();
      await page.click('#refresh');
      await signedOut(page);
      await signIn(page, world.router.password);
    }));

  test('logging out reloads the page signed out and ends the session in the console',
    flow(current, 'logout', async () => {
      const { page, url } = session;
      await Promise.all([page.waitForEvent('load'), page.click('#logout')]);
      await signedOut(page);
      const r = await page.request.get(`${url}/api/session`);
      assert.equal(r.status(), 401);
      await signIn(page, world.router.password);
    }));

  test('a password change: a mismatch sends nothing; a change alerts, signs out, and the new password signs in',
    flow(current, 'password-change', async () => {
      const { page } = session;
      const dialogs = acceptDialogs(page);
      const sent = [];
      page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/password') sent.push(r.method()); });
      const fresh = 'correct-horse-42';
      await openTab(page, 'account');
      await page.fill('#current-password', world.router.password);
      await page.fill('#new-password', fresh);
      await page.fill('#repeat-password', `${fresh}x`);
      await page.click('#password-submit');
      await notice(page, en('confirm_password'));
      assert.deepEqual(sent, [], 'a mismatch is not sent');

      await page.fill('#repeat-password', fresh);
      await Promise.all([page.waitForEvent('load'), page.click('#password-submit')]);
      assert.deepEqual(dialogs, [{ type: 'alert', message: en('changed') }]);
      assert.deepEqual(sent, ['POST']);
      await signedOut(page);

      await page.fill('#login-password', world.router.password);
      await page.click('#login-submit');
      await idle(page);
      await notice(page, errorText(en, 'INVALID_CREDENTIALS'));
      await signedOut(page);

      await signIn(page, fresh);
      assert.equal(await visible(page, '#password-warning'), false, 'no banner once the password was chosen');
      const r = await page.request.get(`${session.url}/api/session`);
      assert.deepEqual(await r.json(), { must_change_password: false, user: 'velmor' });
    }));
});
