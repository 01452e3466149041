# The word every PKCS#11 request of the module carries in its tag field (five
# lower-case ASCII letters), shared by libhexra's module and the simulator's
# PKCS#11 engine: both read it from the generated hexra_p11_tag.h (link the
# interface target hexra_p11_tag).
if(NOT HEXRA_P11_TAG MATCHES "^[a-z][a-z][a-z][a-z][a-z]$")
  message(FATAL_ERROR "HEXRA_P11_TAG must be five lower-case letters, not '${HEXRA_P11_TAG}'")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/generated/hexra_p11_tag.h.tmp
  "// Generated from HEXRA_P11_TAG (cmake/p11_tag.cmake).\n#pragma once\n#define HEXRA_P11_TAG \"${HEXRA_P11_TAG}\"\n")
configure_file(${CMAKE_BINARY_DIR}/generated/hexra_p11_tag.h.tmp
               ${CMAKE_BINARY_DIR}/generated/hexra_p11_tag.h COPYONLY)
add_library(hexra_p11_tag INTERFACE)
target_include_directories(hexra_p11_tag INTERFACE ${CMAKE_BINARY_DIR}/generated)
