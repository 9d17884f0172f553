#!/usr/bin/env bash
# Checks the Debian package made by package-deb.sh: lintian, the desktop
# entry and AppStream metadata, then installs it on this machine (root),
# runs the installed programs as a fresh user, verifies the systemd units
# and removes it again. The user's data must stay.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
deb="$(PW_BUILD_DIR="${PW_BUILD_DIR:-$root/build}" bash "$root/scripts/package-deb.sh" | tail -n 1)"
echo "package: $deb"

# No errors and no warnings (overrides, each with its reason, are in the package).
lintian --fail-on error,warning "$deb"
desktop-file-validate "$root/packaging/linux/io.github.plotwarden.plotwarden.desktop"
appstreamcli validate --no-net "$root/packaging/linux/io.github.plotwarden.plotwarden.metainfo.xml"

$sudo apt-get install -y -o DPkg::Lock::Timeout=300 "$deb" >/dev/null
trap '$sudo apt-get remove -y -o DPkg::Lock::Timeout=300 plotwarden >/dev/null 2>&1 || true' EXIT
user=pwcheck$$
$sudo useradd --create-home "$user"
home="$(getent passwd "$user" | cut -d: -f6)"
as_user() { $sudo su -s /bin/sh "$user" -c "cd && $*"; }

# The window starts in a fresh home and makes its store in the data folder.
as_user "QT_QPA_PLATFORM=offscreen timeout 15 plotWarden" || [ $? = 124 ]
$sudo test -s "$home/.local/share/plotwarden/config/harvester.db"
echo "plotWarden made its store in ~/.local/share/plotwarden"

# The headless program: usage, then status against a running one.
as_user "plotwarden-headless --help" | grep -q "plotwarden-headless status"
as_user "plotwarden-headless run > headless.log 2>&1 &"
for _ in $(seq 50); do as_user "plotwarden-headless status" >/dev/null 2>&1 && break; sleep 0.2; done
as_user "plotwarden-headless status" | grep -q "^fork"
$sudo pkill -TERM -u "$user" -x plotwarden-head || true
echo "plotwarden-headless answered status"

for unit in plotwarden-headless pw-ca-service; do
  cp "/usr/lib/systemd/system/$unit@.service" "/tmp/$unit@$user.service"
  systemd-analyze verify "/tmp/$unit@$user.service"
  rm -f "/tmp/$unit@$user.service"
done
echo "systemd-analyze accepts the units"
# Their sandbox, tried against a farm of simulated harvesters.
$sudo env PW_BUILD_DIR="${PW_BUILD_DIR:-$root/build}" bash "$root/scripts/check-units.sh"

$sudo apt-get remove -y -o DPkg::Lock::Timeout=300 plotwarden >/dev/null
trap - EXIT
for f in /usr/bin/plotWarden /usr/bin/plotwarden-headless /usr/bin/pw-ca-service /usr/bin/pw-publish \
         /usr/lib/systemd/system/plotwarden-headless@.service; do
  if [ -e "$f" ]; then echo "left after removal: $f"; exit 1; fi
done
$sudo test -s "$home/.local/share/plotwarden/config/harvester.db"
$sudo userdel -r "$user" 2>/dev/null || true
echo "the package installs, runs and removes cleanly"
