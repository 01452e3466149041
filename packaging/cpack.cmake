# The Debian package (make package): everything `cmake --install` installs,
# under /usr, in one package (see README, "Install", for why one), and its
# debug symbols in a second one. Included from the top-level CMakeLists.txt.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hexra-hsm)
set(CPACK_PACKAGE_VENDOR "Hexra")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Hexra HSM maintainers <hsm-maintainers@hexra.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Hexra HSM desktop software: device link, PKCS#11 module, browser signing host")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "libhexra (device link, crypto-engine client and a PKCS#11 module registered\n"
    "with p11-kit), libhexra_tolk, the tools hexra-tolk, hexra-host-install and\n"
    "hexra-link, the browser native-messaging host tolk_ostrel_host, and udev\n"
    "rules giving the logged-in user access to the HSM.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # hexra-hsm_<version>_<architecture>.deb
# The install step sees the real prefix (/usr) with DESTDIR pointing at the
# staging tree: the p11-kit module file names the library's final path.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The maintainer scripts reload the udev rules; the dynamic linker's cache
# follows the libraries through the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
    ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
# Stripped programs and libraries; their debug information, split out by
# build id (/usr/lib/debug/.build-id/), in hexra-hsm-dbgsym beside the package.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/fix_dbgsym.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Dependencies from the binaries themselves when dpkg-shlibdeps (dpkg-dev) is
# there; otherwise the libraries they link, by hand.
find_program(HEXRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(HEXRA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libhidapi-hidraw0, libssl3, libstdc++6, libgcc-s1, libc6")
endif()

include(CPack)
