// The search page in a real browser: the real server on a fixture archive with real WebP
// screenshots, headless Chromium from Debian driven by playwright-core.
//
// Run by ctest under `flock /tmp/lumaret-port5000.lock`, because the server always binds
// 127.0.0.1:5000. Environment: SERVER_BIN, FIXTURE_BIN, ARTIFACT_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { BASE, cleanUp, launchBrowser, makeArchive, startServer } from '../support/archive_browser.mjs';
import { seriousViolationsLightAndDark } from '../support/axe.mjs';
const serverBin = process.env.SERVER_BIN;
const fixtureBin = process.env.FIXTURE_BIN;
const artifactDir = process.env.ARTIFACT_DIR;

let appdata;
let profile;
let server;
let context;
let fixture;

const run = promisify(execFile);

// A screenshot-like picture with a header bar and the page's title, as a real WebP file.
async function makeScreenshot(target, label, hue) {
  // Stored names may hold characters that ImageMagick reads as formats ('%'): write under a
  // plain name, then rename.
  const plain = join(tmpdir(), `lumaret-shot-${process.pid}-${hue}-${Math.random().toString(36).slice(2)}`);
  const png = plain + '.png';
  await run('convert', [
    '-size', '960x600', `xc:hsl(${hue},35%,96%)`,
    '-fill', `hsl(${hue},55%,45%)`, '-draw', 'rectangle 0,0 960,70',
    '-fill', 'white', '-font', 'DejaVu-Sans-Bold', '-pointsize', '30', '-annotate', '+30+47', label,
    '-fill', '#333333', '-font', 'DejaVu-Sans', '-pointsize', '22',
    '-annotate', '+30+140', 'Fresh coffee, brewed slowly. Notes, prices and recipes.',
    '-fill', `hsl(${hue},30%,80%)`, '-draw', 'rectangle 30,180 930,570',
    png,
  ]);
  await run('cwebp', ['-quiet', '-q', '80', png, '-o', plain + '.webp']);
  rmSync(png);
  renameSync(plain + '.webp', target + '.webp');
}

before(async () => {
  assert.ok(serverBin && fixtureBin && artifactDir, 'SERVER_BIN, FIXTURE_BIN and ARTIFACT_DIR are needed');
  mkdirSync(artifactDir, { recursive: true });
  ({ appdata, fixture } = makeArchive(fixtureBin, 'lumaret-browser-'));
  await Promise.all(fixture.screenshots.map((name, i) =>
    makeScreenshot(join(appdata, name), name.split('/')[1].replace(/[^a-z.]/g, ''), (i * 47) % 360)));

  server = await startServer(serverBin, appdata);
  ({ context, profile } = await launchBrowser(chromium));
});

after(async () => {
  await cleanUp({ context, server, folders: [appdata, profile] });
});

// Brings every shown result image into view so the lazy ones load, then reports the broken
// ones. Captures folded into a card's group stay hidden, and unloaded, until it is opened.
async function brokenImages(page) {
  await page.evaluate(async () => {
    for (const img of document.querySelectorAll('#results article:not([hidden]) img.shot')) {
      img.scrollIntoView();
      if (img.complete) continue;
      await Promise.race([
        new Promise((r) => { img.addEventListener('load', r, { once: true }); img.addEventListener('error', r, { once: true }); }),
        new Promise((r) => setTimeout(r, 10000)),
      ]);
    }
  });
  return page.$$eval('#results article:not([hidden]) img.shot', (all) => all.filter((img) => !img.complete || img.naturalWidth === 0).map((img) => img.src));
}

async function search(page, query) {
  await page.fill('#query', query);
  await Promise.all([page.waitForNavigation(), page.press('#query', 'Enter')]);
}

test('search, results, screenshots and paging in Chromium', async () => {
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });

  await page.goto(BASE);
  assert.equal(await page.title(), 'lumaret - Your Personal Web Archive');
  assert.equal(await page.textContent('#n-indexed'), '180');
  assert.equal(await page.inputValue('#start-date'), '2024-05-01');
  assert.equal(await page.inputValue('#end-date'), today(), 'the end date reaches today');
  assert.equal(await page.inputValue('#range'), 'any');
  assert.ok(await page.isChecked('#screenshot-ocr'));
  assert.ok(await page.isChecked('#page-source'));

  await search(page, 'Coffee');
  assert.equal(await page.inputValue('#query'), 'Coffee');
  assert.equal(await page.textContent('#n-matches'), String(fixture.matches));
  assert.equal(await page.locator('#results article').count(), 150);
  assert.match(await page.textContent('#shown-range'), /page 1 of 2/);
  assert.ok((await page.locator('#results mark').count()) > 0, 'matched words are highlighted');
  assert.equal((await page.locator('#results mark').first().textContent()).toLowerCase(), 'coffee');
  assert.ok((await page.locator('#results .repeat').count()) > 0, 'repeated pages are set off');
  // Each result has a heading, and its picture says which page it shows.
  assert.equal(await page.locator('#results article h2').count(), 150);
  const alts = await page.$$eval('#results img.shot', (all) => new Set(all.map((i) => i.alt)).size);
  assert.ok(alts > 5, `only ${alts} different image names`);

  // The hostile title and address stay text: no script ran, no javascript: link exists.
  assert.equal(await page.locator('a[href^="javascript:"]').count(), 0);
  assert.deepEqual(dialogs, []);

  assert.deepEqual(await brokenImages(page), []);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: join(artifactDir, 'search-results.png') });

  // A click on a screenshot shows it full size, with its capture time; the arrow keys step
  // through the others and a click shows it at 100 %.
  await page.locator('#results .shot-frame').first().click();
  await page.waitForSelector('#shot-view.show');
  await page.waitForFunction(() => getComputedStyle(document.querySelector('#shot-view')).opacity === '1' &&
    getComputedStyle(document.querySelector('.modal-backdrop')).opacity === '0.5');
  await page.waitForFunction(() => {
    const img = document.querySelector('#shot-view .modal-body img');
    return img.complete && img.naturalWidth === 960;
  });
  const firstTime = await page.textContent('#shot-view-time');
  assert.match(firstTime, /^Captured 2024-05-0\d \d\d:\d\d:\d\d$/);
  await page.screenshot({ path: join(artifactDir, 'search-full-size.png') });
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.notEqual(await page.textContent('#shot-view-time'), firstTime);
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.textContent('#shot-view-time'), firstTime);
  await page.click('#shot-view-zoom');
  assert.equal(await page.getAttribute('#shot-view-zoom', 'aria-pressed'), 'true');
  await page.locator('#shot-view .btn-close').click();
  await page.waitForSelector('#shot-view', { state: 'hidden' });

  // Paging keeps the search and shows the remaining matches, at an address of its own.
  await Promise.all([page.waitForNavigation(), page.click('#next-page')]);
  assert.match(page.url(), /\/search\?query=Coffee&.*&page=2$/);
  assert.equal(await page.inputValue('#query'), 'Coffee');
  assert.equal(await page.locator('#results article').count(), fixture.matches - 150);
  assert.match(await page.textContent('#shown-range'), /page 2 of 2/);
  assert.deepEqual(await brokenImages(page), []);
  assert.deepEqual(dialogs, []);

  // No results: a clear state, the query kept.
  await page.fill('#query', 'zeppelin');
  await Promise.all([page.waitForNavigation(), page.click('#search-button')]);
  assert.doesNotMatch(page.url(), /page=/, 'a new search starts at the first page');
  assert.ok(await page.isVisible('#no-results'));
  assert.equal(await page.inputValue('#query'), 'zeppelin');
  await page.close();
});

function today(daysBack = 0) {
  const d = new Date();
  d.setDate(d.getDate() - daysBack);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

test('static files are not fetched again, the icon is there, nothing is compressed', async () => {
  const page = await context.newPage();
  // The first visit fetches every static file, some of them once the page is on screen.
  const first = await page.goto(BASE, { waitUntil: 'networkidle' });
  assert.equal(first.headers()['content-encoding'], undefined);
  await search(page, 'coffee');
  await page.waitForFunction(() => window.bootstrap);
  // Served from the browser's cache: nothing crossed the network for them.
  const statics = await page.evaluate(() => performance.getEntriesByType('resource')
    .filter((e) => e.name.includes('/static/')).map((e) => [e.name, e.transferSize]));
  assert.ok(statics.length >= 2, JSON.stringify(statics));
  assert.deepEqual(statics.filter(([, size]) => size > 0), [], 'static files were fetched again');
  const icon = await page.request.get(BASE + 'favicon.ico');
  assert.equal(icon.status(), 200);
  await page.close();
});

test('a search has an address: bookmark, reload, back and forward', async () => {
  const page = await context.newPage();
  await page.goto(BASE);
  await page.selectOption('#sort', 'oldest');
  // The results are shown in the page the search was typed in, not loaded as a new one.
  await page.evaluate(() => { window.searchedFromHere = true; });
  await search(page, 'harbour');
  assert.equal(await page.evaluate(() => window.searchedFromHere), true);
  const address = page.url();
  assert.match(address, /\/search\?query=harbour&range=any&sort=oldest&screenshot-ocr=on&page-source=on$/);
  const titles = await page.$$eval('#results h2', (all) => all.map((h) => h.textContent.trim()));
  assert.ok(titles.length > 0);

  await page.reload();
  assert.deepEqual(await page.$$eval('#results h2', (all) => all.map((h) => h.textContent.trim())), titles);
  await search(page, 'espresso');
  await page.goBack();
  assert.equal(page.url(), address);
  assert.equal(await page.inputValue('#query'), 'harbour');
  assert.deepEqual(await page.$$eval('#results h2', (all) => all.map((h) => h.textContent.trim())), titles);
  await page.goForward();
  assert.equal(await page.inputValue('#query'), 'espresso');
  assert.match(await page.textContent('#result-summary'), /espresso/);

  // Opened afresh, as from a bookmark or a shared link.
  const other = await context.newPage();
  await other.goto(address);
  assert.equal(await other.inputValue('#query'), 'harbour');
  assert.equal(await other.inputValue('#sort'), 'oldest');
  assert.deepEqual(await other.$$eval('#results h2', (all) => all.map((h) => h.textContent.trim())), titles);
  await other.close();
  await page.close();
});

test('quick date ranges reach the present', async () => {
  const page = await context.newPage();
  for (const [range, found, start] of [
    ['today', 1, today()],
    ['7d', 2, today(6)],
    ['30d', 3, today(29)],
    ['any', 3, '2024-05-01'],
  ]) {
    await page.goto(BASE);
    await page.selectOption('#range', range);
    assert.equal(await page.inputValue('#start-date'), start, range);
    await search(page, 'lately');
    assert.equal(await page.locator('#results article').count(), found, range);
    assert.equal(await page.inputValue('#end-date'), today(), range);
    assert.match(page.url(), new RegExp(`range=${range}&`));
  }
  // Typing a date makes the range custom.
  await page.goto(BASE);
  await page.fill('#start-date', '2024-05-02');
  assert.equal(await page.inputValue('#range'), 'custom');
  await page.fill('#end-date', '2024-05-02');
  await search(page, 'coffee');
  assert.match(await page.textContent('#n-matches'), /^40$/);
  await page.close();
});

test('a slip keeps the form and says what is wrong', async () => {
  const page = await context.newPage();
  // The browser's own checks stop most slips before they are sent.
  await page.goto(BASE);
  await page.uncheck('#screenshot-ocr');
  await page.uncheck('#page-source');
  assert.ok(await page.isDisabled('#search-button'));
  await page.check('#page-source');
  assert.ok(!(await page.isDisabled('#search-button')));

  for (const [slip, status, message] of [
    [() => { document.getElementById('start-date').value = ''; }, 500, '#start-date-error'],
    [() => { document.getElementById('screenshot-ocr').checked = false; document.getElementById('page-source').checked = false; }, 500, '#scope-error'],
    [() => { document.getElementById('start-date').value = '2024-05-05'; document.getElementById('end-date').value = '2024-05-01'; }, 200, '#end-date-error'],
  ]) {
    await page.goto(BASE);
    await page.fill('#query', 'brew coffee');
    await page.selectOption('#range', 'custom');
    await page.evaluate(slip);
    const [response] = await Promise.all([page.waitForNavigation(), page.evaluate(() => document.getElementById('search-form').submit())]);
    assert.equal(response.status(), status, message);
    assert.ok(await page.isVisible(message), message);
    assert.equal(await page.inputValue('#query'), 'brew coffee', message);
  }
  // A slip no browser check stops, sent with Enter: shown in the page, the form kept.
  await page.goto(BASE);
  await page.fill('#start-date', '2024-05-05');
  await page.fill('#end-date', '2024-05-01');
  await search(page, 'brew coffee');
  assert.ok(await page.isVisible('#end-date-error'));
  assert.equal(await page.inputValue('#query'), 'brew coffee');
  assert.equal(await page.inputValue('#start-date'), '2024-05-05');
  const response = await page.goto(BASE + 'search?query=brew&range=any&page-source=on&page=two');
  assert.equal(response.status(), 400);
  assert.ok(await page.isVisible('#page-error'));
  assert.equal(await page.inputValue('#query'), 'brew');
  await page.close();
});

test('dates typed as the browser shows them: no year past 9999, a slip told in that format', async () => {
  const page = await context.newPage();
  await page.goto(BASE);
  // Typing into the year of a filled date field, as a person going back to fix it does.
  const box = await page.locator('#start-date').boundingBox();
  await page.mouse.click(box.x + 80, box.y + box.height / 2);
  await page.keyboard.type('32027');
  assert.match(await page.inputValue('#start-date'), /^\d{4}-\d\d-\d\d$/);

  // A browser without date fields sends what was typed: the browser's own order is read, and
  // anything else is told in that format beside the field, the form kept.
  const language = await page.evaluate(() => navigator.language);
  assert.equal(language, 'en-US', 'the test expects the date format of American English');
  for (const [typed, status, shown] of [['01/04/2027', 200, '2027-01-04'], ['31/12/2026', 500, null]]) {
    await page.goto(BASE);
    await page.fill('#query', 'coffee');
    await page.evaluate(() => { document.getElementById('start-date').type = 'text'; });
    await page.fill('#start-date', typed);
    await page.selectOption('#range', 'custom');
    const [response] = await Promise.all([page.waitForNavigation(), page.evaluate(() => document.getElementById('search-form').submit())]);
    assert.equal(response.status(), status, typed);
    if (shown) {
      assert.equal(await page.inputValue('#start-date'), shown);
      assert.equal(await page.locator('#start-date-error').count(), 0);
    } else {
      assert.equal(await page.textContent('#start-date-error'),
        `“${typed}” is not a day: give the start date as mm/dd/yyyy, for example 05/31/2024.`);
      assert.equal(await page.getAttribute('#start-date', 'aria-describedby'), 'start-date-error');
      assert.equal(await page.inputValue('#query'), 'coffee');
    }
  }
  await page.close();
});

test('search operators', async () => {
  const page = await context.newPage();
  await page.goto(BASE);
  for (const [query, matches] of [
    ['"cold brew coffee"', 20],
    ['coffee -harbour -trap', 140],
    ['yemen OR harbour', 40],
    ['grind*', 20],
    ['qqzzyxv', null],
    ['harb', 'some'],  // an unfinished word
  ]) {
    await search(page, query);
    if (matches === null) assert.ok(await page.isVisible('#no-results'), query);
    else if (matches === 'some') assert.ok(Number(await page.textContent('#n-matches')) > 0, query);
    else assert.equal(await page.textContent('#n-matches'), String(matches), query);
  }
  await search(page, '-coffee');
  assert.match(await page.textContent('#query-error'), /only words to leave out/);
  await page.close();
});

test('a word of the title or the address finds the page, also from an address with only a query', async () => {
  const page = await context.newPage();
  await page.goto(BASE);
  // "ceramic" is only in one site's title; "recipes.example" only in its addresses.
  for (const [query, domain] of [['ceramic', 'shop.example'], ['recipes.example', 'recipes.example']]) {
    for (const box of ['#screenshot-ocr', '#page-source']) {
      await page.goto(BASE);
      await page.uncheck(box);
      await search(page, query);
      const domains = await page.$$eval('#results article .result-domain', (all) => [...new Set(all.map((b) => b.textContent))]);
      assert.deepEqual(domains, [domain], `${query} with ${box} unticked`);
    }
  }
  // Typed or shared with nothing but the words: any time, both texts.
  await page.goto(BASE + 'search?query=ceramic');
  assert.equal(await page.textContent('#n-matches'), '20');
  assert.equal(await page.inputValue('#range'), 'any');
  assert.ok(await page.isChecked('#screenshot-ocr'));
  assert.ok(await page.isChecked('#page-source'));
  await page.close();
});

test('keyboard: "/" to search, j and k through the results, Enter opens one', async () => {
  const page = await context.newPage();
  await page.goto(BASE);
  // The outside page answered here; routing also switches the browser's cache off, so the
  // route is removed again below.
  const outside = (route) => route.fulfill({ contentType: 'text/html', body: '<title>wiki</title>' });
  await context.route('https://wiki.example/**', outside);
  await search(page, 'yemen');
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'query');
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('j');
  await page.keyboard.press('j');
  await page.keyboard.press('k');
  const active = () => page.evaluate(() => [...document.querySelectorAll('#results article:not([hidden])')].findIndex((a) => a.classList.contains('active')));
  assert.equal(await active(), 0);
  await page.keyboard.press('j');
  assert.equal(await active(), 1);
  assert.equal(await page.evaluate(() => document.activeElement.closest('article') === document.querySelectorAll('#results article:not([hidden])')[1]), true);
  const [opened] = await Promise.all([context.waitForEvent('page'), page.keyboard.press('Enter')]);
  await opened.waitForLoadState();
  assert.match(opened.url(), /^https:\/\/wiki\.example\//);
  await opened.close();
  await context.unroute('https://wiki.example/**', outside);
  await page.close();
});

test('keyboard: one Tab stop per result, the arrows reach its buttons, the pages are a skip link or a key away', async () => {
  const page = await context.newPage();
  await page.goto(BASE);
  await search(page, 'coffee');
  const stops = await page.evaluate(() => {
    const cards = [...document.querySelectorAll('#results article:not([hidden])')];
    const tabbable = [...document.querySelectorAll('#results a[href], #results button:not([disabled])')]
      .filter((e) => e.tabIndex >= 0 && e.offsetParent !== null);
    return { cards: cards.length, tabbable: tabbable.length,
      perCard: Math.max(...cards.map((c) => tabbable.filter((e) => c.contains(e)).length)) };
  });
  assert.equal(stops.perCard, 1, JSON.stringify(stops));
  assert.ok(stops.tabbable <= stops.cards, JSON.stringify(stops));

  const cardOf = () => page.evaluate(() => [...document.querySelectorAll('#results article:not([hidden])')].indexOf(document.activeElement.closest('article')));
  await page.locator('#results article:not([hidden]) .result-link').first().focus();
  const first = await cardOf();
  await page.keyboard.press('Tab');
  assert.equal(await cardOf(), first + 1, 'Tab goes to the next result');
  // The arrows walk the result's own buttons, whose names say which page they act on.
  const names = [];
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press('ArrowRight');
    assert.equal(await cardOf(), first + 1);
    names.push(await page.evaluate(() => document.activeElement.textContent.trim()));
  }
  const title = await page.locator('#results article:not([hidden])').nth(first + 1).locator('h2').textContent();
  assert.ok(names.some((n) => n === `Delete this capture of ${title.trim()}…`), names.join(' | '));
  assert.ok(names.some((n) => /^More from this site \(.+\)$/.test(n)), names.join(' | '));

  // A page of results has the focus on its heading (the search box left alone, so that the
  // keys work at once), one Tab before the first result. From the top of the page: the
  // second skip link, then a few Tabs to "Next".
  await page.reload();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'result-summary');
  await page.keyboard.press('Tab');
  assert.equal(await cardOf(), 0, 'the first result is one Tab from the heading');
  await page.locator('a[href="#results"]').first().focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'skip-to-pages');
  await page.keyboard.press('Enter');
  let presses = 0;
  while (presses < 10 && (await page.evaluate(() => document.activeElement.id)) !== 'next-page') {
    await page.keyboard.press('Tab');
    presses++;
  }
  assert.ok(presses < 10, 'Next is a few Tabs after the skip link');
  await page.evaluate(() => document.activeElement.blur());
  await Promise.all([page.waitForNavigation(), page.keyboard.press('n')]);
  assert.match(await page.textContent('#shown-range'), /page 2 of 2/);
  await Promise.all([page.waitForNavigation(), page.keyboard.press('p')]);
  assert.match(await page.textContent('#shown-range'), /page 1 of 2/);
  await page.close();
});

test('the JSON form of a search', async () => {
  const page = await context.newPage();
  const res = await page.request.get(BASE + 'api/search?query=harbour&range=any&screenshot-ocr=on&page-source=on');
  assert.equal(res.status(), 200);
  const json = await res.json();
  assert.equal(json.total_matches, 20);
  assert.equal(json.total_pages, 1);
  assert.equal(json.results.length, 20);
  assert.deepEqual(Object.keys(json.results[0]).sort(), ['domain', 'id', 'screenshot_url', 'snippet', 'timestamp', 'title', 'url']);
  const shot = await page.request.get(new URL(json.results[0].screenshot_url, BASE).href);
  assert.equal(shot.status(), 200);
  await page.close();
});

test('a screenshot whose stored name holds URL characters still loads', async () => {
  const page = await context.newPage();
  await page.goto(BASE);
  await search(page, 'oddity');
  assert.equal(await page.locator('#results article').count(), 1);
  assert.deepEqual(await brokenImages(page), []);
  // The 2,000-character address is shortened for the eye, whole in the link.
  const shown = await page.textContent('#results .result-url');
  assert.ok(shown.length < 100 && shown.includes('…'), shown);
  assert.equal((await page.getAttribute('#results .result-link', 'href')).length, 2000 + 'https://user%40mail:pw@odd.example/'.length);
  await page.close();
});

test('on a phone the search box and the first result are on the first screen, the filters behind a button', async () => {
  const page = await context.newPage();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(BASE);
  assert.equal(await page.isVisible('#range'), false, 'the filters wait behind their button');
  await page.click('#filters-toggle');
  assert.ok(await page.isVisible('#range'));
  assert.equal(await page.getAttribute('#filters-toggle', 'aria-expanded'), 'true');
  await page.click('#filters-toggle');
  await search(page, 'coffee');
  const query = await page.locator('#query').boundingBox();
  const first = await page.locator('#results article').first().boundingBox();
  assert.ok(query.y >= 0 && query.y + query.height <= 844, `search box at ${query.y}`);
  assert.ok(first.y < 844 - 100, `the first result starts at ${first.y} of 844`);
  // Every control a finger reaches is at least 24 px high and wide.
  const small = await page.$$eval('#results a, #results button, #search-form button, #search-form input, #search-form select',
    (all) => all.filter((e) => e.offsetParent !== null && getComputedStyle(e).visibility !== 'hidden')
      .map((e) => [e, e.getBoundingClientRect()]).filter(([, r]) => r.width > 0 && (r.height < 24 || r.width < 24))
      .map(([e, r]) => `${e.className || e.id} ${Math.round(r.width)}x${Math.round(r.height)}`).slice(0, 5));
  assert.deepEqual(small, []);
  await page.close();
});

test('the page fits a phone screen and follows the dark preference', async () => {
  const page = await context.newPage();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.goto(BASE);
  await page.fill('#query', 'coffee OR oddity');
  await Promise.all([page.waitForNavigation(), page.press('#query', 'Enter')]);
  assert.ok((await page.locator('#results article').count()) > 0);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow}px wider than the phone`);
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const [r, g, b] = background.match(/\d+/g).map(Number);
  assert.ok(r + g + b < 150, `the background ${background} is not dark`);
  assert.deepEqual(await brokenImages(page), []);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: join(artifactDir, 'search-phone-dark.png') });
  await page.close();
});

test('browse by day and by site, one card per visit', async () => {
  const page = await context.newPage();
  await page.goto(BASE);
  await Promise.all([page.waitForNavigation(), page.click('#browse-link')]);
  assert.equal(await page.textContent('#n-matches'), '180');
  const days = await page.$$eval('.day-heading a', (all) => all.map((a) => new URL(a.href).searchParams.get('day')));
  assert.equal(days[0], today(), 'newest day first');
  assert.ok(days.includes('2024-05-02'));

  // A day opened directly: its captures only; the two captures in a row of each page make one
  // card that opens to show both.
  await page.goto(BASE + 'search?day=2024-05-02');
  assert.equal(await page.textContent('#n-matches'), '40');
  const stamps = await page.$$eval('#results time', (all) => all.map((t) => t.getAttribute('datetime')));
  assert.ok(stamps.length === 40 && stamps.every((t) => t.startsWith('2024-05-02')), stamps.join());
  const shown = await page.locator('#results article:not([hidden])').count();
  assert.ok(shown < 40 && shown >= 20, `${shown} cards`);
  const toggle = page.locator('.group-toggle').first();
  assert.match(await toggle.textContent(), /^2 captures, 2024-05-02 \d\d:\d\d:\d\d – \d\d:\d\d:\d\d/);
  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  assert.equal(await page.locator('#results article:not([hidden])').count(), shown + 1);
  assert.deepEqual(await brokenImages(page), []);

  // site: keeps a search to one site; "More from this site" lists that site's captures.
  await page.goto(BASE);
  await search(page, 'site:maps.example harbour');
  assert.equal(await page.textContent('#n-matches'), '20');
  await search(page, 'coffee');
  const more = page.locator('#results article:not([hidden]) .site-link').first();
  const domain = await more.evaluate((a) => a.closest('article').querySelector('.result-domain').textContent);
  await Promise.all([page.waitForNavigation(), more.click()]);
  assert.equal(await page.inputValue('#query'), `site:${domain}`);
  const domains = await page.$$eval('#results .result-domain', (all) => [...new Set(all.map((b) => b.textContent))]);
  assert.deepEqual(domains, [domain]);
  await page.close();
});

test('after a search: focus on the heading, the count announced, the query in the title', async () => {
  const page = await context.newPage();
  await page.goto(BASE);
  assert.deepEqual(await seriousViolationsLightAndDark(page), [], 'axe on the first page');
  await search(page, 'coffee');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'result-summary', 'focus on the results heading');
  assert.equal(await page.title(), 'coffee · lumaret - Your Personal Web Archive');
  // The live region was in the page before the count was put into it.
  const live = page.locator('#live-status');
  assert.equal(await live.getAttribute('aria-live'), 'polite');
  await page.waitForFunction(() => /matches? for/.test(document.getElementById('live-status').textContent));
  assert.match(await live.textContent(), /^\d[\d,]* matches for “?coffee”?$|^\d[\d,]* matches for coffee$/);
  // The page as served keeps its own title: the capture side knows the server's pages by address.
  const served = await (await page.request.get(`${BASE}search?query=coffee&range=any`)).text();
  assert.match(served, /<title>lumaret - Your Personal Web Archive<\/title>/);
  assert.deepEqual(await seriousViolationsLightAndDark(page), [], 'axe on the results');

  // Cards in words: no scope tags, the local time as people say it.
  const cards = await page.textContent('#results');
  assert.doesNotMatch(cards, /ocr-text|full-page-text/);
  for (const time of await page.$$eval('#results time', (all) => all.slice(0, 10).map((t) => t.textContent)))
    assert.match(time, /^(today|yesterday) \d\d:\d\d$|^\d{1,2} [A-Z][a-z]+ \d{4}, \d\d:\d\d$/);

  // The full-size view, and back to the result that opened it.
  const first = page.locator('#results article:has(.result-link)').first();
  await first.locator('.result-link').focus();
  await first.locator('.shot-frame').click();
  await page.waitForSelector('#shot-view.show');
  assert.deepEqual(await seriousViolationsLightAndDark(page), [], 'axe on the viewer');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#shot-view', { state: 'hidden' });
  assert.ok(await first.evaluate((card) => card.contains(document.activeElement)), 'focus back on the result');
  await page.close();
});

test('Yesterday among the quick ranges, a day with its neighbours, and a site that can be deleted from its results', async () => {
  const page = await context.newPage();
  await page.goto(BASE);
  await page.selectOption('#range', 'yesterday');
  assert.equal(await page.inputValue('#start-date'), today(1));
  assert.equal(await page.inputValue('#end-date'), today(1));
  await search(page, 'coffee');
  assert.match(page.url(), /range=yesterday&/);
  assert.equal(await page.inputValue('#start-date'), today(1));

  // Yesterday afternoon: only the captures of yesterday between 12:00 and 18:00, the choice
  // kept in the address and in the form.
  await page.selectOption('#time-of-day', 'afternoon');
  await search(page, 'daypart');
  assert.deepEqual(await page.$$eval('#results article time', (all) => all.map((t) => t.getAttribute('datetime')).sort()),
    [`${today(1)} 14:30:00`, `${today(1)} 15:45:00`]);
  assert.match(page.url(), /range=yesterday&.*time-of-day=afternoon/);
  assert.equal((await page.textContent('#time-notice')).trim(), 'Only captures made in the afternoon, 12:00–18:00 · any time of day');
  assert.deepEqual(await seriousViolationsLightAndDark(page), [], 'axe on results of a time of day');
  await page.reload();
  assert.equal(await page.inputValue('#time-of-day'), 'afternoon');
  assert.equal(await page.inputValue('#range'), 'yesterday');
  assert.equal(await page.locator('#results article').count(), 2);
  // Night runs past midnight on each day of the range: yesterday's 23:30, not its evening.
  await page.selectOption('#time-of-day', 'night');
  await search(page, 'daypart');
  assert.deepEqual(await page.$$eval('#results article time', (all) => all.map((t) => t.getAttribute('datetime'))),
    [`${today(1)} 23:30:00`]);

  // A day: its neighbours a click away, several captures a screen, the time of day first.
  await page.goto(`${BASE}search?query=&day=2024-05-02`);
  assert.equal(await page.textContent('#day-title'), 'Thursday, 2 May 2024');
  const onScreen = await page.$$eval('#results article', (all) => all.filter((a) => a.getBoundingClientRect().top < window.innerHeight).length);
  assert.ok(onScreen >= 5, `${onScreen} captures on the first screen of a day`);
  const firstTime = await page.locator('#results article time').first();
  assert.match(await firstTime.textContent(), /^\d\d:\d\d$/);
  const [timeBox, titleBox] = [await firstTime.boundingBox(), await page.locator('#results article h2').first().boundingBox()];
  assert.ok(timeBox.y < titleBox.y, 'the time of day comes first');
  await Promise.all([page.waitForNavigation(), page.click('#prev-day')]);
  assert.equal(await page.textContent('#day-title'), 'Wednesday, 1 May 2024');
  assert.ok((await page.locator('#results article').count()) > 0);
  assert.deepEqual(await seriousViolationsLightAndDark(page), [], 'axe on a day');
  await Promise.all([page.waitForNavigation(), page.click('#next-day')]);
  assert.equal(await page.textContent('#day-title'), 'Thursday, 2 May 2024');

  // A site's own results keep "Delete this site", and offer to delete all of them.
  await page.goto(BASE);
  await search(page, 'coffee');
  const domain = await page.locator('#results .result-domain').first().textContent();
  const host = domain.replace(/:\d+$/, '').toLowerCase();
  await page.goto(`${BASE}search?query=${encodeURIComponent('site:' + host)}&range=any`);
  assert.ok((await page.locator('#results article .delete-site').count()) > 0, 'no "Delete this site" on its own results');
  const shown = await page.textContent('#n-matches');
  assert.equal((await page.textContent('#delete-all-shown')).trim(), `Delete all ${shown} shown…`);
  await Promise.all([page.waitForNavigation(), page.click('#delete-all-shown')]);
  assert.match(await page.textContent('#confirm-counts'), new RegExp(`This deletes ${shown.replace(/,/g, '')} captures`));
  await page.close();
});
