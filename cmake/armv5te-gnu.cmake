# Debian's arm-linux-gnueabi cross compiler with its own glibc, which
# Debian keeps under /usr/arm-linux-gnueabi.
set(TARGET_RUNTIME_ROOT "/usr/arm-linux-gnueabi" CACHE PATH "")
set(ARM_EXPECTED_LIBC gnu CACHE STRING "")
# The static resetcheck holds glibc's code (LGPL-2.1 or later), so its
# licence goes with the programs: Debian's copyright file for this glibc,
# which points to the licence's text, and the text.
set(TARGET_PROGRAMS_LICENCES
    "/usr/share/doc/libc6-armel-cross/copyright;/usr/share/common-licenses/LGPL-2.1"
    CACHE STRING "")
set(TARGET_PROGRAMS_LICENCE_NAME glibc CACHE STRING "")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
