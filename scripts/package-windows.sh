#!/usr/bin/env bash
# plotWarden-<version>-win64.zip: the Windows programs, the DLLs they need
# (found by walking their imports, nothing else) and Qt's plugins; then the
# check that every import of every file in it is in it or is part of Windows;
# then plotWarden-<version>-setup.exe, the installer of the same files (NSIS,
# packaging/windows/installer.nsi).
#   bash scripts/package-windows.sh [build folder of build-windows.sh]
# Prints the zip's path, then the installer's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-${PW_BUILD_DIR:-$root/build}/win-program}" && pwd)"
prefix="$(bash "$root/scripts/build-windows-deps.sh")"
version=$(sed -n 's/^project(plotWarden VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name="plotWarden-$version-win64"
stage="$build/package/$name"
objdump=x86_64-w64-mingw32-objdump
# Where DLLs come from, in this order: the prefix, then the compiler's runtime.
search=("$prefix/bin" /usr/lib/gcc/x86_64-w64-mingw32/12-posix /usr/x86_64-w64-mingw32/lib)

# Part of every Windows (or of its C runtime): never shipped.
is_system() {
    case "${1,,}" in
        kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | ole32.dll | oleaut32.dll | \
            ws2_32.dll | crypt32.dll | bcrypt.dll | secur32.dll | msvcrt.dll | ucrtbase.dll | \
            api-ms-win-*.dll | comdlg32.dll | winmm.dll | imm32.dll | dwmapi.dll | uxtheme.dll | \
            version.dll | netapi32.dll | userenv.dll | mpr.dll | iphlpapi.dll | dnsapi.dll | \
            wldap32.dll | normaliz.dll | shlwapi.dll | setupapi.dll | winspool.drv | dwrite.dll | \
            d3d9.dll | d3d11.dll | dxgi.dll | authz.dll | psapi.dll | ntdll.dll | comctl32.dll | \
            shcore.dll | wtsapi32.dll | rpcrt4.dll | winhttp.dll | dbghelp.dll | msimg32.dll | \
            usp10.dll | wininet.dll | cfgmgr32.dll | hid.dll | sspicli.dll | ncrypt.dll | \
            propsys.dll | d2d1.dll | opengl32.dll | userenv.dll)
            return 0
            ;;
    esac
    return 1
}
imports() { "$objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p'; }
find_dll() {
    local d
    for d in "${search[@]}"; do
        [ -f "$d/$1" ] && { echo "$d/$1"; return 0; }
    done
    return 1
}

rm -rf "$stage"
mkdir -p "$stage/platforms" "$stage/styles" "$stage/imageformats"
for exe in src/app/plotWarden.exe src/headless/plotwarden-headless.exe tools/pw-ca-service.exe \
    tools/pw-publish.exe; do
    cp "$build/$exe" "$stage/"
done
cp "$prefix/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$prefix/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
cp "$prefix/plugins/imageformats/qico.dll" "$stage/imageformats/"
# Qt's own texts in Chinese (the same Qt 6.4 as the DLLs), found beside the program.
mkdir -p "$stage/translations"
qm=/usr/share/qt6/translations/qtbase_zh_CN.qm
[ -f "$qm" ] || { echo "package: $qm is missing (Debian package qt6-translations-l10n)" >&2; exit 1; }
cp "$qm" "$stage/translations/"
x86_64-w64-mingw32-strip "$stage"/*.exe

# The DLLs: every import, and theirs, until nothing new comes.
changed=1
while [ $changed = 1 ]; do
    changed=0
    while IFS= read -r file; do
        while IFS= read -r dll; do
            is_system "$dll" && continue
            [ -f "$stage/$dll" ] && continue
            src=$(find_dll "$dll") || { echo "package: $dll (imported by $file) is nowhere" >&2; exit 1; }
            cp "$src" "$stage/$dll"
            changed=1
        done < <(imports "$file")
    done < <(find "$stage" -iname '*.exe' -o -iname '*.dll')
done

# Stripped (a third of the size); the smoke test runs what is shipped.
find "$stage" -iname '*.dll' -exec x86_64-w64-mingw32-strip --strip-unneeded {} +

# The check: every import of every file is in the package or part of Windows.
missing=0
while IFS= read -r file; do
    while IFS= read -r dll; do
        is_system "$dll" || [ -f "$stage/$dll" ] || {
            echo "package: ${file#"$stage"/} imports $dll, which is not in it" >&2
            missing=1
        }
    done < <(imports "$file")
done < <(find "$stage" -iname '*.exe' -o -iname '*.dll')
[ $missing = 0 ] || exit 1

# The licences: the program's, and every shipped library's (packaging fails
# when a DLL in it has no entry in packaging/third-party.txt).
cp "$root/LICENSE" "$stage/LICENSE.txt"
bash "$root/scripts/third-party-notices.sh" windows "$stage" >"$stage/THIRD-PARTY-NOTICES.txt"

zip="$build/package/$name.zip"
rm -f "$zip"
(cd "$build/package" && zip -qr "$zip" "$name")
echo "$zip"

# The installer: what it puts in place and what its uninstaller takes away,
# listed from the same staged files.
lists="$build/package/nsis"
mkdir -p "$lists"
: >"$lists/files.nsh"
: >"$lists/unfiles.nsh"
while IFS= read -r dir; do
    win="\$INSTDIR${dir:+\\${dir//\//\\}}"
    echo "SetOutPath \"$win\"" >>"$lists/files.nsh"
    while IFS= read -r file; do
        echo "File \"$stage/${dir:+$dir/}$file\"" >>"$lists/files.nsh"
        echo "Delete \"$win\\$file\"" >>"$lists/unfiles.nsh"
    done < <(find "$stage/$dir" -maxdepth 1 -type f -printf '%f\n' | sort)
    [ -z "$dir" ] || echo "RMDir \"$win\"" >>"$lists/unfiles.nsh"
done < <(cd "$stage" && find . -type d -printf '%P\n' | sort -r)
setup="$build/package/plotWarden-$version-setup.exe"
makensis -V2 -DVERSION="$version" -DICON="$root/packaging/windows/plotwarden.ico" \
    -DFILES="$lists/files.nsh" -DUNFILES="$lists/unfiles.nsh" \
    -DCLOSER="$build/tools/pw-close-running.exe" -DOUTFILE="$setup" \
    "$root/packaging/windows/installer.nsi" >&2
echo "$setup"
