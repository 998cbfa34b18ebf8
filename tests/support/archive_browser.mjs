// What the browser tests share: a fixture archive in a temporary AppData folder, the real
// server on it (port 5000: the caller holds the port lock, see tests/browser/CMakeLists.txt),
// headless Chromium from Debian, and the clean-up of all three. Playwright's `chromium` is
// handed in, since it is installed beside the tests (tests/browser/node_modules).
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const BASE = 'http://127.0.0.1:5000/';

// A safety net, not a measure: a busy machine only makes the wait longer.
const SERVER_START_LIMIT_MS = 120000;

// A fresh AppData folder with the fixture's archive of day `day`; the fixture's description.
export function makeArchive(fixtureBin, prefix, day = '20240501') {
  const appdata = mkdtempSync(join(tmpdir(), prefix));
  mkdirSync(join(appdata, day));
  const fixture = JSON.parse(execFileSync(fixtureBin, [appdata, day]).toString() || '{}');
  return { appdata, fixture };
}

// Ready when our own server process is the one listening on the port.
async function waitForServer(server) {
  const deadline = Date.now() + SERVER_START_LIMIT_MS;
  while (Date.now() < deadline) {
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

// The real server on `appdata`, once it listens.
export async function startServer(serverBin, appdata) {
  const server = spawn(serverBin, [`--appdata=${appdata}`], { stdio: 'ignore' });
  try {
    await waitForServer(server);
  } catch (e) {
    await stopServer(server);
    throw e;
  }
  return server;
}

export async function stopServer(server) {
  if (!server) return;
  server.kill('SIGKILL');
  await new Promise((r) => (server.exitCode !== null || server.signalCode !== null ? r() : server.once('exit', r)));
}

// Headless Chromium with a profile of its own, kept off the network.
export async function launchBrowser(chromium) {
  const profile = mkdtempSync(join(tmpdir(), 'lumaret-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
    viewport: { width: 1280, height: 900 },
  });
  return { context, profile };
}

// Ends what the test started, in order, and removes the folders.
export async function cleanUp({ context, server, folders = [] }) {
  if (context) await context.close();
  await stopServer(server);
  for (const folder of folders) if (folder) rmSync(folder, { recursive: true, force: true });
}
