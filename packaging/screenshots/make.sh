#!/usr/bin/env bash
# Makes the screenshots that the AppStream metadata names: the search page after a search of
# the demo scene's archive, and the control view (taken from the tray test's window shot).
# Usage: packaging/screenshots/make.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
out=$PWD/packaging/screenshots
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The demo scene in a network namespace of its own: its port 5000 is not this machine's.
cat >"$work/run.sh" <<'RUN'
set -eu
ip link set lo up
XDG_DATA_HOME=$2/data XDG_CONFIG_HOME=$2/config "$1/Lumaret.app/Contents/MacOS/Lumaret" \
  --scene app/resources/demo/scene.json >"$2/app.log" 2>&1 &
app=$!
node --input-type=module - "$3" <<'JS'
import { chromium } from './tests/browser/node_modules/playwright-core/index.mjs';
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
for (let attempt = 0; ; attempt++) {
  try {
    await page.goto('http://127.0.0.1:5000/');
    await page.fill('input[name=query]', 'zanzibarite');
    await Promise.all([page.waitForNavigation(), page.press('input[name=query]', 'Enter')]);
    if (await page.locator('article.result').count() > 0) break;
  } catch (e) { if (attempt > 120) throw e; }
  if (attempt > 120) throw new Error('no result');
  await new Promise((r) => setTimeout(r, 1000));
}
await page.screenshot({ path: process.argv[2] + '/search-page.png' });
await browser.close();
JS
kill -TERM "$app"
wait "$app" || true
RUN
unshare -n bash "$work/run.sh" "$build" "$work" "$out"
echo "made $out/search-page.png"
# The control view in its window (no tray) on a bare X server, also in a namespace of its
# own since the application starts its server.
cat >"$work/view.sh" <<'VIEW'
set -u
ip link set lo up
Xvfb :97 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
x=$!
export DISPLAY=:97 XDG_CONFIG_HOME=$2/config XDG_DATA_HOME=$2/data XDG_RUNTIME_DIR=$2
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.2; done
"$1/Lumaret.app/Contents/MacOS/Lumaret" >"$2/view.log" 2>&1 &
app=$!
for _ in $(seq 100); do
  id=$(xdotool search --onlyvisible --name '^Lumaret$' 2>/dev/null | head -1)
  [ -n "$id" ] && break
  sleep 0.3
done
sleep 2
import -window "$id" "$3/control-view.png"
kill -TERM "$app"; wait "$app"
kill "$x"
VIEW
unshare -n bash "$work/view.sh" "$build" "$work" "$out"
echo "made $out/control-view.png"
