#!/usr/bin/env bash
# Sets up a demo home with simulated forks and a simulated farmer, and starts
# plotWarden there. PW_DEMO_HOME picks the folder (default ./demo-home);
# PW_DEMO_KEEP=1 leaves the simulated harvesters running after the window closes;
# --headless runs plotwarden-headless instead of the window (Ctrl+C ends it;
# `build/src/headless/plotwarden-headless status|start|stop` from another terminal);
# PW_DEMO_SHOWN=N gives N forks a tile (only a few have a simulated client);
# PW_DEMO_ALERTS=1 makes chives misbehave and shortens the alert thresholds.
# An update server (pw-publish serve) offers newer clients of flax and ssd,
# signed with the demo's own key, and a chives package damaged after signing,
# which the program refuses.
set -euo pipefail
headless=0
if [ "${1:-}" = --headless ]; then headless=1; shift; fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PW_BUILD_DIR:-$root/build}"
home="${PW_DEMO_HOME:-$root/demo-home}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target plotWarden plotwarden-headless fork-sim pw-demo-setup pw-ca-service pw-publish

# The simulated farmer, on a free port of 127.0.0.1.
coproc FARMER { exec "$build/tools/fork-sim" farmer 0; }
# Kept now: bash unsets FARMER_PID once the farmer has ended (the alert demo stops it).
farmer_pid="$FARMER_PID"
read -r line <&"${FARMER[0]}"
port="${line##*:}"

stop_demo() {
  kill "$farmer_pid" 2>/dev/null || true
  kill "${CASERVICE_PID:-}" 2>/dev/null || true
  kill "${UPDATE_PID:-}" 2>/dev/null || true
  if [ "${PW_DEMO_KEEP:-0}" != 1 ]; then
    # End every simulated client process of the demo home.
    for exe in /proc/[0-9]*/exe; do
      target="$(readlink "$exe" 2>/dev/null || true)"
      case "$target" in "$home/blockchain/"*) pid="${exe#/proc/}"; kill -9 "${pid%/exe}" 2>/dev/null || true ;; esac
    done
  fi
}
trap stop_demo EXIT

# The farm's certificate service over the demo farmer's CA folders (laid out
# under farmer/ by the setup below; it reads them per request).
mkdir -p "$home/farmer"
"$build/tools/pw-ca-service" --bind 127.0.0.1 --port 0 --data-dir "$home/farmer" >"$home/ca-service.log" 2>&1 &
CASERVICE_PID=$!
for _ in $(seq 100); do grep -q '^listening on' "$home/ca-service.log" && break; sleep 0.1; done
ca_port="$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$home/ca-service.log")"
[ -n "$ca_port" ] || { cat "$home/ca-service.log"; exit 1; }

# The update server, with a signing key of the demo's own (kept between runs).
key="$home/update-key.pem"
if [ ! -f "$key" ] || [ ! -s "$home/update-key.pub" ]; then
  rm -f "$key"
  "$build/tools/pw-publish" keygen "$key" >"$home/update-key.pub"
fi
rm -rf "$home/update-server" "$home/update-src"
mkdir -p "$home/update-server/update"
"$build/tools/pw-publish" serve "$home/update-server" --port 0 >"$home/update-server.log" 2>&1 &
UPDATE_PID=$!
for _ in $(seq 100); do grep -q '^listening on' "$home/update-server.log" && break; sleep 0.1; done
update_addr="$(sed -n 's/^listening on \(.*\)$/\1/p' "$home/update-server.log" | head -n1)"
[ -n "$update_addr" ] || { cat "$home/update-server.log"; exit 1; }

"$build/tools/pw-demo-setup" "$home" "$build/tools/fork-sim" "$port" ${PW_DEMO_SHOWN:+"$PW_DEMO_SHOWN"} --ca-port "$ca_port" ${PW_DEMO_ALERTS:+--alerts} \
  --update-mirror "http://$update_addr" --update-key "$(cat "$home/update-key.pub")" --update-src "$home/update-src"
for version_file in "$home/update-src"/*.version; do
  fork="$(basename "$version_file" .version)"
  "$build/tools/pw-publish" fork "$home/update-server" "$home/update-src/$fork" --name "$fork" \
    --version "$(cat "$version_file")" --key "$key" >/dev/null
done
# Damaged after signing: the program must refuse it and keep the old chives.
chives_zip="$home/update-server/update/blockchain_list/chives.zip"
printf 'tampered' >>"$chives_zip"
# The program runs from a folder of the demo's own, so that a self-update
# replaces that copy and never the build's.
mkdir -p "$home/app"
cp "$build/src/app/plotWarden" "$home/app/plotWarden.new" && mv -f "$home/app/plotWarden.new" "$home/app/plotWarden"
cd "$home"
set +e
if [ "$headless" = 1 ]; then
  # Ends on Ctrl+C (SIGINT) like the service does on SIGTERM; the trap then
  # ends the demo's farmer, servers and (unless kept) harvesters.
  "$build/src/headless/plotwarden-headless" run
  echo "plotwarden-headless ended (status $?)"
  exit 0
fi
"$home/app/plotWarden"
status=$?
# After a self-update the new program runs on as a process of its own: the
# demo's farmer and servers stay until it has ended too.
program_running() {
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null || true)" in "$home/app/"*) return 0 ;; esac
  done
  return 1
}
sleep 2
while program_running; do sleep 1; done
echo "plotWarden ended (status $status)"
