# Cross build for arm64 with Debian's g++-aarch64-linux-gnu: headers and
# libraries from its sysroot, programs (cmake, strace, ...) from the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The tests run under qemu-user, named here rather than registered with
# binfmt_misc, which would change how the whole host runs arm64 programs;
# -L gives it the sysroot's dynamic loader and libraries.
find_program(OROLOG_QEMU qemu-aarch64)
if(OROLOG_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OROLOG_QEMU} -L /usr/aarch64-linux-gnu)
endif()
