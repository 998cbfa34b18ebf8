#!/usr/bin/env bash
# Installs the Debian package into a clean Debian 12 root, runs the installed application on
# the demo scene there, checks the search page, its style sheet and an OCR'd page, then purges
# the package and checks that none of its files is left and the user's archive is.
#
# Usage (as root): tests/package/install_test.sh lumaret_<version>_amd64.deb
# The minimal root that debootstrap makes is kept in $LUMARET_ROOT_CACHE (default
# /var/cache/lumaret/install-test), with the downloaded packages, and unpacked afresh for
# every run. The application and its server run in a network namespace of their own, so that
# port 5000 of this machine is not touched.
set -euo pipefail
deb=$(realpath "$1")
version=$(dpkg-deb -f "$deb" Version)
cache=${LUMARET_ROOT_CACHE:-/var/cache/lumaret/install-test}
start=$(date +%s)
step() { echo "install test: $* ($(($(date +%s) - start)) s)"; }
fail() { echo "install test: FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, mount)"
[ -f "$deb" ] || fail "no package $1"

# The Debian mirrors this machine's apt uses, whatever proxy or mirror /etc/apt names.
sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 2>/dev/null |
  awk '$2 ~ /^bookworm(-updates|-security)?$/' | sort -u)
mirror=$(awk '$2 == "bookworm" {print $1; exit}' <<<"$sources")
[ -n "$mirror" ] || fail "apt on this machine names no Debian 12 (bookworm) mirror"

mkdir -p "$cache/archives/partial"
tarball=$cache/bookworm-minbase.tar
if [ ! -f "$tarball" ]; then
  step "making a Debian 12 root with debootstrap from $mirror"
  rm -rf "$cache/debootstrap"
  debootstrap --variant=minbase --cache-dir="$cache/archives" bookworm "$cache/debootstrap" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || fail "debootstrap failed, see $cache/debootstrap.log"
  tar -C "$cache/debootstrap" -cf "$tarball.tmp" . && mv "$tarball.tmp" "$tarball"
  rm -rf "$cache/debootstrap"
fi

work=$(mktemp -d /var/tmp/lumaret-install-test.XXXXXX)
root=$work/root
cleanup() {
  for m in "$root/var/cache/apt/archives" "$root/proc"; do mountpoint -q "$m" && umount -l "$m"; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$root"
tar -C "$root" -xf "$tarball"
awk '{print "deb " $1 " " $2 " main"}' <<<"$sources" >"$root/etc/apt/sources.list"
# The host's way to the mirror: its proxy and the date checks it turned off for the mirror.
apt-config dump | grep -E '^Acquire::(http|https|ftp)::Proxy|^Acquire::Check-(Valid-Until|Date)' \
  >"$root/etc/apt/apt.conf.d/99host" || true
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
mount -t proc proc "$root/proc"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
find "$root" -xdev -path "$root/proc" -prune -o -print | sed "s|^$root||" | sort >"$work/before"

step "installing $(basename "$deb") and its dependencies"
in_root apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update"; }
in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >>"$work/apt.log" 2>&1 ||
  { tail -30 "$work/apt.log"; fail "the package does not install"; }
in_root dpkg-query -W -f='${Depends}\n' lumaret
in_root dpkg -L lumaret | sort >"$work/files"
in_root lumaret --version | grep -qx "Lumaret $version" || fail "lumaret --version"
in_root /usr/lib/lumaret/Contents/MacOS/server --version | grep -qx "server (Lumaret) $version" ||
  fail "server --version"

step "running the installed application on the demo scene"
mkdir -p "$root/home/someone"
cat >"$work/run.sh" <<'RUN'
set -u
ip link set lo up
chroot "$1" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/someone LANG=C.UTF-8 \
  /usr/bin/lumaret --scene /usr/share/lumaret/demo/scene.json >"$2/app.log" 2>&1 &
app=$!
status=1
for _ in $(seq 600); do
  kill -0 "$app" 2>/dev/null || break
  page=$(curl -s --max-time 5 -d query=zanzibarite -d start-date=2000-01-01 -d end-date=2999-12-31 \
    -d sort=relevance -d page-source=on -d screenshot-ocr=on http://127.0.0.1:5000/ || true)
  # A result for a word that only the screenshot's pixels hold: the page was OCR'd.
  if grep -q '<article class="result' <<<"$page" && grep -q 'Lumaret [0-9]' <<<"$page" &&
     grep -q 'href="/static/bootstrap.min.css' <<<"$page"; then
    printf '%s' "$page" >"$2/page.html"
    curl -s --max-time 5 -o "$2/style.css" -w '%{http_code}' http://127.0.0.1:5000/static/bootstrap.min.css >"$2/style.status"
    status=0
    break
  fi
  sleep 0.5
done
kill -TERM "$app" 2>/dev/null
wait "$app"
echo "application ended with status $?" >>"$2/app.log"
exit $status
RUN
unshare -n bash "$work/run.sh" "$root" "$work" || { cat "$work/app.log"; fail "no search result for the demo page"; }
[ "$(cat "$work/style.status")" = 200 ] && grep -q 'Bootstrap' "$work/style.css" || fail "style sheet not served"
cmp -s "$work/style.css" "$root/usr/share/javascript/bootstrap5/css/bootstrap.min.css" ||
  fail "the style sheet is not the one of libjs-bootstrap5"
[ -f "$root/home/someone/.local/share/lumaret/AppData/lumaret.sqlite" ] || fail "no archive in the user's home"
# GNOME Shell finds the extension among the system's, and it answers only the installed binary.
extension=$root/usr/share/gnome-shell/extensions/lumaret@lumaret.app
[ -f "$extension/extension.js" ] && [ -f "$extension/lumaret.js" ] || fail "no GNOME Shell extension in $extension"
grep -q '"lumaret-executables": \["/usr/lib/lumaret/Contents/MacOS/Lumaret"\]' "$extension/metadata.json" ||
  fail "the extension does not name the installed binary: $(cat "$extension/metadata.json")"

step "purging the package"
in_root apt-get purge -y -qq lumaret >>"$work/apt.log" 2>&1 || fail "apt-get purge"
left=()
while read -r path; do
  [ "$path" = /. ] && continue
  [ -e "$root$path" ] || [ -L "$root$path" ] || continue
  grep -qxF "$path" "$work/before" && continue
  # A folder that another installed package also owns stays.
  [ -d "$root$path" ] && in_root dpkg-query -S "$path" >/dev/null 2>&1 && continue
  left+=("$path")
done <"$work/files"
[ ${#left[@]} -eq 0 ] || fail "files left after purge: ${left[*]}"
[ -f "$root/home/someone/.local/share/lumaret/AppData/lumaret.sqlite" ] || fail "purge removed the user's archive"
step "PASS"
