# Run by CPack after it has written the packages (CPACK_POST_BUILD_SCRIPTS) of a build that
# holds a site password: the packages of the board programs, which carry it, become
# readable and writable by their owner only. provctl's and the CA's carry none.
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_name "${_deb}" NAME)
  if(_name MATCHES "^(macprov|macprov-basic-[abc]|secretprov)_")
    file(CHMOD "${_deb}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
endforeach()
