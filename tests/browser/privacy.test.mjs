// The Privacy view and deletions in a real browser, and the cross-site request it must
// refuse: the real server on a fixture archive, headless Chromium from Debian driven by
// playwright-core, and a foreign page served from another loopback port.
//
// Run by ctest under `flock /tmp/lumaret-port5000.lock`, because the server always binds
// 127.0.0.1:5000. Environment: SERVER_BIN, FIXTURE_BIN.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { BASE, cleanUp, launchBrowser, makeArchive, startServer } from '../support/archive_browser.mjs';
const serverBin = process.env.SERVER_BIN;
const fixtureBin = process.env.FIXTURE_BIN;

let appdata;
let profile;
let server;
let context;
let foreign;
let foreignPort;

// What another web site the user visits could do: a form that posts itself to the delete
// route, and a script that posts without being able to read the answer.
const FOREIGN_PAGE = `<!doctype html><html><body>
<form id="f" method="post" action="${BASE}privacy/delete">
  <input name="range" value="everything"><input name="token" value="guessed">
</form>
<script>
  fetch('${BASE}privacy/delete', { method: 'POST', mode: 'no-cors',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'range=everything' })
    .finally(() => document.getElementById('f').submit());
</script></body></html>`;

async function indexedCount(page) {
  await page.goto(BASE);
  return Number((await page.textContent('#n-indexed')).replace(/,/g, ''));
}

before(async () => {
  assert.ok(serverBin && fixtureBin, 'SERVER_BIN and FIXTURE_BIN are needed');
  ({ appdata } = makeArchive(fixtureBin, 'lumaret-privacy-'));

  foreign = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(FOREIGN_PAGE);
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  foreignPort = foreign.address().port;

  server = await startServer(serverBin, appdata);
  ({ context, profile } = await launchBrowser(chromium));
});

after(async () => {
  await cleanUp({ context, server, folders: [appdata, profile] });
  if (foreign) await new Promise((r) => foreign.close(r));
});

test('a page from another local port cannot delete anything', async () => {
  const page = await context.newPage();
  const before = await indexedCount(page);
  assert.ok(before > 0);
  const answers = [];
  page.on('response', (r) => { if (r.url() === `${BASE}privacy/delete`) answers.push(r.status()); });
  await Promise.all([
    page.waitForURL(`${BASE}privacy/delete`),
    page.goto(`http://127.0.0.1:${foreignPort}/`),
  ]);
  await page.waitForLoadState();
  assert.match(await page.textContent('body'), /403 Forbidden/);
  assert.ok(answers.length >= 1 && answers.every((s) => s === 403), `answers: ${answers}`);
  assert.equal(await indexedCount(page), before);
  await page.close();
});

test('deleting one capture and a whole site from the page', async () => {
  const page = await context.newPage();
  const before = await indexedCount(page);

  // One capture, from its card, after the confirmation.
  await page.fill('#query', 'coffee');
  await Promise.all([page.waitForNavigation(), page.press('#query', 'Enter')]);
  await Promise.all([page.waitForNavigation(), page.locator('#results .delete-capture').first().click()]);
  assert.match(await page.textContent('#confirm-counts'), /This deletes 1 captures/);
  assert.equal(await indexedCount(page), before, 'the confirmation deletes nothing');
  await page.goBack();
  await Promise.all([page.waitForNavigation(), page.click('#confirm-delete')]);
  // The deletion runs on after its answer; the page reloads itself until it has ended.
  await page.waitForSelector('#deleted-notice', { timeout: 120000 });
  assert.match(await page.textContent('#deleted-notice'), /Deleted 1 captures/);
  assert.equal(await indexedCount(page), before - 1);

  // A site excluded on the view, then its captures deleted from the offer that follows.
  await page.click('#nav-privacy');
  await page.fill('#site-value', 'https://Recipes.Example/any/page');
  await Promise.all([page.waitForNavigation(), page.click('#add-site-button')]);
  assert.equal(await page.textContent('#excluded-sites .site'), 'recipes.example/any/page');
  await page.click('#excluded-sites button:has-text("Remove")');
  await page.waitForSelector('#excluded-sites .site', { state: 'detached' });
  // The applications' list is the same block of the page: added and removed the same way.
  await page.fill('#app-value', 'Firefox');
  await Promise.all([page.waitForNavigation(), page.click('#add-app-button')]);
  assert.equal(await page.textContent('#excluded-apps .app'), 'Firefox');
  await Promise.all([page.waitForNavigation(), page.click('#excluded-apps button:has-text("Remove")')]);
  assert.match(await page.textContent('#excluded-apps'), /No application is excluded/);
  await page.fill('#site-value', 'recipes.example');
  await Promise.all([page.waitForNavigation(), page.click('#add-site-button')]);
  const settings = JSON.parse(readFileSync(join(appdata, 'privacy.json'), 'utf8'));
  assert.deepEqual(settings.excludedSites, ['recipes.example']);
  assert.deepEqual(settings.excludedApps, []);
  await Promise.all([page.waitForNavigation(), page.click('#offer-delete')]);
  const counted = Number((await page.textContent('#confirm-counts strong')).trim());
  assert.ok(counted > 0);
  await Promise.all([page.waitForNavigation(), page.click('#confirm-delete')]);
  await page.waitForSelector('#deleted-notice', { timeout: 120000 });
  assert.match(await page.textContent('#deleted-notice'), new RegExp(`Deleted ${counted} captures`));
  assert.equal(await indexedCount(page), before - 1 - counted);
  await page.close();
});
