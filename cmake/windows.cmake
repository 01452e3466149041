# What the Windows build makes: the two libraries (libhexra.dll,
# libhexra_tolk.dll), the signing host and the tools, the simulated hidapi DLL
# that carries reports to a Linux hexra-sim over TCP, and the tests that run
# under wine (make test-windows). The simulator itself stays a Linux program.
set(HEXRA_WINDOWS ON)
# Everything links its C and C++ runtimes statically: a program and its DLLs
# need no mingw DLL beside them.
# (-static: the libraries named by full path, hidapi's import library among
# them, are still linked as they are.)
add_link_options(-static)

add_subdirectory(hexra/src)
add_subdirectory(hexra/tolk)
add_subdirectory(sim)
add_subdirectory(client)
add_subdirectory(tools)
add_subdirectory(host)
if(HEXRA_BUILD_TESTS)
  add_subdirectory(tests/windows)
endif()
