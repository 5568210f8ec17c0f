# The target's multiarch triplet (the lib/<triplet> and include/<triplet> directories of
# Debian) and its Debian architecture, for the build's own system or the cross toolchain's.
#   PROV_TARGET_TRIPLET  aarch64-linux-gnu, x86_64-linux-gnu, ...
#   PROV_DEB_ARCH        arm64 or amd64
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(PROV_TARGET_TRIPLET "${CMAKE_LIBRARY_ARCHITECTURE}")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(PROV_TARGET_TRIPLET "aarch64-linux-gnu")
else()
  set(PROV_TARGET_TRIPLET "x86_64-linux-gnu")
endif()
if(PROV_TARGET_TRIPLET MATCHES "^aarch64")
  set(PROV_DEB_ARCH arm64)
else()
  set(PROV_DEB_ARCH amd64)
endif()
