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
import { seriousViolationsLightAndDark } from '../support/axe.mjs';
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
  // The deletion runs on after its answer; the page follows it in place until it has ended.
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

test('a slip in a Privacy field keeps the form and says what is wrong beside the field', async () => {
  const page = await context.newPage();
  await page.goto(`${BASE}privacy`);
  const cases = [
    { field: '#retention-days', value: '1.5', message: /whole number of days from 0 to 36500/ },
    { field: '#retention-days', value: '99999999', message: /whole number of days/ },
    { field: '#storage-budget', value: 'abc', message: /whole number of gigabytes from 0 to 100000/ },
    { field: '#site-value', value: '*.example.org', message: /not a site/ },
  ];
  for (const c of cases) {
    await page.goto(`${BASE}privacy`);
    await page.fill(c.field, c.value);
    const [answer] = await Promise.all([page.waitForNavigation(), page.press(c.field, 'Enter')]);
    assert.equal(answer.status(), 400, c.value);
    assert.equal(await page.inputValue(c.field), c.value, 'the field keeps what was typed');
    assert.equal(await page.getAttribute(c.field, 'aria-invalid'), 'true');
    const messageId = await page.getAttribute(c.field, 'aria-describedby');
    const message = page.locator(`#${messageId}`);
    assert.ok(await message.isVisible(), c.value);
    assert.match(await message.textContent(), c.message);
    // Beside the field: right under it, not somewhere else on the page.
    const fieldBox = await page.locator(c.field).boundingBox();
    const messageBox = await message.boundingBox();
    assert.ok(messageBox.y >= fieldBox.y + fieldBox.height - 1 && messageBox.y - (fieldBox.y + fieldBox.height) < 40,
      `${c.value}: message at ${messageBox.y}, field ends at ${fieldBox.y + fieldBox.height}`);
    assert.equal(await page.evaluate(() => document.activeElement.id), c.field.slice(1), 'focus on the field to mend');
    assert.deepEqual(await seriousViolationsLightAndDark(page), [], `axe on the slip page (${c.value})`);
  }
  const settings = JSON.parse(readFileSync(join(appdata, 'privacy.json'), 'utf8'));
  assert.equal(settings.retentionDays ?? 0, 0);
  await page.close();
});

test('the Privacy page follows dark mode and passes axe in light and dark', async () => {
  const page = await context.newPage();
  await page.goto(`${BASE}privacy`);
  const background = async () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.emulateMedia({ colorScheme: 'light' });
  const light = await background();
  await page.emulateMedia({ colorScheme: 'dark' });
  const dark = await background();
  assert.notEqual(light, dark);
  const [r, g, b] = dark.match(/\d+/g).map(Number);
  assert.ok(r + g + b < 150, `dark background ${dark}`);
  assert.deepEqual(await seriousViolationsLightAndDark(page), []);
  await page.close();
});

// Last: confirming deletes most of the fixture's captures, those older than a few days.
test('a retention that would delete shows how many and which first, and deletes only when confirmed', async () => {
  const page = await context.newPage();
  const before = await indexedCount(page);
  await page.goto(`${BASE}privacy`);
  // A retention longer than the archive's age deletes nothing: saved at once.
  await page.fill('#retention-days', '36500');
  await Promise.all([page.waitForNavigation(), page.click('#retention-save')]);
  assert.ok(await page.isVisible('#saved-notice'));
  assert.equal(JSON.parse(readFileSync(join(appdata, 'privacy.json'), 'utf8')).retentionDays, 36500);

  await page.fill('#retention-days', '3');
  await Promise.all([page.waitForNavigation(), page.click('#retention-save')]);
  const counts = await page.textContent('#retention-confirm-counts');
  const going = Number(counts.match(/Saving this deletes (\d+) captures/)?.[1]);
  assert.ok(going > 0 && going < before, counts);
  assert.match(counts, /the oldest ones: from \d+ May 2024, \d\d:\d\d to \d+ \w+ \d{4}, \d\d:\d\d/);
  assert.deepEqual(await seriousViolationsLightAndDark(page), [], 'axe on the confirmation');
  assert.equal(JSON.parse(readFileSync(join(appdata, 'privacy.json'), 'utf8')).retentionDays, 36500,
    'nothing saved before the confirmation');
  assert.equal(await indexedCount(page), before, 'nothing deleted before the confirmation');

  await page.goto(`${BASE}privacy`);
  await page.fill('#retention-days', '3');
  await Promise.all([page.waitForNavigation(), page.click('#retention-save')]);
  await Promise.all([page.waitForNavigation(), page.click('#retention-confirm-delete')]);
  assert.equal(JSON.parse(readFileSync(join(appdata, 'privacy.json'), 'utf8')).retentionDays, 3);
  // Typing on the page while the deletion runs: nothing reloads it under the cursor.
  await page.fill('#site-value', 'typing.example');
  const counter = await context.newPage();
  const deadline = Date.now() + 120000;
  while ((await indexedCount(counter)) > before - going && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
  assert.equal(await indexedCount(counter), before - going);
  assert.equal(await page.inputValue('#site-value'), 'typing.example');
  await counter.close();
  await page.close();
});
