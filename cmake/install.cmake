# The installed layout (GNUInstallDirs): programs in bin/, the two libraries
# in lib/<multiarch> where the toolchain has a multiarch name (Debian's
# x86_64-linux-gnu; the dynamic linker searches it under /usr and /usr/local
# alike), else lib/; the public headers in include/hexra/. The data files and
# the package are set up in packaging/.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
      "Object code libraries (lib/<multiarch>)")
endif()
include(GNUInstallDirs)

# The way from the programs' directory to the libraries' (e.g. "../lib"). An
# installed program finds the libraries it loads at run time there
# (client) and the one it links through its RUNPATH.
file(RELATIVE_PATH HEXRA_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

# hexra_install_programs(<target>...): installs programs into bin/. A RUNPATH
# (not an RPATH) so that LD_LIBRARY_PATH still goes first, as the simulated
# hidapi needs.
#
# A program that links none of the project's shared libraries is built with
# its installed RUNPATH already: otherwise CMake pads the empty build RUNPATH
# with ':' to make room for the installed one, and every empty entry makes the
# loader look for each library in the current directory first (slower starts,
# and a library planted there would be loaded).
function(hexra_install_programs)
  if(WIN32)  # no search paths in Windows programs: DLLs are found beside them
    install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    return()
  endif()
  foreach(_target IN LISTS ARGN)
    set_target_properties(${_target} PROPERTIES INSTALL_RPATH "$ORIGIN/${HEXRA_BIN_TO_LIB}")
    target_link_options(${_target} PRIVATE -Wl,--enable-new-dtags)
    get_target_property(_links ${_target} LINK_LIBRARIES)
    if(NOT "hexra" IN_LIST _links AND NOT "hexra_tolk" IN_LIST _links)
      set_target_properties(${_target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
    endif()
  endforeach()
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
