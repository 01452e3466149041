# Cross build for 64-bit Windows with Debian's mingw-w64, posix thread flavour
# (the win32 flavour of GCC 12 has no std::thread or std::mutex).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# HEXRA_WIN_DEPS: the prefix scripts/windows-deps.sh printed (OpenSSL, hidapi
# and GoogleTest built for Windows from Debian's source packages).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HEXRA_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${HEXRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HEXRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HEXRA_MINGW_TRIPLE}-windres)

if(DEFINED ENV{HEXRA_WIN_DEPS} AND NOT HEXRA_WIN_DEPS)
  set(HEXRA_WIN_DEPS "$ENV{HEXRA_WIN_DEPS}")
endif()
set(HEXRA_WIN_DEPS "${HEXRA_WIN_DEPS}" CACHE PATH "Prefix of the dependencies built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/${HEXRA_MINGW_TRIPLE} ${HEXRA_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the Windows prefix.
set(ENV{PKG_CONFIG_LIBDIR} "${HEXRA_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Tests run under wine (make test-windows sets WINEPREFIX).
find_program(HEXRA_WINE wine)
if(HEXRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HEXRA_WINE})
endif()
