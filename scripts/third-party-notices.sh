#!/usr/bin/env bash
# THIRD-PARTY-NOTICES of a package, made from packaging/third-party.txt.
#   bash scripts/third-party-notices.sh windows|linux [STAGE]
# Prints the notices. With STAGE (a staged Windows package), first checks
# that every library file in it (*.dll below STAGE) is covered by a line of
# the list: one that is not fails with its name, so that no library ships
# without its licence. Exit status: 0 done, 1 a library without an entry or
# a notice that cannot be read, 2 bad usage.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
list="$root/packaging/third-party.txt"
usage() {
    echo "usage: bash scripts/third-party-notices.sh windows|linux [STAGE]" >&2
    exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage
system=$1
case "$system" in windows | linux) ;; *) usage ;; esac
stage=${2:-}
[ -z "$stage" ] || [ -d "$stage" ] || { echo "third-party-notices: $stage: no such folder" >&2; exit 1; }

entries() { grep -v '^\s*#' "$list" | grep -v '^\s*$'; }

if [ -n "$stage" ]; then
    bad=0
    while IFS= read -r file; do
        covered=0
        while IFS='|' read -r _name _version _spdx systems _pkg globs; do
            [ "$systems" = both ] || [ "$systems" = windows ] || continue
            for g in $globs; do
                # shellcheck disable=SC2053 # the list's globs match here
                [[ "${file,,}" == ${g,,} ]] && covered=1
            done
        done < <(entries)
        [ $covered = 1 ] || {
            echo "third-party-notices: $file is shipped but has no entry in packaging/third-party.txt" >&2
            bad=1
        }
    done < <(cd "$stage" && find . -iname '*.dll' -printf '%P\n' | sort)
    [ $bad = 0 ] || exit 1
fi

cat <<HEAD
plotWarden: third-party notices ($system)

plotWarden is licensed under the Apache License 2.0 (LICENSE). It uses the
libraries below, each under its own licence, whose full notice follows.

HEAD
if [ "$system" = windows ]; then
    cat <<'QT'
Qt is used under the GNU Lesser General Public License 3. Its libraries are
shipped as separate DLLs (Qt6*.dll and the plugins in platforms/, styles/
and imageformats/), which you may replace with your own build of Qt 6.4.2;
the source used is Debian 12's qt6-base 6.4.2+dfsg-10 source package
(https://sources.debian.org/src/qt6-base/6.4.2+dfsg-10/). The full text of
the LGPL 3 and of the GPL 3 it builds on follows Qt's notice.

QT
fi
while IFS='|' read -r name version spdx systems pkg globs; do
    [ "$systems" = both ] || [ "$systems" = "$system" ] || continue
    notice="/usr/share/doc/$pkg/copyright"
    [ -r "$notice" ] || { echo "third-party-notices: $notice (the notice of $name) cannot be read" >&2; exit 1; }
    echo "================================================================================"
    echo "$name $version — $spdx"
    [ "$system" = windows ] && [ -n "$globs" ] && echo "Files: $globs"
    echo "================================================================================"
    cat "$notice"
    echo
done < <(entries)
# Debian's notices refer to the licence texts every Debian system has; a
# Windows package carries them itself (the LGPL 3 and the GPL 3 for Qt above all).
if [ "$system" = windows ]; then
    referred=$(while IFS='|' read -r _n _v _s systems pkg _g; do
        [ "$systems" = both ] || [ "$systems" = windows ] || continue
        grep -o '/usr/share/common-licenses/[A-Za-z0-9.+-]*' "/usr/share/doc/$pkg/copyright" || true
    done < <(entries) | sed 's|.*/||; s|[.]$||' | sort -u)
    for l in $(printf '%s\n' $referred LGPL-3 GPL-3 | sort -u); do
        [ -r "/usr/share/common-licenses/$l" ] || continue
        echo "================================================================================"
        echo "The licence text $l, as referred to above"
        echo "================================================================================"
        cat "/usr/share/common-licenses/$l"
        echo
    done
fi
