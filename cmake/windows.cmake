# What the Windows build makes: the two libraries (libhexra.dll,
# libhexra_tolk.dll), the signing host and the tools, the simulated hidapi DLL
# that carries reports to a Linux hexra-sim over TCP, and the tests that run
# under wine (make test-windows). The simulator itself stays a Linux program.
set(HEXRA_WINDOWS ON)
if(NOT HEXRA_WIN_DEPS OR NOT EXISTS ${HEXRA_WIN_DEPS}/lib/pkgconfig/hidapi.pc)
  message(FATAL_ERROR "HEXRA_WIN_DEPS must name the prefix scripts/windows-deps.sh prints")
endif()
# Everything links its C and C++ runtimes statically: a program and its DLLs
# need no mingw DLL beside them.
# (-static: the libraries named by full path, hidapi's import library among
# them, are still linked as they are.)
add_link_options(-static)
# Last on every link line, after the static OpenSSL that needs them.
set(CMAKE_C_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES} -lws2_32 -lcrypt32 -ladvapi32 -luser32")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES} -lws2_32 -lcrypt32 -ladvapi32 -luser32")

# hexra_def_from_map(<map> <def>): the names of a linker version script (its
# global: part) as a module-definition file, the Windows linker's export list.
function(hexra_def_from_map map def)
  file(READ ${map} _text)
  string(REGEX REPLACE "/\\*[^*]*\\*+([^/*][^*]*\\*+)*/" "" _text "${_text}")
  string(REGEX MATCH "global:(.*)local:" _ "${_text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" _names "${CMAKE_MATCH_1}")
  list(JOIN _names "\n  " _lines)
  file(WRITE ${def}.tmp "EXPORTS\n  ${_lines}\n")
  file(COPY_FILE ${def}.tmp ${def} ONLY_IF_DIFFERENT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${map})
endfunction()

# Headers of the dependencies: the cross-built prefix (<hidapi/hidapi.h>,
# <openssl/...>, <gtest/...>), and the platform-neutral headers Debian
# installs for the host (nlohmann's JSON, p11-kit's pkcs11.h) through a
# folder that holds only links to them, never the rest of /usr/include.
include_directories(SYSTEM ${HEXRA_WIN_DEPS}/include)
set(_neutral ${CMAKE_BINARY_DIR}/neutral-include)
file(MAKE_DIRECTORY ${_neutral})
file(CREATE_LINK /usr/include/nlohmann ${_neutral}/nlohmann SYMBOLIC)
file(CREATE_LINK /usr/include/p11-kit-1/p11-kit ${_neutral}/p11-kit SYMBOLIC)
# ... found as on Linux: a pkg-config file for p11-kit-1 (header only) and a
# package file for nlohmann_json, both naming that folder.
file(WRITE ${CMAKE_BINARY_DIR}/neutral-pkgconfig/p11-kit-1.pc
  "Name: p11-kit-1\nDescription: pkcs11.h only\nVersion: 0.24\nCflags: -I${_neutral}\nLibs:\n")
set(ENV{PKG_CONFIG_LIBDIR} "${HEXRA_WIN_DEPS}/lib/pkgconfig:${CMAKE_BINARY_DIR}/neutral-pkgconfig")
file(WRITE ${CMAKE_BINARY_DIR}/neutral-cmake/nlohmann_jsonConfig.cmake
  "if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_neutral} INTERFACE_INCLUDE_DIRECTORIES ${_neutral})
endif()
")
set(nlohmann_json_DIR ${CMAKE_BINARY_DIR}/neutral-cmake CACHE PATH "" FORCE)

add_subdirectory(hexra/src)
add_subdirectory(hexra/tolk)
add_subdirectory(sim)
add_subdirectory(client)
add_subdirectory(tools)
add_subdirectory(host)
if(HEXRA_BUILD_TESTS)
  add_subdirectory(tests/windows)
endif()
