# Cross build for the ARM64 boards with Debian's aarch64 cross compiler
# (crossbuild-essential-arm64). Test programs run under user-mode emulation with the
# cross sysroot, since the build machines have no binfmt_misc registration for aarch64.
#
#   cmake --preset arm64            (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PROV_CROSS_TRIPLET aarch64-linux-gnu)
set(PROV_CROSS_SYSROOT /usr/${PROV_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${PROV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PROV_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH ${PROV_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The emulator is started with execve() by the test support library, which does not
# search PATH: give it an absolute path.
find_program(PROV_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static NO_CMAKE_FIND_ROOT_PATH)
if(PROV_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PROV_QEMU_AARCH64};-L;${PROV_CROSS_SYSROOT}")
endif()
