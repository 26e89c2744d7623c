// Signing in and out, a session that ends under the page, and the password
// change, as the administrator meets them in the console.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { flow, openPage, setUpWorld } from './harness.mjs';
import {
  acceptDialogs, errorText, fieldMessage, idle, messageAt, openTab, signIn, texts, visible,
} from './ui.mjs';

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
      assert.equal(await visible(page, '#login-note'), false, 'a first visit is asked nothing more');

      await page.fill('#login-password', 'not-the-password');
      await page.click('#login-submit');
      await idle(page);
      await messageAt(page, 'login-password', errorText(en, 'INVALID_CREDENTIALS'));
      assert.equal(await page.inputValue('#login-password'), '');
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
      // No click: the 10-second poll finds the session gone, and the card
      // says why it is back.
      await page.locator('#login-card').waitFor({ timeout: 20000 });
      assert.equal(await visible(page, '#app'), false);
      assert.equal((await page.textContent('#login-note')).trim(), errorText(en, 'AUTHENTICATION_REQUIRED'));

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

  test('a password change: mistakes are said at their fields and send nothing; a change signs in again with the new one',
    flow(current, 'password-change', async () => {
      const { page } = session;
      const dialogs = acceptDialogs(page);
      const sent = [];
      page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/password') sent.push(r.method()); });
      let reloaded = false;
      page.on('load', () => { reloaded = true; });
      const fresh = 'correct-horse-42';
      await openTab(page, 'account');
      assert.equal((await page.textContent('#new-password-hint')).trim(), en('new_password_hint'),
        'the minimum length is said before anything is typed');

      await page.fill('#current-password', world.router.password);
      await page.fill('#new-password', 'short12');
      await page.fill('#repeat-password', 'short12');
      await page.click('#password-submit');
      await messageAt(page, 'new-password', errorText(en, 'PASSWORD_POLICY'));
      await page.fill('#new-password', fresh);
      assert.equal(await fieldMessage(page, 'new-password'), '');
      await messageAt(page, 'repeat-password', en('password_mismatch'));
      await page.fill('#repeat-password', `${fresh}x`);
      await page.click('#password-submit');
      await messageAt(page, 'repeat-password', en('password_mismatch'));
      assert.deepEqual(sent, [], 'nothing the page can see is wrong is sent');

      // Refused by the console: the current password is not this one.
      await page.fill('#current-password', 'not-the-current-one');
      await page.fill('#repeat-password', fresh);
      await page.click('#password-submit');
      await idle(page);
      await messageAt(page, 'current-password', errorText(en, 'CURRENT_PASSWORD_INCORRECT'));
      assert.deepEqual(sent, ['POST']);

      await page.fill('#current-password', world.router.password);
      await page.click('#password-submit');
      await idle(page);
      await page.locator('#password-result').waitFor();
      assert.equal((await page.textContent('#password-result')).trim(), en('password_changed'));
      assert.deepEqual(dialogs, [], 'said on the page, not in a browser dialog');
      assert.equal(reloaded, false, 'the page stays where it is');
      assert.deepEqual(sent, ['POST', 'POST']);
      assert.ok(await visible(page, '#app'), 'signed in again with the new password');
      assert.equal(await visible(page, '#password-warning'), false, 'no banner once the password was chosen');
      for (const id of ['current-password', 'new-password', 'repeat-password']) {
        assert.equal(await page.inputValue(`#${id}`), '', `#${id} is emptied`);
      }
      const r = await page.request.get(`${session.url}/api/session`);
      assert.deepEqual(await r.json(), { must_change_password: false, user: 'velmor' });

      // The old password is gone, the new one signs in.
      await Promise.all([page.waitForEvent('load'), page.click('#logout')]);
      await signedOut(page);
      await page.fill('#login-password', world.router.password);
      await page.click('#login-submit');
      await idle(page);
      await messageAt(page, 'login-password', errorText(en, 'INVALID_CREDENTIALS'));
      await signIn(page, fresh);
    }));

  test('a change whose new sign-in is refused shows the card with the change said',
    flow(current, 'password-change-refused-sign-in', async () => {
      const { page } = session;
      const fresh = 'battery-staple-43';
      await openTab(page, 'account');
      // The console's throttle refuses the page's own sign-in after the change.
      await page.route('**/login', (r) => r.fulfill({ status: 401, contentType: 'application/json',
        body: JSON.stringify({ error: { code: 'BUSY' } }) }));
      await page.fill('#current-password', 'correct-horse-42');
      await page.fill('#new-password', fresh);
      await page.fill('#repeat-password', fresh);
      await page.click('#password-submit');
      await idle(page);
      await page.unroute('**/login');
      await signedOut(page);
      assert.equal((await page.textContent('#login-note')).trim(), en('changed'));
      await signIn(page, fresh);
    }));
});
