# Debian's arm-linux-gnueabi cross compiler with its own glibc.
set(ARM_TOOLCHAIN_PREFIX "arm-linux-gnueabi-" CACHE STRING "Prefix of the cross tools")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
