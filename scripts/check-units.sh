#!/usr/bin/env bash
# Tries the systemd units' sandbox against a real farm. CI machines have no
# systemd to run the units, so this does what they do by other means:
#  - their exposure scores (systemd-analyze security --offline), which must
#    stay below the bounds below;
#  - a farm of five simulated harvesters run the way the headless unit runs
#    it: as a user of its own, UMask=0077, no capabilities, no new
#    privileges, other users' processes hidden (ProtectProc=invisible, as a
#    /proc with hidepid=invisible); the harvesters must farm, and a second
#    start of the program must find them running by its process scan;
#  - the certificate service the same way, answering one request;
#  - every system call the programs and the clients made (strace) must be one
#    SystemCallFilter=@system-service allows, and every socket family one
#    RestrictAddressFamilies allows.
# Usage: scripts/check-units.sh   (as root; PW_BUILD_DIR: the build tree)
# Exit status: 0 when all holds, 1 when something does not, 2 when it cannot run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PW_BUILD_DIR:-$root/build}"
if [ "$(id -u)" -ne 0 ]; then
  echo "check-units.sh: run it as root (it makes a user of its own)" >&2
  exit 2
fi
for tool in strace setpriv unshare systemd-analyze python3 curl; do
  command -v "$tool" >/dev/null || { echo "check-units.sh: $tool is needed" >&2; exit 2; }
done

fail() { echo "check-units.sh: $*" >&2; exit 1; }

work="$(mktemp -d /tmp/pw-units.XXXXXX)"
user="pwunit$$"
cleanup() {
  pkill -9 -u "$user" 2>/dev/null || true
  sleep 0.5
  userdel -r "$user" 2>/dev/null || true
  [ "${PW_UNITS_KEEP:-0}" = 1 ] && echo "kept: $work" || rm -rf "$work"
}
trap cleanup EXIT

# Exposure: the bounds are a little above today's figures (2.2 and 3.1).
for pair in plotwarden-headless:30 pw-ca-service:40; do
  unit="${pair%%:*}"
  cp "$root/packaging/systemd/$unit@.service" "$work/$unit@$user.service"
  systemd-analyze security --offline=true --no-pager --threshold="${pair##*:}" \
    "$work/$unit@$user.service" >"$work/$unit.security" ||
    fail "$unit@.service is more exposed than allowed: $(tail -n 1 "$work/$unit.security")"
  echo "$unit@.service: $(grep -o 'exposure level.*' "$work/$unit.security")"
done

useradd --create-home "$user"
home="$(getent passwd "$user" | cut -d: -f6)"
bin="$work/bin"
mkdir -p "$bin" "$work/out"
cp "$build/src/headless/plotwarden-headless" "$build/tools/fork-sim" "$build/tools/pw-demo-setup" \
  "$build/tools/pw-ca-service" "$bin/"
chmod 755 "$work" "$bin" "$bin"/*
chown "$user" "$work/out"
as_user() { setpriv --reuid="$user" --regid="$user" --init-groups env HOME="$home" "$@"; }
# What the headless unit's sandbox does, as far as it can be done here.
sandboxed() {
  local trace="$1"
  shift
  unshare --mount --propagation private -- bash -c '
    mount -t proc -o hidepid=invisible proc /proc || exit 3
    exec setpriv --reuid="$0" --regid="$0" --init-groups --no-new-privs \
      --bounding-set=-all --inh-caps=-all --ambient-caps=-all env HOME="$1" \
      bash -c "cd && umask 0077 && exec strace -I1 -f -qq -o \"\$0\" \"\$@\"" "$2" "${@:3}"' \
    "$user" "$home" "$trace" "$@"
}
# Ends the traced program itself (a signal to strace only detaches it), then
# strace, which would wait for the harvesters: they farm on, untraced.
end_traced() {
  pkill -TERM -u "$user" -x "$2" || true
  gone() { ! pgrep -u "$user" -x "$1" >/dev/null; }
  wait_for 30 gone "$2" || fail "$2 did not end on SIGTERM"
  pkill -TERM -u "$user" -x strace || true
  wait "$1" || true
}
status() { as_user "$bin/plotwarden-headless" status --home "$home/farm" 2>/dev/null || true; }
farming() { status | grep -c " farming " || true; }
wait_for() {  # seconds, then a command that must succeed
  local n="$1"
  shift
  for _ in $(seq $((n * 5))); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}

as_user "$bin/fork-sim" farmer 0 >"$work/out/farmer.txt" 2>&1 &
wait_for 10 grep -q listening "$work/out/farmer.txt" || fail "the simulated farmer did not start"
port="$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$work/out/farmer.txt" | head -n 1)"
as_user "$bin/pw-demo-setup" "$home/farm" "$bin/fork-sim" "$port" >/dev/null

# The farm's automatic start takes the five harvesters one chain after another.
sandboxed "$work/out/headless-1.trace" "$bin/plotwarden-headless" run --home "$home/farm" \
  >"$work/out/headless-1.txt" 2>&1 &
first=$!
all_farming() { [ "$(farming)" -ge 5 ]; }
wait_for 120 all_farming ||
  fail "five harvesters did not farm in the sandbox: $(status; tail -n 20 "$work/out/headless-1.txt")"
echo "five harvesters farm in the headless unit's sandbox"
end_traced "$first" plotwarden-head
# The harvesters farm on; a new start finds them by its process scan, with
# other users' processes hidden.
sandboxed "$work/out/headless-2.trace" "$bin/plotwarden-headless" run --home "$home/farm" \
  >"$work/out/headless-2.txt" 2>&1 &
second=$!
wait_for 30 all_farming ||
  fail "a second start did not find the harvesters: $(status; tail -n 20 "$work/out/headless-2.txt")"
echo "a second start finds them running"
as_user "$bin/plotwarden-headless" stop all --home "$home/farm" >/dev/null
none_farming() { [ "$(farming)" -eq 0 ]; }
wait_for 60 none_farming || fail "stop all left harvesters farming: $(status)"
end_traced "$second" plotwarden-head

# The certificate service answers in the same sandbox (on a free port, so no
# CAP_NET_BIND_SERVICE is needed here).
sandboxed "$work/out/ca.trace" "$bin/pw-ca-service" --bind 127.0.0.1 --port 0 \
  --data-dir "$home/farm/farmer" >"$work/out/ca.txt" 2>&1 &
ca=$!
wait_for 10 grep -q '^listening on' "$work/out/ca.txt" || fail "pw-ca-service did not start: $(cat "$work/out/ca.txt")"
ca_port="$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/out/ca.txt")"
code="$(curl -s -o "$work/out/ca.zip" -w '%{http_code}' "http://127.0.0.1:$ca_port/ssl?name=chia")"
[ "$code" = 200 ] || fail "pw-ca-service answered $code in the sandbox"
end_traced "$ca" pw-ca-service
echo "the certificate service answers in the same sandbox"

python3 - "$root/packaging/systemd" "$work"/out/*.trace <<'EOF'
import pathlib, re, subprocess, sys

def expand(group, seen):
    out = set()
    text = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", group],
                          capture_output=True, text=True, check=True).stdout
    for line in text.splitlines()[1:]:
        t = line.strip()
        if not t or t.startswith("#"):
            continue
        if t.startswith("@"):
            if t not in seen:
                seen.add(t)
                out |= expand(t, seen)
        else:
            out.add(t)
    return out

def setting(unit, key):
    for line in pathlib.Path(unit).read_text().splitlines():
        if line.startswith(key + "="):
            return line.split("=", 1)[1].split()
    sys.exit(f"{unit}: no {key}")

units = sys.argv[1]
call = re.compile(r"^\d+\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()")
family = re.compile(r"\bsocket\((AF_\w+)")
bad = False
for trace in sys.argv[2:]:
    unit = f"{units}/{'pw-ca-service' if 'ca.trace' in trace else 'plotwarden-headless'}@.service"
    allowed = set()
    for group in setting(unit, "SystemCallFilter"):
        allowed |= expand(group, set()) if group.startswith("@") else {group}
    families = set(setting(unit, "RestrictAddressFamilies"))
    used, fams = set(), set()
    for line in open(trace, errors="replace"):
        m = call.match(line)
        if m:
            used.add(m.group(1) or m.group(2))
        f = family.search(line)
        if f:
            fams.add(f.group(1))
    outside = sorted(used - allowed)
    name = pathlib.Path(trace).name
    print(f"{name}: {len(used)} system calls, socket families {' '.join(sorted(fams))}")
    if outside:
        print(f"{name}: outside the unit's SystemCallFilter: {' '.join(outside)}")
        bad = True
    if fams - families:
        print(f"{name}: socket families the unit refuses: {' '.join(sorted(fams - families))}")
        bad = True
sys.exit(1 if bad else 0)
EOF
echo "the units' sandbox holds the farm"
