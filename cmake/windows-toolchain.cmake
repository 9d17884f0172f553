# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads),
# against the dependency prefix of scripts/build-windows-deps.sh (PW_WIN_PREFIX,
# from the cache line or the environment). Test programs run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
if(NOT PW_WIN_PREFIX AND DEFINED ENV{PW_WIN_PREFIX})
    set(PW_WIN_PREFIX $ENV{PW_WIN_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH ${PW_WIN_PREFIX} /usr/x86_64-w64-mingw32)
list(APPEND CMAKE_PREFIX_PATH ${PW_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config looks in the prefix only.
set(ENV{PKG_CONFIG_LIBDIR} "${PW_WIN_PREFIX}/lib/pkgconfig:${PW_WIN_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-under-wine.sh)
