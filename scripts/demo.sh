#!/usr/bin/env bash
# Sets up a demo home with simulated forks and a simulated farmer, and starts
# plotWarden there. PW_DEMO_HOME picks the folder (default ./demo-home);
# PW_DEMO_KEEP=1 leaves the simulated harvesters running after the window closes;
# PW_DEMO_SHOWN=N gives N forks a tile (only a few have a simulated client);
# PW_DEMO_ALERTS=1 makes chives misbehave and shortens the alert thresholds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PW_BUILD_DIR:-$root/build}"
home="${PW_DEMO_HOME:-$root/demo-home}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target plotWarden fork-sim pw-demo-setup pw-ca-service

# The simulated farmer, on a free port of 127.0.0.1.
coproc FARMER { exec "$build/tools/fork-sim" farmer 0; }
read -r line <&"${FARMER[0]}"
port="${line##*:}"

stop_demo() {
  kill "$FARMER_PID" 2>/dev/null || true
  kill "${CASERVICE_PID:-}" 2>/dev/null || true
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


"$build/tools/pw-demo-setup" "$home" "$build/tools/fork-sim" "$port" ${PW_DEMO_SHOWN:+"$PW_DEMO_SHOWN"} --ca-port "$ca_port" ${PW_DEMO_ALERTS:+--alerts}
cd "$home"
set +e
"$build/src/app/plotWarden"
echo "plotWarden ended (status $?)"
