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
file(WRITE ${CMAKE_BINARY_DIR}/neutral-cmake/nlohmann_jsonConfigVersion.cmake
  "set(PACKAGE_VERSION 3.11.2)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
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

# The Windows bundle: the programs and the DLLs side by side, as a release
# bundle lays them out (BUNDLE_DIR is the host's own folder, host.log goes
# there), with the real hidapi DLL, the manifest template and the README.
#   bundle/      that folder (make windows)
#   bundle-sim/  the same with the simulated hidapi DLL, for the tests
#   hexra-hsm-<version>-win64.zip   make package-windows
set(_programs tolk_ostrel_host hexra-tolk hexra-host-install hexra-link hexra-p11-list)
set(_bundle_files)
foreach(_t IN LISTS _programs ITEMS hexra hexra_tolk)
  list(APPEND _bundle_files $<TARGET_FILE:${_t}>)
endforeach()
set(_extras ${PROJECT_SOURCE_DIR}/packaging/windows/com.hexra.tolk_ostrel_host.json
            ${PROJECT_SOURCE_DIR}/packaging/windows/README-Windows.txt)
set(_bundle ${CMAKE_BINARY_DIR}/bundle)
set(_bundle_sim ${CMAKE_BINARY_DIR}/bundle-sim)
add_custom_target(hexra_bundle ALL
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_bundle} ${_bundle_sim}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_bundle} ${_bundle_sim}
  COMMAND ${CMAKE_COMMAND} -E copy ${_bundle_files} ${_extras} ${HEXRA_WIN_DEPS}/bin/libhidapi.dll ${_bundle}
  COMMAND ${CMAKE_COMMAND} -E copy ${_bundle_files} ${_extras} $<TARGET_FILE:hidsim> ${_bundle_sim}
  DEPENDS ${_programs} hexra hexra_tolk hidsim ${_extras}
  COMMENT "Windows bundle in bundle/ (simulated hidapi: bundle-sim/)"
  VERBATIM)

set(HEXRA_WIN_PACKAGE hexra-hsm-${PROJECT_VERSION}-win64)
set(_packaged_binaries)
foreach(_name IN ITEMS tolk_ostrel_host.exe hexra-tolk.exe hexra-host-install.exe hexra-link.exe
                       hexra-p11-list.exe libhexra.dll libhexra_tolk.dll libhidapi.dll)
  list(APPEND _packaged_binaries ${CMAKE_BINARY_DIR}/package/${HEXRA_WIN_PACKAGE}/${_name})
endforeach()
add_custom_target(package_windows
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/package/${HEXRA_WIN_PACKAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${_bundle} ${CMAKE_BINARY_DIR}/package/${HEXRA_WIN_PACKAGE}
  # Without their debugging information (the build's copies keep it).
  COMMAND ${CMAKE_STRIP} --strip-debug ${_packaged_binaries}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/package
          ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/${HEXRA_WIN_PACKAGE}.zip --format=zip
          ${HEXRA_WIN_PACKAGE}
  DEPENDS hexra_bundle
  COMMENT "${HEXRA_WIN_PACKAGE}.zip"
  VERBATIM)
