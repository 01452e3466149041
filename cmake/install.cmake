# The installed layout (GNUInstallDirs): programs in bin/, the two libraries
# in lib/ (lib/<multiarch> when the prefix is /usr on Debian), the public
# headers in include/hexra/. The data files and the package are set up in
# packaging/.
include(GNUInstallDirs)

# The way from the programs' directory to the libraries' (e.g. "../lib"). An
# installed program finds the libraries it loads at run time there
# (host/client) and the one it links through its RUNPATH.
file(RELATIVE_PATH HEXRA_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

# hexra_install_programs(<target>...): installs programs into bin/. A RUNPATH
# (not an RPATH) so that LD_LIBRARY_PATH still goes first, as the simulated
# hidapi needs.
function(hexra_install_programs)
  foreach(_target IN LISTS ARGN)
    set_target_properties(${_target} PROPERTIES INSTALL_RPATH "$ORIGIN/${HEXRA_BIN_TO_LIB}")
    target_link_options(${_target} PRIVATE -Wl,--enable-new-dtags)
  endforeach()
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
