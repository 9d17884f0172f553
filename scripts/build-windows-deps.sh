#!/usr/bin/env bash
# The Windows dependencies of plotWarden (x86_64-w64-mingw32, posix threads),
# in one prefix, from Debian 12's own source packages.
#
#   bash scripts/build-windows-deps.sh          # prints the prefix's path
#
# The manifest below (versions and what is built) names the prefix: it lives
# in $PW_WIN_CACHE/<key>/prefix (default ~/.cache/plotwarden/win-deps), and a
# second run finds it there at no cost. A first run takes, in this order:
#   1. that cache folder, when it is complete;
#   2. the prebuilt prefix of ../shared/win-deps (PW_SHARED_DIR), when its
#      MANIFEST holds exactly this manifest: unpacked (2 s) and moved to the
#      cache folder;
#   3. a build from source: about 100 processor-minutes, 50-55 minutes on two
#      cores (qtbase 70 of them). Steps can be named to run only those
#      (zlib openssl curl libarchive sqlite yamlcpp gtest httplib qtbase).
# Needs: g++-mingw-w64-x86-64-posix, cmake, ninja-build, perl, tclsh,
# dpkg-dev, qt6-base-dev-tools (moc, rcc, uic of the same Qt 6.4.2).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

read -r -d '' MANIFEST <<'EOF' || true
# Windows dependency prefix (x86_64-w64-mingw32, posix threads, gcc 12 from Debian 12), built by build-deps.sh
# with PREFIX=/opt/plotwarden/win/prefix; win-deps.tar.xz unpacks to prefix/.
qt6-base 6.4.2+dfsg-10          Core Gui Widgets Network Test; windows platform + styles plugins; shared, release
openssl 3.0.20-1~deb12u2        shared libraries only (libcrypto-3-x64.dll, libssl-3-x64.dll)
curl 7.88.1-10+deb12u15         libcurl.dll, Schannel TLS, HTTP/HTTPS only, zlib
libarchive 3.6.2-1+deb12u4      libarchive.dll, Windows CNG crypto (zip AES), zlib
sqlite3 3.40.1-2+deb12u2        libsqlite3-0.dll (amalgamation), threadsafe
yaml-cpp 0.7.0+dfsg-8           static
googletest 1.12.1-0.2           static gtest + gmock
zlib 1.2.13.dfsg-1              libzlib.dll (+ libz.dll.a / libz.a aliases)
cpp-httplib 0.11.4+ds-1+deb12u1 header only
EOF
key=$(printf '%s\n' "$MANIFEST" | sha256sum | cut -c1-16)
cache="${PW_WIN_CACHE:-$HOME/.cache/plotwarden/win-deps}"
top="$cache/$key"
PREFIX="$top/prefix"
shared="${PW_SHARED_DIR:-$root/../shared}/win-deps"
# The prebuilt prefix names its build path in its .pc and CMake files.
BUILT_AS=/opt/plotwarden/win/prefix

say() { echo "windows deps: $*" >&2; }

relocate() {  # rewrites the prefix's own path in its text files
    grep -rlI --null -e "$1" "$PREFIX" | xargs -0 -r sed -i "s#$1#$PREFIX#g"
}

if [ $# -eq 0 ] && [ -f "$top/complete" ]; then
    echo "$PREFIX"
    exit 0
fi
mkdir -p "$top"
printf '%s\n' "$MANIFEST" >"$top/MANIFEST"

if [ $# -eq 0 ] && [ -f "$shared/MANIFEST" ] && [ -f "$shared/win-deps.tar.xz" ] &&
    cmp -s <(printf '%s\n' "$MANIFEST") "$shared/MANIFEST"; then
    say "unpacking the prebuilt prefix of $shared"
    rm -rf "$PREFIX" "$top/unpack"
    mkdir -p "$top/unpack"
    tar -C "$top/unpack" -xJf "$shared/win-deps.tar.xz"
    mv "$top/unpack/prefix" "$PREFIX"
    rmdir "$top/unpack"
    relocate "$BUILT_AS"
    touch "$top/complete"
    echo "$PREFIX"
    exit 0
fi

# ---------------------------------------------------------------- from source
say "building from Debian's sources into $PREFIX (50-55 minutes on two cores)"
HOST=x86_64-w64-mingw32
JOBS="${JOBS:-$(nproc)}"
SRC="$top/src" BLD="$top/build" LOGS="$top/logs"
mkdir -p "$SRC" "$BLD" "$LOGS" "$PREFIX"
export CC=$HOST-gcc-posix CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib RC=$HOST-windres WINDRES=$HOST-windres
export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig:$PREFIX/share/pkgconfig" PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=
TC="$root/cmake/windows-toolchain.cmake"

# Source packages from the archive the machine's binary packages come from,
# through a source list of our own: the system's apt settings stay as they are.
APT=(-o Dir::Etc::sourcelist="$top/apt/src.list" -o Dir::Etc::sourceparts=- -o Dir::State::Lists="$top/apt/lists")
if [ ! -f "$top/apt/src.list" ]; then
    mkdir -p "$top/apt/lists/partial"
    uri=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [ -n "$uri" ] || uri=$(awk '$1=="deb"{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
    echo "deb-src ${uri:-http://deb.debian.org/debian} bookworm main" >"$top/apt/src.list"
    echo "deb-src ${uri:-http://deb.debian.org/debian} bookworm-updates main" >>"$top/apt/src.list"
    apt-get "${APT[@]}" update >/dev/null
fi

run() {  # run NAME COMMAND...: its output in the logs, its time on stderr
    local name=$1 t0
    shift
    t0=$(date +%s)
    if ! nice -n 10 "$@" >"$LOGS/$name.log" 2>&1; then
        say "$name failed: see $LOGS/$name.log"
        tail -20 "$LOGS/$name.log" >&2
        return 1
    fi
    say "$name: $(($(date +%s) - t0)) s"
}

source_of() {  # the unpacked source of a Debian source package (its patches applied)
    local pkg=$1 dsc dir
    (
        cd "$SRC"
        ls "${pkg}"_*.dsc >/dev/null 2>&1 || apt-get "${APT[@]}" source --download-only "$pkg" >/dev/null
        dsc=$(ls "${pkg}"_*.dsc | sort -V | tail -1)
        dir="$SRC/$pkg-src"
        [ -d "$dir" ] || dpkg-source -x "$dsc" "$dir" >/dev/null
        echo "$dir"
    )
}

cmake_project() {  # cmake_project NAME SOURCE [options...]
    local name=$1 s=$2
    shift 2
    rm -rf "${BLD:?}/$name"
    run "$name-configure" cmake -G Ninja -S "$s" -B "$BLD/$name" -DCMAKE_TOOLCHAIN_FILE="$TC" \
        -DPW_WIN_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" "$@"
    run "$name-build" cmake --build "$BLD/$name" --parallel "$JOBS"
    run "$name-install" cmake --install "$BLD/$name"
}

step_zlib() {
    local s
    s=$(source_of zlib)
    # Debian's source drops win32/, whose version resource zlib's CMake build wants: a stub.
    mkdir -p "$s/win32"
    printf '1 VERSIONINFO\nFILEVERSION 1,2,13,0\nPRODUCTVERSION 1,2,13,0\nBEGIN\nEND\n' >"$s/win32/zlib1.rc"
    cmake_project zlib "$s"
    # Consumers link -lz.
    cp "$PREFIX/lib/libzlib.dll.a" "$PREFIX/lib/libz.dll.a"
    cp "$PREFIX/lib/libzlibstatic.a" "$PREFIX/lib/libz.a"
    rm -rf "$PREFIX/share/man"
}

step_openssl() {
    local s
    s=$(source_of openssl)
    rm -rf "$BLD/openssl"
    mkdir -p "$BLD/openssl"
    # Its Configure adds the cross prefix to the tool names itself.
    local tools=(env CC=gcc-posix CXX=g++-posix AR=ar RANLIB=ranlib RC=windres WINDRES=windres)
    (
        cd "$BLD/openssl"
        run openssl-configure "${tools[@]}" perl "$s/Configure" mingw64 --cross-compile-prefix=$HOST- shared \
            no-tests --prefix="$PREFIX" --libdir=lib --openssldir="$PREFIX/ssl"
        run openssl-build "${tools[@]}" make -j"$JOBS" build_libs
        run openssl-install "${tools[@]}" make install_dev
    )
    rm -f "$PREFIX/lib/libcrypto.a" "$PREFIX/lib/libssl.a"
}

step_curl() {
    # Schannel: the Windows certificate store, which the machine's
    # administrators keep, and no OpenSSL in curl's way.
    cmake_project curl "$(source_of curl)" -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
        -DENABLE_MANUAL=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
        -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON \
        -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DHTTP_ONLY=ON -DENABLE_UNICODE=ON
}

step_libarchive() {
    local s
    s=$(source_of libarchive)
    # It looks for "Bcrypt.h" and links "Bcrypt": on a case-sensitive host that
    # misses mingw's bcrypt and silently builds zip without encryption.
    sed -i 's/"Bcrypt.h"/"bcrypt.h"/; s/LIST(APPEND ADDITIONAL_LIBS "Bcrypt")/LIST(APPEND ADDITIONAL_LIBS "bcrypt")/' \
        "$s/CMakeLists.txt"
    cmake_project libarchive "$s" -DBUILD_SHARED_LIBS=ON -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF \
        -DENABLE_CAT=OFF -DENABLE_CNG=ON -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
        -DENABLE_ZLIB=ON -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_BZip2=OFF \
        -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_ICONV=OFF \
        -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_WERROR=OFF -DWINDOWS_VERSION=WIN7
    grep -q 'define HAVE_BCRYPT_H 1' "$BLD/libarchive/config.h" || {
        say "libarchive was configured without Windows CNG: zip encryption would be missing"
        return 1
    }
    rm -f "$PREFIX/lib/libarchive_static.a"
    rm -rf "$PREFIX/share/man"
}

step_sqlite() {
    local s
    s=$(source_of sqlite3)
    rm -rf "$BLD/sqlite"
    mkdir -p "$BLD/sqlite" "$PREFIX/bin" "$PREFIX/lib/pkgconfig" "$PREFIX/include"
    # Its configure cannot cross-compile (it picks the Unix layer): the
    # amalgamation is made natively, then compiled by mingw.
    (
        cd "$BLD/sqlite"
        run sqlite-configure env -u CC -u CXX -u AR -u RANLIB -u RC "$s/configure" --disable-tcl \
            --disable-readline --disable-editline TCLSH_CMD=tclsh
        run sqlite-amalgamation env -u CC -u CXX -u AR -u RANLIB -u RC make sqlite3.c
        run sqlite-build "$CC" -O2 -shared -o libsqlite3-0.dll sqlite3.c -DSQLITE_ENABLE_COLUMN_METADATA=1 \
            -DSQLITE_ENABLE_MATH_FUNCTIONS -DSQLITE_THREADSAFE=1 -Wl,--out-implib,libsqlite3.dll.a
        install -m755 libsqlite3-0.dll "$PREFIX/bin/"
        install -m644 libsqlite3.dll.a "$PREFIX/lib/"
        install -m644 sqlite3.h "$s/src/sqlite3ext.h" "$PREFIX/include/"
    )
    cat >"$PREFIX/lib/pkgconfig/sqlite3.pc" <<PC
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: SQLite
Description: SQL database engine
Version: 3.40.1
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
PC
}

step_yamlcpp() {
    # Static: yaml-cpp 0.7's DLL wants YAML_CPP_DLL defined by every user.
    cmake_project yamlcpp "$(source_of yaml-cpp)" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
        -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_CPP_INSTALL=ON
}

step_gtest() {
    cmake_project gtest "$(source_of googletest)" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
        -Dgtest_disable_pthreads=OFF
}

step_httplib() {
    local s
    s=$(source_of cpp-httplib)
    install -D -m644 "$s/httplib.h" "$PREFIX/include/httplib.h"
    mkdir -p "$PREFIX/lib/pkgconfig"
    cat >"$PREFIX/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$PREFIX
includedir=\${prefix}/include
Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: 0.11.4
Requires: openssl zlib
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT
Libs: -lws2_32 -lcrypt32
PC
}

step_qtbase() {
    local s f
    s=$(source_of qt6-base)
    # Qt 6.4.2's windows plugin uses the DirectWrite font database whenever
    # directwrite3 is on, but Gui builds it only with direct2d: guard it so.
    f="$s/src/plugins/platforms/windows/qwindowsintegration.cpp"
    sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' "$f"
    # Only what the program uses. Debian's source has no wintab: no tablet events.
    cmake_project qtbase "$s" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF \
        -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
        -DFEATURE_tabletevent=OFF -DFEATURE_direct2d=OFF \
        -DFEATURE_openssl=OFF -DINPUT_openssl=no -DFEATURE_schannel=OFF \
        -DFEATURE_freetype=OFF -DFEATURE_fontconfig=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
        -DFEATURE_glib=OFF -DFEATURE_icu=OFF -DFEATURE_zstd=OFF -DFEATURE_brotli=OFF -DFEATURE_libproxy=OFF \
        -DFEATURE_gssapi=OFF -DFEATURE_sctp=OFF -DFEATURE_pkg_config=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
        -DFEATURE_system_png=OFF -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF
}

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(zlib openssl curl libarchive sqlite yamlcpp gtest httplib qtbase)
for step in "${steps[@]}"; do
    "step_$step"
done
[ $# -gt 0 ] || touch "$top/complete"
echo "$PREFIX"
