# Generic toolchain file for a 32-bit ARM Linux target. Pass the compiler
# prefix and, for a board SDK, its sysroot:
#   cmake -S . -B build/board -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux.cmake \
#         -DARM_TOOLCHAIN_PREFIX=/opt/sdk/bin/arm-none-linux-gnueabi- \
#         -DCMAKE_SYSROOT=/opt/sdk/sysroot
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ARM_TOOLCHAIN_PREFIX "arm-linux-gnueabi-" CACHE STRING
    "Prefix of the cross tools, e.g. arm-linux-gnueabi- or /opt/sdk/bin/arm-none-linux-gnueabi-")
# Thumb code is about a third smaller than ARM code, which is what counts on
# the device's flash; ARMv5TE runs both and interworks with an ARM libc.
# A toolchain file that includes this one for another byte order names its
# own default first.
if(NOT DEFINED ARM_DEFAULT_CPU_FLAGS)
  set(ARM_DEFAULT_CPU_FLAGS "-march=armv5te -mthumb")
endif()
set(ARM_CPU_FLAGS "${ARM_DEFAULT_CPU_FLAGS}" CACHE STRING
    "Code generation flags for the device's CPU")
# ARMv5T and later call between Thumb and ARM code with blx. The linker
# must be told, or it puts a veneer of four instructions in front of every
# call from the Thumb code into the ARM step (decrypt/xor_steps_arm.S).
set(ARM_DEFAULT_CPU_LINK_FLAGS "-Wl,--use-blx")
set(ARM_CPU_LINK_FLAGS "${ARM_DEFAULT_CPU_LINK_FLAGS}" CACHE STRING
    "Link flags for the device's CPU (no --use-blx before ARMv5T)")
# Flags for another C library than the compiler's own (musl's specs file).
set(ARM_LIBC_COMPILE_FLAGS "" CACHE STRING "Extra compile flags that select the C library")
set(ARM_LIBC_LINK_FLAGS "" CACHE STRING "Extra link flags that select the C library")

# The C library a toolchain file that includes this one selects (musl,
# uclibc, gnu); the project stops at configure time when the compiler does
# not compile against it (a flag that undid the selection). Empty: whatever
# the compiler's is.
set(ARM_EXPECTED_LIBC "" CACHE STRING "The C library this build must compile against")

set(CMAKE_C_COMPILER "${ARM_TOOLCHAIN_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${ARM_TOOLCHAIN_PREFIX}g++")
# The CPU and the C library reach every compile, assembly and link as
# options of their own, after the integrator's CMAKE_<LANG>_FLAGS,
# CMAKE_EXE_LINKER_FLAGS, CFLAGS or LDFLAGS, which are added to them and
# never replace them (those variables are the integrator's alone). This
# file is read again by every try_compile, so CMake's own checks compile
# the same way. The CPU is changed through ARM_CPU_FLAGS: a -march= or
# -marm among the integrator's flags comes first and loses.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARM_CPU_FLAGS ARM_LIBC_COMPILE_FLAGS
     ARM_CPU_LINK_FLAGS ARM_LIBC_LINK_FLAGS)
separate_arguments(arm_cpu_flags UNIX_COMMAND "${ARM_CPU_FLAGS}")
separate_arguments(arm_libc_compile_flags UNIX_COMMAND "${ARM_LIBC_COMPILE_FLAGS}")
separate_arguments(arm_cpu_link_flags UNIX_COMMAND "${ARM_CPU_LINK_FLAGS}")
separate_arguments(arm_libc_link_flags UNIX_COMMAND "${ARM_LIBC_LINK_FLAGS}")
# A C library's specs file (musl's, uClibc-ng's) brings a link line of its
# own, which drops the compiler's --hash-style=gnu; a second, SysV hash
# table would only grow the programs' code (bench/README.md), and the
# loaders read the GNU one (musl's always, uClibc-ng's as it is built here,
# with LDSO_GNU_HASH_SUPPORT).
if(ARM_LIBC_COMPILE_FLAGS MATCHES "-specs=")
  list(APPEND arm_libc_link_flags -Wl,--hash-style=gnu)
endif()
add_compile_options(${arm_cpu_flags} ${arm_libc_compile_flags})
add_link_options(${arm_cpu_flags} ${arm_libc_compile_flags} ${arm_cpu_link_flags}
                 ${arm_libc_link_flags})

# The programs link with the C driver and need no C++ library, which a
# device's C library often does not have (musl, uClibc-ng here): CMake's
# compiler checks must not try to link a C++ program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
