# hiredis 1.2 series, linked statically so that no shared hiredis is needed on the board.
#
# PROV_HIREDIS_ROOT names an unpacked libhiredis-dev tree (usr/include, usr/lib/<triplet>).
# When it is empty, a system hiredis of 1.2 or newer with a static library is used; failing
# that, Debian 13's package is fetched into the build folder by scripts/fetch-debs.sh
# (PROV_FETCH_HIREDIS, on by default). The same package carries hiredis's TLS layer
# (libhiredis_ssl.a, hiredis/hiredis_ssl.h), linked statically the same way.
#
# OpenSSL, which the TLS layer runs on, is the system's shared libssl3 (Debian 12), so that
# its security fixes reach every board through apt. Only the TLS module links it (see
# cmake/TlsModule.cmake): the programs themselves do not. A cross build links the
# target's libssl-dev and libssl3 from PROV_OPENSSL_ROOT, or fetches them into the build
# folder.
set(PROV_HIREDIS_ROOT "" CACHE PATH "Unpacked libhiredis-dev root (empty: system or fetched)")
option(PROV_FETCH_HIREDIS "Fetch Debian 13's libhiredis-dev into the build folder when needed" ON)


function(_prov_hiredis_version header out)
  file(STRINGS "${header}" _lines REGEX "#define HIREDIS_(MAJOR|MINOR|PATCH) ")
  foreach(_l IN LISTS _lines)
    if(_l MATCHES "HIREDIS_MAJOR ([0-9]+)")
      set(_maj ${CMAKE_MATCH_1})
    elseif(_l MATCHES "HIREDIS_MINOR ([0-9]+)")
      set(_min ${CMAKE_MATCH_1})
    elseif(_l MATCHES "HIREDIS_PATCH ([0-9]+)")
      set(_pat ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} "${_maj}.${_min}.${_pat}" PARENT_SCOPE)
endfunction()

set(_prov_hiredis_inc "")
set(_prov_hiredis_lib "")
if(PROV_HIREDIS_ROOT)
  set(_prov_hiredis_inc "${PROV_HIREDIS_ROOT}/usr/include")
  set(_prov_hiredis_lib "${PROV_HIREDIS_ROOT}/usr/lib/${PROV_TARGET_TRIPLET}/libhiredis.a")
  set(_prov_hiredis_ssl_lib "${PROV_HIREDIS_ROOT}/usr/lib/${PROV_TARGET_TRIPLET}/libhiredis_ssl.a")
else()
  if(NOT CMAKE_CROSSCOMPILING)
    find_path(_prov_sys_inc hiredis/hiredis.h)
    find_library(_prov_sys_lib NAMES libhiredis.a)
    find_library(_prov_sys_ssl_lib NAMES libhiredis_ssl.a)
    if(_prov_sys_inc AND _prov_sys_lib AND _prov_sys_ssl_lib)
      _prov_hiredis_version("${_prov_sys_inc}/hiredis/hiredis.h" _v)
      if(_v VERSION_GREATER_EQUAL 1.2)
        set(_prov_hiredis_inc "${_prov_sys_inc}")
        set(_prov_hiredis_lib "${_prov_sys_lib}")
        set(_prov_hiredis_ssl_lib "${_prov_sys_ssl_lib}")
      endif()
    endif()
  endif()
  if(NOT _prov_hiredis_lib AND PROV_FETCH_HIREDIS)
    set(_root "${CMAKE_BINARY_DIR}/_deps/hiredis-${PROV_DEB_ARCH}")
    execute_process(
      COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/fetch-debs.sh" ${PROV_DEB_ARCH} "${_root}" trixie libhiredis-dev
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Fetching hiredis 1.2 for ${PROV_DEB_ARCH} failed; set PROV_HIREDIS_ROOT "
                          "to an unpacked libhiredis-dev (1.2 or newer)")
    endif()
    set(_prov_hiredis_inc "${_root}/root/usr/include")
    set(_prov_hiredis_lib "${_root}/root/usr/lib/${PROV_TARGET_TRIPLET}/libhiredis.a")
    set(_prov_hiredis_ssl_lib "${_root}/root/usr/lib/${PROV_TARGET_TRIPLET}/libhiredis_ssl.a")
  endif()
endif()

if(NOT EXISTS "${_prov_hiredis_lib}" OR NOT EXISTS "${_prov_hiredis_inc}/hiredis/hiredis.h"
   OR NOT EXISTS "${_prov_hiredis_ssl_lib}" OR NOT EXISTS "${_prov_hiredis_inc}/hiredis/hiredis_ssl.h")
  message(FATAL_ERROR "hiredis 1.2 with its TLS layer not found (static libraries '${_prov_hiredis_lib}', "
                      "'${_prov_hiredis_ssl_lib}'); "
                      "set PROV_HIREDIS_ROOT or enable PROV_FETCH_HIREDIS")
endif()
_prov_hiredis_version("${_prov_hiredis_inc}/hiredis/hiredis.h" PROV_HIREDIS_VERSION)
if(PROV_HIREDIS_VERSION VERSION_LESS 1.2)
  message(FATAL_ERROR "hiredis ${PROV_HIREDIS_VERSION} is too old: the 1.2 series or newer is required")
endif()
message(STATUS "prov: hiredis ${PROV_HIREDIS_VERSION} (static) from ${_prov_hiredis_lib}")

add_library(prov_hiredis STATIC IMPORTED GLOBAL)
set_target_properties(prov_hiredis PROPERTIES
  IMPORTED_LOCATION "${_prov_hiredis_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${_prov_hiredis_inc}")

# OpenSSL: the target's shared libssl and libcrypto (libssl.so.3, libcrypto.so.3).
set(PROV_OPENSSL_ROOT "" CACHE PATH
    "Unpacked libssl-dev and libssl3 of the target (empty: the system's, or fetched when cross-building)")
if(PROV_OPENSSL_ROOT)
  set(_prov_ssl_root "${PROV_OPENSSL_ROOT}")
elseif(CMAKE_CROSSCOMPILING)
  set(_prov_ssl_root "${CMAKE_BINARY_DIR}/_deps/libssl3-${PROV_DEB_ARCH}/root")
  if(NOT EXISTS "${_prov_ssl_root}/usr/lib/${PROV_TARGET_TRIPLET}/libssl.so.3" AND PROV_FETCH_HIREDIS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env FETCH_DEBS_KEEP_SHARED=1
              bash "${CMAKE_SOURCE_DIR}/scripts/fetch-debs.sh" ${PROV_DEB_ARCH}
              "${CMAKE_BINARY_DIR}/_deps/libssl3-${PROV_DEB_ARCH}" bookworm libssl-dev libssl3
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Fetching libssl-dev and libssl3 for ${PROV_DEB_ARCH} failed; set PROV_OPENSSL_ROOT")
    endif()
  endif()
else()
  set(_prov_ssl_root "")
endif()
if(_prov_ssl_root)
  set(_prov_ssl_libdir "${_prov_ssl_root}/usr/lib/${PROV_TARGET_TRIPLET}")
else()
  find_library(_prov_sys_libssl NAMES libssl.so.3)
  if(NOT _prov_sys_libssl)
    message(FATAL_ERROR "OpenSSL 3 (libssl.so.3) not found: install libssl-dev (or set PROV_OPENSSL_ROOT)")
  endif()
  get_filename_component(_prov_ssl_libdir "${_prov_sys_libssl}" DIRECTORY)
endif()
foreach(_lib ssl crypto)
  if(NOT EXISTS "${_prov_ssl_libdir}/lib${_lib}.so.3")
    message(FATAL_ERROR "OpenSSL shared library ${_prov_ssl_libdir}/lib${_lib}.so.3 not found: install "
                        "libssl-dev (or set PROV_OPENSSL_ROOT)")
  endif()
  add_library(prov_openssl_${_lib} SHARED IMPORTED GLOBAL)
  set_target_properties(prov_openssl_${_lib} PROPERTIES
    IMPORTED_LOCATION "${_prov_ssl_libdir}/lib${_lib}.so.3"
    IMPORTED_SONAME "lib${_lib}.so.3")
endforeach()
if(_prov_ssl_root)
  # The target's own headers, opensslconf.h (in the triplet directory) included.
  set_target_properties(prov_openssl_ssl PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_prov_ssl_root}/usr/include;${_prov_ssl_root}/usr/include/${PROV_TARGET_TRIPLET}")
  set_target_properties(prov_openssl_crypto PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_prov_ssl_root}/usr/include;${_prov_ssl_root}/usr/include/${PROV_TARGET_TRIPLET}")
endif()
set_target_properties(prov_openssl_ssl PROPERTIES INTERFACE_LINK_LIBRARIES "prov_openssl_crypto")
message(STATUS "prov: OpenSSL (shared, for the TLS module) from ${_prov_ssl_libdir}")

add_library(prov_hiredis_ssl STATIC IMPORTED GLOBAL)
set_target_properties(prov_hiredis_ssl PROPERTIES
  IMPORTED_LOCATION "${_prov_hiredis_ssl_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${_prov_hiredis_inc}"
  INTERFACE_LINK_LIBRARIES "prov_hiredis;prov_openssl_ssl")
