#!/usr/bin/env bash
# The Windows program end to end under wine, on a virtual display: a home with
# simulated forks (fork-sim.exe installed as each fork's client) and a
# simulated farmer, the automatic start on. The harvesters must start and their
# statistics reach the store (read here with sqlite3); the window is captured
# (win-smoke-<lang>.png in the build folder); closing the window ends the
# program and leaves the harvesters farming; a second start (in Chinese) finds
# them again and counts on.
# With --setup, the installer is run first (silently, as a user would with
# /S) and the installed program is the one started, from its own folder as its
# Start-menu entry starts it; afterwards the uninstaller must take the
# program's files away and leave the farm's (config\, blockchain\).
#   bash scripts/smoke-windows.sh [build folder of build-windows.sh] [--setup plotWarden-<v>-setup.exe]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-${PW_BUILD_DIR:-$root/build}/win-program}" && pwd)"
setup=""
if [ "${2:-}" = --setup ]; then setup="$(cd "$(dirname "$3")" && pwd)/$(basename "$3")"; fi
prefix="$(bash "$root/scripts/build-windows-deps.sh")"
work="$(mktemp -d)"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}"
export WINEPATH="$prefix/bin;/usr/lib/gcc/x86_64-w64-mingw32/12-posix;/usr/x86_64-w64-mingw32/lib"
export LC_ALL=C.UTF-8
home="$work/home"
exe="$build/src/app/plotWarden.exe"
shot="win-smoke"

cleanup() {
    # No service of this run is left to start with the next wine session.
    if [ -n "${headless:-}" ]; then
        wine "$headless" service remove >/dev/null 2>&1 || true
        wine "$home/pw-ca-service.exe" service remove >/dev/null 2>&1 || true
    fi
    [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
    wineserver -k 2>/dev/null || true  # every Windows process of this prefix, the harvesters too
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "windows smoke: $*" >&2
    exit 1
}

# Before the first wine command, which makes wine's desktop on it.
. "$root/scripts/wine-session.sh"
start_virtual_display 90 99
mkdir -p "$WINEPREFIX"
wineserver --persistent
set_up_wine_prefix /dev/null

if [ -n "$setup" ]; then
    # Installed where a user could have chosen; its folder is the farm's home.
    target='C:\plotWarden-smoke'
    home="$WINEPREFIX/drive_c/plotWarden-smoke"
    rm -rf "$home"
    wine "$setup" /S "/D=$target" >"$work/setup-exe.log" 2>&1 || fail "the installer failed: $(cat "$work/setup-exe.log")"
    for f in plotWarden.exe Qt6Core.dll platforms/qwindows.dll "Uninstall plotWarden.exe"; do
        [ -f "$home/$f" ] || fail "the installer did not put $f in place"
    done
    menu="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/plotWarden.lnk"
    [ -f "$menu" ] || fail "the installer made no Start-menu entry"
    exe="$home/plotWarden.exe"
    shot="win-installed"
fi

# The farmer, then the home (three forks shown, all pointed at the farmer).
port=$((20000 + RANDOM % 20000))
wine "$build/tools/fork-sim.exe" farmer "$port" >"$work/farmer.log" 2>&1 &
for _ in $(seq 50); do grep -q listening "$work/farmer.log" && break; sleep 0.2; done
grep -q listening "$work/farmer.log" || fail "the farmer did not start: $(cat "$work/farmer.log")"
wine "$build/tools/pw-demo-setup.exe" "$home" "$build/tools/fork-sim.exe" "$port" >"$work/setup.log" 2>&1 ||
    fail "setup: $(cat "$work/setup.log")"
db="$home/config/harvester.db"
sqlite3 "$db" "UPDATE harvester_list SET checked = 0 WHERE name NOT IN ('chia', 'flax', 'chives')"

farming() {  # harvesters whose challenges reached the store
    sqlite3 "$db" "SELECT COUNT(*) FROM harvester_total WHERE harvests_count > 0 AND name IN ('chia','flax','chives')"
}
counted() { sqlite3 "$db" "SELECT COALESCE(SUM(harvests_count), 0) FROM harvester_total"; }
# This home's harvesters only (other tests' may run beside): their command
# line holds the home's Windows path, whose unique part is the temporary
# folder's name (or the install folder's).
harvesters() {
    local mark
    case "$home" in "$work"/*) mark="$(basename "$work")" ;; *) mark="$(basename "$home")" ;; esac
    pgrep -fc "${mark}.*blockchain.*(chia|flax|chives).*_harvester" || true
}

run_once() {  # run_once LANGUAGE: start, wait for farming, capture, close
    local lang=$1 before=$2
    printf '%s' "$lang" >"$home/config/lang"
    (cd "$home" && exec wine "$exe") >"$work/program-$lang.log" 2>&1 &
    local program=$!
    local ok=""
    for _ in $(seq 120); do
        if [ "$(farming)" -ge 3 ] && [ "$(counted)" -gt "$before" ]; then
            ok=1
            break
        fi
        sleep 1
    done
    [ -n "$ok" ] || fail "$lang: the harvesters' statistics did not reach the store: $(sqlite3 "$db" 'SELECT name, harvests_count FROM harvester_total WHERE harvests_count > 0')"
    sleep 3  # the tiles show the figures
    import -display "$DISPLAY" -window root "$build/$shot-$lang.png"
    # The window's close (WM_CLOSE), as a user's: the program ends by itself.
    wine taskkill /im plotWarden.exe >/dev/null 2>&1 || true
    for _ in $(seq 60); do kill -0 "$program" 2>/dev/null || break; sleep 0.5; done
    kill -0 "$program" 2>/dev/null && fail "$lang: the program did not end after its window closed"
    [ "$(harvesters)" -ge 3 ] || fail "$lang: the harvesters did not keep running"
    echo "windows smoke ($lang): 3 harvesters farming, $(counted) challenges counted, window in $build/$shot-$lang.png"
}

run_once en-US 0
first=$(counted)
# Started again: the running harvesters are found and followed on.
run_once zh-CN "$first"

installed_version() {
    wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\plotWarden' /v DisplayVersion 2>/dev/null |
        sed -n 's/.*REG_SZ *\([^ \r]*\).*/\1/p'
}
ours_running() { wine "$build/tools/pw-close-running.exe" --list "$target" 2>/dev/null | tr -d '\r'; }
start_installed() {  # the window and a headless program of a second home, from the install folder
    mkdir -p "$home/second-home"
    (cd "$home" && exec wine "$exe") >"$work/program-running.log" 2>&1 &
    (cd "$home" && exec wine "$home/plotwarden-headless.exe" run --home "$target\second-home") \
        >"$work/headless-running.log" 2>&1 &
    for _ in $(seq 60); do [ "$(ours_running | wc -l)" -ge 2 ] && return 0; sleep 0.5; done
    fail "the installed programs did not start: $(ours_running)"
}

if [ -n "$setup" ]; then
    version=$(sed -n 's/^project(plotWarden VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
    # The list of installed programs shows the version that runs, also after
    # a self-update put a newer program in place than the installer wrote.
    wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\plotWarden' /v DisplayVersion /d 0.0.1 /f >/dev/null 2>&1
    start_installed
    for _ in $(seq 40); do [ "$(installed_version)" = "$version" ] && break; sleep 0.5; done
    [ "$(installed_version)" = "$version" ] || fail "the uninstall entry says $(installed_version), not the running $version"

    # Installed over the running programs: they are closed first (the
    # harvesters farm on), and the install then succeeds.
    wine "$setup" /S "/D=$target" >"$work/setup-again.log" 2>&1 || fail "the installer over running programs failed"
    [ -z "$(ours_running)" ] || fail "the installer left these running: $(ours_running)"
    grep -q "ending; the harvesters keep running" "$work/headless-running.log" ||
        fail "the headless program did not end cleanly: $(tail -3 "$work/headless-running.log")"
    [ "$(harvesters)" -ge 3 ] || fail "the installer stopped the harvesters"

    # One that does not end (a program of that name that ignores every
    # request): the installer changes nothing and says it failed.
    cp "$home/pw-ca-service.exe" "$work/pw-ca-service.exe"
    cp "$build/tools/fork-sim.exe" "$home/pw-ca-service.exe"
    (cd "$home" && exec wine "$home/pw-ca-service.exe" farmer 0) >"$work/stubborn.log" 2>&1 &
    stubborn=$!
    for _ in $(seq 40); do ours_running | grep -q pw-ca-service && break; sleep 0.5; done
    if wine "$setup" /S "/D=$target" >"$work/setup-stubborn.log" 2>&1; then
        fail "the installer reported success with pw-ca-service.exe still running"
    fi
    cmp -s "$home/pw-ca-service.exe" "$build/tools/fork-sim.exe" || fail "the installer replaced a file of a running program"
    kill "$stubborn" 2>/dev/null; wine taskkill /f /im pw-ca-service.exe >/dev/null 2>&1 || true
    for _ in $(seq 40); do ours_running | grep -q pw-ca-service || break; sleep 0.5; done
    cp "$work/pw-ca-service.exe" "$home/pw-ca-service.exe"
    echo "windows smoke: installed over running programs (closed first); one that does not end fails the install"

    # The headless program as a Windows service of the installed home: its
    # farm takes the running harvesters over and counts on, its status is
    # asked through the control channel, a stop leaves the harvesters
    # farming, and it goes again. (The simulated farmer is a program of the
    # session: wine ends its services when the last one ends.)
    headless="$home/plotwarden-headless.exe"
    printf 'en-US' >"$home/config/lang"
    printf 'not a real password\n' >"$work/account-password"
    accountpw=$(winepath -w "$work/account-password")
    service() { (cd "$home" && wine "$headless" service "$@" --home "$target") 2>&1 | tr -d '\r'; }
    ca() { (cd "$home" && wine "$home/pw-ca-service.exe" service "$@") 2>&1 | tr -d '\r'; }
    # One left by an earlier run that failed half-way goes first.
    service remove >/dev/null 2>&1 || true
    ca remove >/dev/null 2>&1 || true
    said=$(service install --user-password-file "$accountpw") || fail "service install: $said"
    grep -q "installed as a service" <<<"$said" || fail "service install: $said"
    said=$(service start) || fail "service start: $said"
    said=$(service status) || fail "service status: $said"
    grep -q "plotwarden-headless: running (process [0-9]*), starts with Windows" <<<"$said" ||
        fail "service status: $said"
    before=$(counted)
    ok=""
    for _ in $(seq 60); do
        if [ "$(counted)" -gt "$before" ] &&
            (cd "$home" && wine "$headless" status 2>/dev/null | tr -d '\r' | grep -Eq '^chia +farming'); then
            ok=1
            break
        fi
        sleep 1
    done
    [ -n "$ok" ] || fail "the service's farm did not count on: $(cd "$home" && wine "$headless" status 2>&1)"
    said=$(service stop) || fail "service stop: $said"
    grep -q "ending; the harvesters keep running" "$home/log/plotwarden-headless.log" ||
        fail "the service's log: $(tail -5 "$home/log/plotwarden-headless.log")"
    [ "$(harvesters)" -ge 3 ] || fail "the service's stop stopped the harvesters"
    said=$(service remove) || fail "service remove: $said"
    if said=$(service status); then fail "a removed service is still there: $said"; fi
    grep -q "not installed as a service" <<<"$said" || fail "service status after remove: $said"
    # The certificate service likewise, with its firewall rule.
    caport=$((port + 1))
    said=$(ca install --user-password-file "$accountpw" -- --port "$caport" --bind 127.0.0.1 --data-dir "$target") ||
        fail "pw-ca-service install: $said"
    grep -q "The firewall lets TCP port $caport in" <<<"$said" || fail "pw-ca-service install: $said"
    said=$(ca start) || fail "pw-ca-service start: $said"
    for _ in $(seq 20); do grep -q "listening on" "$home/log/pw-ca-service.log" 2>/dev/null && break; sleep 0.5; done
    grep -q "listening on 127.0.0.1:" "$home/log/pw-ca-service.log" || fail "pw-ca-service's log: $(cat "$home/log/pw-ca-service.log")"
    said=$(ca stop) || fail "pw-ca-service stop: $said"
    said=$(ca remove) || fail "pw-ca-service remove: $said"
    echo "windows smoke: the headless program and the certificate service ran as Windows services and went again"

    # The uninstaller, with the programs running: closed, then every file gone.
    start_installed
    # _?= keeps the uninstaller in place, so that it is waited for.
    wine "$home/Uninstall plotWarden.exe" /S "_?=$target" >"$work/uninstall.log" 2>&1 ||
        fail "the uninstaller failed (running there: $(ours_running | tr '\n' ' ')): $(cat "$work/uninstall.log")"
    for f in plotWarden.exe Qt6Core.dll platforms/qwindows.dll; do
        [ ! -e "$home/$f" ] || fail "the uninstaller left $f"
    done
    [ ! -f "$menu" ] || fail "the uninstaller left the Start-menu entry"
    [ -f "$db" ] && [ -d "$home/blockchain/chia" ] || fail "the uninstaller took the farm's files"
    [ -z "$(ours_running)" ] || fail "the uninstaller left these running: $(ours_running)"
    wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\plotWarden' >/dev/null 2>&1 &&
        fail "the uninstaller left its entry in the list of installed programs"
    echo "windows smoke: installed, farmed, uninstalled with the programs running; the farm's files kept"

    # Per machine: into Program Files for every user, as an administrator;
    # each user's farm in their own profile, not beside the program.
    mdir="$WINEPREFIX/drive_c/Program Files/plotWarden"
    uhome="$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')")/plotWarden"
    rm -rf "$mdir" "$uhome"
    wine "$setup" /S /ALLUSERS >"$work/setup-machine.log" 2>&1 || fail "the per-machine install failed: $(cat "$work/setup-machine.log")"
    for f in plotWarden.exe plotwarden-headless.exe plotwarden-for-all-users "Uninstall plotWarden.exe"; do
        [ -f "$mdir/$f" ] || fail "the per-machine install did not put $f in $mdir"
    done
    wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\plotWarden' /v DisplayVersion 2>/dev/null |
        grep -q "$version" || fail "the per-machine install made no uninstall entry for every user"
    (cd "$mdir" && wine "$mdir/plotwarden-headless.exe" status >/dev/null 2>&1) || true
    [ -d "$uhome" ] || fail "the per-machine program did not keep its farm in the user's profile ($uhome)"
    [ ! -e "$mdir/config" ] || fail "the per-machine program made its farm beside itself"
    # (_?= takes no path with a blank: the uninstaller runs from a copy of
    # itself and is waited for by what it removes.)
    wine "$mdir/Uninstall plotWarden.exe" /S >"$work/uninstall-machine.log" 2>&1 ||
        fail "the per-machine uninstaller failed: $(cat "$work/uninstall-machine.log")"
    for _ in $(seq 60); do [ -e "$mdir/plotWarden.exe" ] || break; sleep 0.5; done
    [ ! -e "$mdir/plotWarden.exe" ] || fail "the per-machine uninstaller left plotWarden.exe"
    for _ in $(seq 60); do
        wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\plotWarden' >/dev/null 2>&1 || break
        sleep 0.5
    done
    wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\plotWarden' >/dev/null 2>&1 &&
        fail "the per-machine uninstaller left its entry"
    [ -d "$uhome" ] || fail "the per-machine uninstaller took a user's farm"
    echo "windows smoke: installed for every user and uninstalled; the user's farm kept in their profile"
fi
