# Debian's arm-linux-gnueabi cross compiler against uClibc-ng, which
# scripts/build-uclibc-ng.sh (run by scripts/setup-debian.sh --tests) builds for the
# device into its cache: a sysroot, a gcc specs file in the style of musl's
# and the licence. Everything else is the generic toolchain file's, as with
# a board SDK.
# The script says which entry of its cache this tree's settings give.
set(uclibc_script "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-uclibc-ng.sh")
# armv5te-uclibc-be.cmake asks for the big-endian one.
if(UCLIBC_NG_BIG_ENDIAN)
  set(uclibc_order --big-endian)
  set(uclibc_setup "scripts/build-uclibc-ng.sh --big-endian (scripts/setup-debian.sh --big-endian runs it)")
else()
  set(uclibc_order "")
  set(uclibc_setup "scripts/build-uclibc-ng.sh (scripts/setup-debian.sh --tests runs it)")
endif()
# Its entry for this tree's settings, never another tree's: an older
# checkout's build of other settings is its own entry. Asked once a
# configure: CMake reads this file again for every compiler probe, and the
# answer takes the script seconds.
if(NOT DEFINED UCLIBC_NG_ENTRY_OF_THIS_CONFIGURE)
  execute_process(COMMAND bash "${uclibc_script}" --where ${uclibc_order}
                  OUTPUT_VARIABLE uclibc_entry OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_VARIABLE uclibc_where_said ERROR_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE uclibc_where_failed)
  if(uclibc_where_failed)
    # The compilers and the build program set before stopping, or CMake
    # buries this line under errors of its own about them.
    include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
    set(CMAKE_ASM_COMPILER "${CMAKE_C_COMPILER}")
    if(CMAKE_GENERATOR MATCHES "Ninja")
      find_program(CMAKE_MAKE_PROGRAM NAMES ninja-build ninja)
    else()
      find_program(CMAKE_MAKE_PROGRAM NAMES gmake make)
    endif()
    message(FATAL_ERROR "${uclibc_where_said}, in ${uclibc_entry}: run ${uclibc_setup}")
  endif()
  set(UCLIBC_NG_ENTRY_OF_THIS_CONFIGURE "${uclibc_entry}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UCLIBC_NG_ENTRY_OF_THIS_CONFIGURE)
set(UCLIBC_NG_ROOT "${UCLIBC_NG_ENTRY_OF_THIS_CONFIGURE}" CACHE PATH "uClibc-ng's sysroot, specs file and licence")
if(NOT EXISTS "${UCLIBC_NG_ROOT}/uclibc.specs")
  message(FATAL_ERROR "no uClibc-ng in ${UCLIBC_NG_ROOT}: run ${uclibc_setup}")
endif()
set(ARM_LIBC_COMPILE_FLAGS "-specs=${UCLIBC_NG_ROOT}/uclibc.specs" CACHE STRING "")
set(TARGET_RUNTIME_ROOT "${UCLIBC_NG_ROOT}/sysroot" CACHE PATH "")
# uClibc-ng's loader and C library under the names decrypt asks for, their
# sonames: /lib/ld-uClibc.so.1, the name uClibc-ng installs its loader
# under on every root file system it is on (ld-uClibc.so.0 is only a link
# for binaries of the older uClibc), and libc.so.0.
set(TARGET_RUNTIME_FILES
    "${UCLIBC_NG_ROOT}/sysroot/lib/ld-uClibc.so.1=ld-uClibc.so.1;${UCLIBC_NG_ROOT}/sysroot/lib/libc.so.0=libc.so.0"
    CACHE STRING "")
set(TARGET_RUNTIME_LICENCE "${UCLIBC_NG_ROOT}/COPYING.LIB" CACHE FILEPATH "")
set(ARM_EXPECTED_LIBC uclibc CACHE STRING "")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
