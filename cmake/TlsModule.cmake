# Where each program finds its TLS module (libprov-tls.so: hiredis's TLS layer and the
# client side of TLS over the system's OpenSSL), which it loads by this absolute path only
# when TLS is on. Each package installs its own copy next to nothing else of it, so that
# packages installed side by side never own the same file:
#   macprov        /usr/lib/<multiarch>/macprov/libprov-tls.so
#   macprov-basic  /usr/lib/<multiarch>/macprov-basic/libprov-tls.so (the three profiles)
#   secretprov     /usr/lib/<multiarch>/secretprov/libprov-tls.so
#   provctl        /usr/lib/<multiarch>/provctl/libprov-tls.so
# A build with the path seam (tests, demos) takes the build tree's module instead.

set(PROV_TLS_MODULE_NAME libprov-tls.so)
set(PROV_TLS_MODULE_BUILD_DIR "${CMAKE_BINARY_DIR}/lib")
set(PROV_TLS_MODULE_BUILD_PATH "${PROV_TLS_MODULE_BUILD_DIR}/${PROV_TLS_MODULE_NAME}")
# The install directory below the packages' prefix (/usr), per package.
set(PROV_TLS_MODULE_LIBDIR "lib/${PROV_TARGET_TRIPLET}")
# PROV_TLS_MODULE_DIR_<KEY>: the package's directory name; PROV_TLS_MODULE_PATH_<KEY>: the
# path compiled into its program.
set(PROV_TLS_MODULE_DIR_FULL macprov)
set(PROV_TLS_MODULE_DIR_BASIC macprov-basic)
set(PROV_TLS_MODULE_DIR_SECRET secretprov)
set(PROV_TLS_MODULE_DIR_STATION provctl)
foreach(_k FULL BASIC SECRET STATION)
  if(PROV_PATH_SEAM)
    set(PROV_TLS_MODULE_PATH_${_k} "${PROV_TLS_MODULE_BUILD_PATH}")
  else()
    set(PROV_TLS_MODULE_PATH_${_k} "/usr/${PROV_TLS_MODULE_LIBDIR}/${PROV_TLS_MODULE_DIR_${_k}}/${PROV_TLS_MODULE_NAME}")
  endif()
endforeach()
message(STATUS "prov: TLS module of macprov at ${PROV_TLS_MODULE_PATH_FULL}")
