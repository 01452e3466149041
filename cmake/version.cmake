# The version is written once, in project(hexra VERSION ...). Code and tests
# read it from the generated hexra_version.h, an internal header: targets that
# need it link the interface target hexra_version.
if(NOT PROJECT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "project(hexra VERSION ...) must be MAJOR.MINOR.PATCH, not '${PROJECT_VERSION}'")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/hexra_version.h.in
               ${CMAKE_BINARY_DIR}/generated/hexra_version.h @ONLY)
add_library(hexra_version INTERFACE)
target_include_directories(hexra_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
