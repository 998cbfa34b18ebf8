// The search page in a real browser: the real server on a fixture archive with real WebP
// screenshots, headless Chromium from Debian driven by playwright-core.
//
// Run by ctest under `flock /tmp/lumaret-port5000.lock`, because the server always binds
// 127.0.0.1:5000. Environment: SERVER_BIN, FIXTURE_BIN, ARTIFACT_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const BASE = 'http://127.0.0.1:5000/';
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
  const png = target + '.png';
  await run('convert', [
    '-size', '960x600', `xc:hsl(${hue},35%,96%)`,
    '-fill', `hsl(${hue},55%,45%)`, '-draw', 'rectangle 0,0 960,70',
    '-fill', 'white', '-font', 'DejaVu-Sans-Bold', '-pointsize', '30', '-annotate', '+30+47', label,
    '-fill', '#333333', '-font', 'DejaVu-Sans', '-pointsize', '22',
    '-annotate', '+30+140', 'Fresh coffee, brewed slowly. Notes, prices and recipes.',
    '-fill', `hsl(${hue},30%,80%)`, '-draw', 'rectangle 30,180 930,570',
    png,
  ]);
  await run('cwebp', ['-quiet', '-q', '80', png, '-o', target + '.webp']);
  rmSync(png);
}

// Ready when our own server process is the one listening on the port.
async function waitForServer() {
  for (let i = 0; i < 200; i++) {
    if (server.exitCode !== null) throw new Error(`the server ended with status ${server.exitCode}; is port 5000 taken?`);
    let listeners = '';
    try {
      listeners = execFileSync('lsof', ['-t', '-a', '-iTCP@127.0.0.1:5000', '-sTCP:LISTEN']).toString();
    } catch {
      // nobody listens yet
    }
    const pids = listeners.split(/\s+/).filter(Boolean);
    if (pids.length && !pids.includes(String(server.pid))) throw new Error(`port 5000 is held by process ${pids}`);
    if (pids.includes(String(server.pid))) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the server did not listen on ' + BASE);
}

before(async () => {
  assert.ok(serverBin && fixtureBin && artifactDir, 'SERVER_BIN, FIXTURE_BIN and ARTIFACT_DIR are needed');
  appdata = mkdtempSync(join(tmpdir(), 'lumaret-browser-'));
  profile = mkdtempSync(join(tmpdir(), 'lumaret-chromium-'));
  mkdirSync(artifactDir, { recursive: true });
  mkdirSync(join(appdata, '20240501'));
  fixture = JSON.parse(execFileSync(fixtureBin, [appdata, '20240501']).toString());
  await Promise.all(fixture.screenshots.map((name, i) =>
    makeScreenshot(join(appdata, name), name.split('/')[1], (i * 47) % 360)));

  server = spawn(serverBin, [`--appdata=${appdata}`], { stdio: 'ignore' });
  await waitForServer();
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
    viewport: { width: 1280, height: 900 },
  });
});

after(async () => {
  if (context) await context.close();
  if (server) {
    server.kill('SIGKILL');
    await new Promise((r) => (server.exitCode !== null ? r() : server.once('exit', r)));
  }
  if (appdata) rmSync(appdata, { recursive: true, force: true });
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// Brings every result image into view so the lazy ones load, then reports the broken ones.
async function brokenImages(page) {
  await page.evaluate(async () => {
    for (const img of document.querySelectorAll('#results img.shot')) {
      img.scrollIntoView();
      if (img.complete) continue;
      await Promise.race([
        new Promise((r) => { img.addEventListener('load', r, { once: true }); img.addEventListener('error', r, { once: true }); }),
        new Promise((r) => setTimeout(r, 10000)),
      ]);
    }
  });
  return page.$$eval('#results img.shot', (all) => all.filter((img) => !img.complete || img.naturalWidth === 0).map((img) => img.src));
}

test('search, results, screenshots and paging in Chromium', async () => {
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });

  await page.goto(BASE);
  assert.equal(await page.title(), 'lumaret - Your Personal Web Archive');
  assert.equal(await page.textContent('#n-indexed'), '171');
  assert.equal(await page.inputValue('#start-date'), '2024-05-01');
  assert.equal(await page.inputValue('#end-date'), '2024-05-05');
  assert.ok(await page.isChecked('#screenshot-ocr'));
  assert.ok(await page.isChecked('#page-source'));

  await page.fill('#query', 'Coffee');
  await Promise.all([page.waitForNavigation(), page.press('#query', 'Enter')]);

  assert.equal(await page.inputValue('#query'), 'Coffee');
  assert.equal(await page.textContent('#n-matches'), String(fixture.matches));
  assert.equal(await page.locator('#results article').count(), 150);
  assert.match(await page.textContent('#shown-range'), /page 1 of 2/);
  assert.ok((await page.locator('#results mark').count()) > 0, 'matched words are highlighted');
  assert.equal((await page.locator('#results mark').first().textContent()).toLowerCase(), 'coffee');
  assert.ok((await page.locator('#results .repeat').count()) > 0, 'repeated pages are set off');

  // The hostile title and address stay text: no script ran, no javascript: link exists.
  assert.equal(await page.locator('a[href^="javascript:"]').count(), 0);
  assert.deepEqual(dialogs, []);

  assert.deepEqual(await brokenImages(page), []);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: join(artifactDir, 'search-results.png') });

  // A click on a screenshot shows it full size.
  await page.locator('#results .shot-frame').first().click();
  await page.waitForSelector('#shot-view.show');
  await page.waitForFunction(() => getComputedStyle(document.querySelector('#shot-view')).opacity === '1' &&
    getComputedStyle(document.querySelector('.modal-backdrop')).opacity === '0.5');
  await page.waitForFunction(() => {
    const img = document.querySelector('#shot-view .modal-body img');
    return img.complete && img.naturalWidth === 960;
  });
  await page.screenshot({ path: join(artifactDir, 'search-full-size.png') });
  await page.locator('#shot-view .btn-close').click();
  await page.waitForSelector('#shot-view', { state: 'hidden' });

  // Paging keeps the search and shows the remaining matches.
  await Promise.all([page.waitForNavigation(), page.click('#next-page')]);
  assert.ok(page.url().endsWith('/?page=2'));
  assert.equal(await page.inputValue('#query'), 'Coffee');
  assert.equal(await page.locator('#results article').count(), fixture.matches - 150);
  assert.match(await page.textContent('#shown-range'), /page 2 of 2/);
  assert.deepEqual(await brokenImages(page), []);
  assert.deepEqual(dialogs, []);

  // No results: a clear state, the query kept.
  await page.fill('#query', 'zeppelin');
  await Promise.all([page.waitForNavigation(), page.click('#search-button')]);
  assert.ok(page.url().endsWith('/'), 'a new search starts at the first page');
  assert.ok(await page.isVisible('#no-results'));
  assert.equal(await page.inputValue('#query'), 'zeppelin');
  await page.close();
});

test('the page fits a phone screen', async () => {
  const page = await context.newPage();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(BASE);
  await page.fill('#query', 'coffee brew');
  await Promise.all([page.waitForNavigation(), page.press('#query', 'Enter')]);
  assert.ok((await page.locator('#results article').count()) > 0);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow}px wider than the phone`);
  assert.deepEqual(await brokenImages(page), []);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: join(artifactDir, 'search-phone.png') });
  await page.close();
});
