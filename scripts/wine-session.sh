# Sourced by the Windows scripts.
#
# start_virtual_display FIRST LAST starts Xvfb
# (1920 x 1080) on a free display number between FIRST and LAST, exports
# DISPLAY, keeps its process id in $xvfb and returns once the display takes
# connections. It must come before the first wine command: wine makes its
# desktop then, and one made without a display stays a window-less
# 800 x 600 desktop for every program after it.
start_virtual_display() {
    local n
    for n in $(shuf -i "$1-$2"); do
        # A lock or a socket means another server has that number.
        if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then continue; fi
        Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
        xvfb=$!
        for _ in $(seq 100); do
            if [ -e "/tmp/.X11-unix/X$n" ]; then
                export DISPLAY=":$n"
                return 0
            fi
            kill -0 "$xvfb" 2>/dev/null || break  # lost the number to another server
            sleep 0.1
        done
        kill "$xvfb" 2>/dev/null || true
    done
    echo "no virtual display could be started on :$1 to :$2" >&2
    return 1
}

# set_up_wine_prefix LOG [desktop]: makes the prefix ready (wineboot) and
# sets what the tests and the screenshots rely on: a crash ends the program
# with its backtrace (no debugger that waits), and the fonts Windows asks for
# by name (which wine lacks) come from Liberation Sans, of the same widths as
# Windows' own, not from whatever font fontconfig falls back to. With
# "desktop", wine draws every window inside one virtual desktop window: the
# test programs open and close hundreds of dialogs, and without a window
# manager wine waits about two seconds on each top-level window the X server
# maps or unmaps. Without it, windows are the display's own, as a user sees
# them (the screenshots).
set_up_wine_prefix() {
    local font
    wineboot --init >"$1" 2>&1 || true
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f >/dev/null 2>&1
    for font in "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma" "Segoe UI"; do
        wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$font" /d "Liberation Sans" /f >/dev/null 2>&1
    done
    if [ "${2:-}" = desktop ]; then
        wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1920x1080 /f >/dev/null 2>&1
        wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
    else
        wine reg delete 'HKCU\Software\Wine\Explorer' /v Desktop /f >/dev/null 2>&1 || true
    fi
    # wineboot has made the desktop already: the next start of wine's server
    # makes it again, as set now.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w
}
