# Debian's arm-linux-gnueabi cross compiler for a big-endian (BE32) ARMv5TE
# device, against uClibc-ng built big-endian by
# scripts/build-uclibc-ng.sh --big-endian, with the big-endian libgcc of
# scripts/build-libgcc-be.sh (scripts/setup-debian.sh --big-endian runs
# both). BE32 is the ARMv5 byte order (-EB without --be8, which is for
# ARMv6 and later). Everything else is armv5te-uclibc.cmake's.
set(UCLIBC_NG_BIG_ENDIAN ON)
# The project's own flags for this device, so that its budgets and its
# instruction target hold as for the little-endian builds.
set(ARM_DEFAULT_CPU_FLAGS "-march=armv5te -mthumb -mbig-endian")
set(ARM_CPU_FLAGS "${ARM_DEFAULT_CPU_FLAGS}" CACHE STRING
    "Code generation flags for the device's CPU")
include(${CMAKE_CURRENT_LIST_DIR}/armv5te-uclibc.cmake)
