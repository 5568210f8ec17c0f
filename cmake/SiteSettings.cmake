# Deployment settings of a site. Each is a cache variable; a site may instead hand them
# over in a file of KEY=VALUE lines (-DPROV_SITE_FILE=path), so that passwords need not be
# typed on a command line nor kept in CMakeCache.txt. Values from the file win.
#
# Values that end up inside a shell command line (the package server host and the
# known-hosts path) are checked here: anything that could change what the command does is
# refused, so the programs never have to guess.

set(PROV_SITE_FILE "" CACHE FILEPATH "Optional file of KEY=VALUE deployment settings")

set(_prov_site_keys PROV_REDIS_HOST PROV_REDIS_AUTH PROV_REDIS_SENTINELS PROV_REDIS_MASTER_NAME
                    PROV_REDIS_TLS PROV_REDIS_TLS_CA PROV_REDIS_TLS_CA_SOURCE PROV_REDIS_TLS_CERT
                    PROV_REDIS_TLS_KEY PROV_REDIS_USER PROV_PACKAGE_SERVER PROV_PACKAGE_PASSWORD PROV_PACKAGE_KNOWN_HOSTS)

if(PROV_SITE_FILE)
  if(NOT EXISTS "${PROV_SITE_FILE}")
    message(FATAL_ERROR "PROV_SITE_FILE '${PROV_SITE_FILE}' does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROV_SITE_FILE}")
  file(STRINGS "${PROV_SITE_FILE}" _prov_site_lines)
  foreach(_line IN LISTS _prov_site_lines)
    if(_line MATCHES "^[ \t]*(#.*)?$")
      continue()
    endif()
    if(NOT _line MATCHES "^[ \t]*([A-Z_]+)=(.*)$")
      message(FATAL_ERROR "PROV_SITE_FILE: not a KEY=VALUE line: '${_line}'")
    endif()
    set(_key "${CMAKE_MATCH_1}")
    set(_value "${CMAKE_MATCH_2}")
    if(NOT _key IN_LIST _prov_site_keys)
      message(FATAL_ERROR "PROV_SITE_FILE: unknown setting ${_key} (known: ${_prov_site_keys})")
    endif()
    # "~" is the shell's, not CMake's: a value copied from a shell line would name a file
    # "~/..." below the build folder. The CA source, a file on this machine, is expanded
    # with $HOME; the other paths are the board's, where this machine's home means
    # nothing, and "~" there is refused (a password may begin with "~").
    if(_key STREQUAL "PROV_REDIS_TLS_CA_SOURCE" AND _value MATCHES "^~(/|$)" AND NOT "$ENV{HOME}" STREQUAL "")
      string(REGEX REPLACE "^~" "$ENV{HOME}" _value "${_value}")
    elseif(_key MATCHES "^PROV_(REDIS_TLS_CA_SOURCE|REDIS_TLS_CA|REDIS_TLS_CERT|REDIS_TLS_KEY|PACKAGE_KNOWN_HOSTS)$"
           AND _value MATCHES "^~")
      message(FATAL_ERROR "PROV_SITE_FILE: ${_key}=${_value}: '~' is not expanded here; give an absolute path")
    endif()
    # A normal variable shadows the cache entry, which stays as it was.
    set(${_key} "${_value}")
  endforeach()
endif()

set(PROV_REDIS_HOST "127.0.0.1" CACHE STRING "Mapping-service (Redis) host when REDIS_HOST is unset")
set(PROV_REDIS_AUTH "" CACHE STRING "Mapping-service password when REDIS_AUTH is unset or empty")
set(PROV_REDIS_SENTINELS "" CACHE STRING
    "Sentinels (host:port,...) that name the mapping-service master when REDIS_SENTINELS is unset; empty: none")
set(PROV_REDIS_MASTER_NAME "mapping" CACHE STRING "The sentinels' name of the mapping-service master")
set(PROV_REDIS_TLS "OFF" CACHE STRING "TLS to the mapping service when REDIS_TLS is unset (ON or OFF)")
set(PROV_REDIS_TLS_CA "/etc/macprov/mapping-ca.crt" CACHE STRING
    "CA that signed the mapping-service certificates, when REDIS_TLS_CA is unset")
set(PROV_REDIS_TLS_CA_SOURCE "" CACHE FILEPATH
    "The site's CA certificate, which the packages install at PROV_REDIS_TLS_CA (empty: none shipped)")
set(PROV_REDIS_TLS_CERT "" CACHE STRING "Client certificate when REDIS_TLS_CERT is unset (empty: none)")
set(PROV_REDIS_TLS_KEY "" CACHE STRING "Client certificate's key when REDIS_TLS_KEY is unset (empty: none)")
set(PROV_REDIS_USER "" CACHE STRING "Mapping-service user of the boards when REDIS_USER is unset (empty: AUTH password)")
set(PROV_PACKAGE_SERVER "" CACHE STRING "Package server of macprov (empty: the value of PROV_REDIS_HOST)")
set(PROV_PACKAGE_PASSWORD "" CACHE STRING "Root password of the package server")
set(PROV_PACKAGE_KNOWN_HOSTS "/etc/macprov/package_known_hosts" CACHE STRING
    "Known-hosts file holding the package server's host key")
mark_as_advanced(PROV_REDIS_AUTH PROV_PACKAGE_PASSWORD)

if(PROV_PACKAGE_SERVER STREQUAL "")
  set(PROV_PACKAGE_SERVER_EFFECTIVE "${PROV_REDIS_HOST}")
else()
  set(PROV_PACKAGE_SERVER_EFFECTIVE "${PROV_PACKAGE_SERVER}")
endif()

function(prov_check_host name value)
  string(LENGTH "${value}" _len)
  if(_len EQUAL 0 OR _len GREATER 253 OR NOT value MATCHES "^[A-Za-z0-9:][A-Za-z0-9._:-]*$")
    message(FATAL_ERROR "${name}='${value}' is not a host name or address: only letters, digits "
                        "and . _ - : may appear, and it may not begin with '-'")
  endif()
endfunction()

function(prov_check_path name value)
  string(LENGTH "${value}" _len)
  if(_len GREATER 200 OR NOT value MATCHES "^/[A-Za-z0-9._/+-]*$" OR value MATCHES "/-")
    message(FATAL_ERROR "${name}='${value}' must be an absolute path of letters, digits and "
                        ". _ / + - only (no blanks, quotes or shell characters, at most 200 bytes)")
  endif()
endfunction()

function(prov_check_secret name value)
  string(LENGTH "${value}" _len)
  if(_len GREATER 255)
    message(FATAL_ERROR "${name} is longer than 255 bytes")
  endif()
  foreach(_code RANGE 1 31)
    string(ASCII ${_code} _ch)
    string(FIND "${value}" "${_ch}" _pos)
    if(_pos GREATER_EQUAL 0)
      message(FATAL_ERROR "${name} contains a control character")
    endif()
  endforeach()
endfunction()

prov_check_host(PROV_REDIS_HOST "${PROV_REDIS_HOST}")
prov_check_host(PROV_PACKAGE_SERVER "${PROV_PACKAGE_SERVER_EFFECTIVE}")
# Each sentinel is host:port, the host checked like the others ([v6]:port for IPv6).
string(REPLACE "," ";" _prov_sentinel_list "${PROV_REDIS_SENTINELS}")
foreach(_sentinel IN LISTS _prov_sentinel_list)
  if(NOT _sentinel MATCHES "^(\\[([0-9A-Fa-f:.]+)\\]|([^:]+)):([0-9]+)$")
    message(FATAL_ERROR "PROV_REDIS_SENTINELS: '${_sentinel}' is not host:port")
  endif()
  set(_port "${CMAKE_MATCH_4}")
  if(CMAKE_MATCH_2)
    prov_check_host(PROV_REDIS_SENTINELS "${CMAKE_MATCH_2}")
  else()
    prov_check_host(PROV_REDIS_SENTINELS "${CMAKE_MATCH_3}")
  endif()
  if(_port LESS 1 OR _port GREATER 65535)
    message(FATAL_ERROR "PROV_REDIS_SENTINELS: port of '${_sentinel}' is not 1 to 65535")
  endif()
endforeach()
if(NOT PROV_REDIS_MASTER_NAME MATCHES "^[A-Za-z0-9._-]+$")
  message(FATAL_ERROR "PROV_REDIS_MASTER_NAME='${PROV_REDIS_MASTER_NAME}' must be letters, digits and . _ - only")
endif()
prov_check_path(PROV_PACKAGE_KNOWN_HOSTS "${PROV_PACKAGE_KNOWN_HOSTS}")
foreach(_name PROV_REDIS_TLS_CA PROV_REDIS_TLS_CERT PROV_REDIS_TLS_KEY)
  if(NOT "${${_name}}" STREQUAL "")
    prov_check_path(${_name} "${${_name}}")
  endif()
endforeach()
if(PROV_REDIS_TLS AND PROV_REDIS_TLS_CA STREQUAL "")
  message(FATAL_ERROR "PROV_REDIS_TLS is on but PROV_REDIS_TLS_CA names no CA")
endif()
if((PROV_REDIS_TLS_CERT STREQUAL "") AND NOT (PROV_REDIS_TLS_KEY STREQUAL ""))
  message(FATAL_ERROR "PROV_REDIS_TLS_KEY needs PROV_REDIS_TLS_CERT")
endif()
if(NOT (PROV_REDIS_TLS_CERT STREQUAL "") AND (PROV_REDIS_TLS_KEY STREQUAL ""))
  message(FATAL_ERROR "PROV_REDIS_TLS_CERT needs PROV_REDIS_TLS_KEY")
endif()
if(PROV_REDIS_TLS_CA_SOURCE AND NOT IS_ABSOLUTE "${PROV_REDIS_TLS_CA_SOURCE}")
  message(FATAL_ERROR "PROV_REDIS_TLS_CA_SOURCE '${PROV_REDIS_TLS_CA_SOURCE}' is not an absolute path: "
                      "give the CA certificate's full path")
endif()
if(PROV_REDIS_TLS_CA_SOURCE AND NOT EXISTS "${PROV_REDIS_TLS_CA_SOURCE}")
  message(FATAL_ERROR "PROV_REDIS_TLS_CA_SOURCE '${PROV_REDIS_TLS_CA_SOURCE}' does not exist")
endif()
if(NOT PROV_REDIS_USER MATCHES "^[A-Za-z0-9._-]*$")
  message(FATAL_ERROR "PROV_REDIS_USER='${PROV_REDIS_USER}' must be letters, digits and . _ - only")
endif()
prov_check_secret(PROV_REDIS_AUTH "${PROV_REDIS_AUTH}")
prov_check_secret(PROV_PACKAGE_PASSWORD "${PROV_PACKAGE_PASSWORD}")

# C string literal of a value: backslashes and quotes escaped.
function(prov_c_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

string(REPLACE ";" "," _prov_sentinels "${_prov_sentinel_list}")
prov_c_literal(PROV_C_REDIS_USER "${PROV_REDIS_USER}")
prov_c_literal(PROV_C_PACKAGE_SERVER "${PROV_PACKAGE_SERVER_EFFECTIVE}")
prov_c_literal(PROV_C_PACKAGE_PASSWORD "${PROV_PACKAGE_PASSWORD}")
prov_c_literal(PROV_C_PACKAGE_KNOWN_HOSTS "${PROV_PACKAGE_KNOWN_HOSTS}")

# The site's defaults of the mapping-service settings, as the members of MappingDefaults
# (core/mapping/mapping_settings.h) they fill, in the members' order, each with the
# variable of this file that holds its value. "board": the boards' login, which the
# station tool's build leaves out (it takes the password only from REDIS_AUTH or
# --password-file and runs as the station's user). A setting a site may give is one line
# here beside its cache variable above and its key in _prov_site_keys.
if(PROV_REDIS_TLS)
  set(_prov_tls_text "1")
else()
  set(_prov_tls_text "0")
endif()
set(_prov_mapping_site_defaults
  "sentinels _prov_sentinels"
  "master_name PROV_REDIS_MASTER_NAME"
  "host PROV_REDIS_HOST"
  "auth PROV_REDIS_AUTH board"
  "user PROV_REDIS_USER board"
  "tls _prov_tls_text"
  "tls_ca PROV_REDIS_TLS_CA"
  "tls_cert PROV_REDIS_TLS_CERT board"
  "tls_key PROV_REDIS_TLS_KEY board")
set(PROV_C_MAPPING_DEFAULTS "")
set(PROV_C_MAPPING_DEFAULTS_STATION "")
foreach(_entry IN LISTS _prov_mapping_site_defaults)
  string(REPLACE " " ";" _parts "${_entry}")
  list(GET _parts 0 _member)
  list(GET _parts 1 _variable)
  prov_c_literal(_literal "${${_variable}}")
  string(APPEND PROV_C_MAPPING_DEFAULTS " .${_member} = ${_literal},")
  if(NOT _entry MATCHES " board$")
    string(APPEND PROV_C_MAPPING_DEFAULTS_STATION " .${_member} = ${_literal},")
  endif()
endforeach()

set(PROV_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${PROV_GENERATED_DIR}/prov_site.h" CONTENT [=[
// Generated at configure time from the site's deployment settings. Not for the repository.
// profiles/site_defaults.cpp makes it the one SiteDefaults value; a build that defines
// PROV_SITE_STATION (the station tool's) takes none of the boards' login and passwords.
#pragma once
#define PROV_SITE_PACKAGE_SERVER @PROV_C_PACKAGE_SERVER@
#define PROV_SITE_PACKAGE_KNOWN_HOSTS @PROV_C_PACKAGE_KNOWN_HOSTS@
#ifndef PROV_SITE_STATION
#define PROV_SITE_MAPPING_DEFAULTS @PROV_C_MAPPING_DEFAULTS@
#define PROV_SITE_PACKAGE_PASSWORD @PROV_C_PACKAGE_PASSWORD@
#define PROV_SITE_TLS_MODULE_FULL "@PROV_TLS_MODULE_PATH_FULL@"
#define PROV_SITE_TLS_MODULE_BASIC "@PROV_TLS_MODULE_PATH_BASIC@"
#define PROV_SITE_TLS_MODULE_SECRET "@PROV_TLS_MODULE_PATH_SECRET@"
#else
// The station tool has no business holding the package server's password nor the boards'
// login, and loads its own TLS module whichever profile it works for.
#define PROV_SITE_MAPPING_DEFAULTS @PROV_C_MAPPING_DEFAULTS_STATION@
#define PROV_SITE_PACKAGE_PASSWORD ""
#define PROV_SITE_TLS_MODULE_FULL "@PROV_TLS_MODULE_PATH_STATION@"
#define PROV_SITE_TLS_MODULE_BASIC "@PROV_TLS_MODULE_PATH_STATION@"
#define PROV_SITE_TLS_MODULE_SECRET "@PROV_TLS_MODULE_PATH_STATION@"
#endif
]=] @ONLY)
# The header may carry passwords: readable by its owner only.
file(CHMOD "${PROV_GENERATED_DIR}/prov_site.h" PERMISSIONS OWNER_READ OWNER_WRITE)

# A build with a site password carries it in the board programs (and their object files):
# the build folder and the programs in it are then its owner's only, and so are the
# packages (packaging/). The installed programs are owner-only in any build.
if(NOT PROV_REDIS_AUTH STREQUAL "" OR NOT PROV_PACKAGE_PASSWORD STREQUAL "")
  set(PROV_SITE_HAS_SECRET ON)
  file(CHMOD "${CMAKE_BINARY_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
else()
  set(PROV_SITE_HAS_SECRET OFF)
endif()
set(PROV_OWNER_ONLY_PROGRAM OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# prov_site_program(<target>): a board program, which holds the site's passwords.
function(prov_site_program target)
  if(PROV_SITE_HAS_SECRET)
    add_custom_command(TARGET ${target} POST_BUILD COMMAND chmod 0700 $<TARGET_FILE:${target}> VERBATIM)
  endif()
endfunction()

macro(_prov_show_secret name)
  if("${${name}}" STREQUAL "")
    set(_shown "(empty)")
  else()
    set(_shown "(set)")
  endif()
endmacro()
message(STATUS "prov: PROV_REDIS_HOST=${PROV_REDIS_HOST}")
_prov_show_secret(PROV_REDIS_AUTH)
message(STATUS "prov: PROV_REDIS_AUTH=${_shown}")
message(STATUS "prov: PROV_REDIS_SENTINELS=${_prov_sentinels} PROV_REDIS_MASTER_NAME=${PROV_REDIS_MASTER_NAME}")
message(STATUS "prov: PROV_REDIS_TLS=${PROV_REDIS_TLS} PROV_REDIS_TLS_CA=${PROV_REDIS_TLS_CA} "
               "PROV_REDIS_TLS_CERT=${PROV_REDIS_TLS_CERT} PROV_REDIS_TLS_KEY=${PROV_REDIS_TLS_KEY} "
               "PROV_REDIS_USER=${PROV_REDIS_USER}")
message(STATUS "prov: PROV_PACKAGE_SERVER=${PROV_PACKAGE_SERVER_EFFECTIVE}")
_prov_show_secret(PROV_PACKAGE_PASSWORD)
message(STATUS "prov: PROV_PACKAGE_PASSWORD=${_shown}")
message(STATUS "prov: PROV_PACKAGE_KNOWN_HOSTS=${PROV_PACKAGE_KNOWN_HOSTS}")
