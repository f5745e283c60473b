# Debian's arm-linux-gnueabi cross compiler with its own glibc, which
# Debian keeps under /usr/arm-linux-gnueabi.
set(TARGET_RUNTIME_ROOT "/usr/arm-linux-gnueabi" CACHE PATH "")
set(ARM_EXPECTED_LIBC gnu CACHE STRING "")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
