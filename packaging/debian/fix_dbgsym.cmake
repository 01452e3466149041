# Run by CPack after the packages are made (CPACK_POST_BUILD_SCRIPTS): the
# debug-symbol package as Debian has it. CPack's own lists the build tree's
# absolute paths in its md5sums and has no documentation; here it gets
# md5sums of its own files, plain files (0644), and its documentation folder
# as a link to the package it belongs to (which it depends on).
foreach(_package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(_root "${_package}.tree")
  file(REMOVE_RECURSE "${_root}")
  execute_process(COMMAND dpkg-deb -R "${_package}" "${_root}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${_package} failed")
  endif()
  file(GLOB_RECURSE _files RELATIVE "${_root}" "${_root}/usr/*")
  list(SORT _files)
  set(_sums "")
  foreach(_file IN LISTS _files)
    file(CHMOD "${_root}/${_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${_root}/${_file}" _md5)
    string(APPEND _sums "${_md5}  ${_file}\n")
  endforeach()
  file(WRITE "${_root}/DEBIAN/md5sums" "${_sums}")
  file(MAKE_DIRECTORY "${_root}/usr/share/doc")
  file(CREATE_LINK hexra-hsm "${_root}/usr/share/doc/hexra-hsm-dbgsym" SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${_root}" "${_package}"
                  OUTPUT_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${_package} failed")
  endif()
  file(REMOVE_RECURSE "${_root}")
endforeach()
