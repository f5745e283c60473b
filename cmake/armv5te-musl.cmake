# Debian's arm-linux-gnueabi cross compiler against Debian's armel musl
# (musl-dev:armel): its specs file swaps glibc's headers, start files and
# libraries for musl's. The shared libc.so lives in /lib, not beside libc.a.
set(ARM_TOOLCHAIN_PREFIX "arm-linux-gnueabi-" CACHE STRING "Prefix of the cross tools")
set(MUSL_SPECS "/usr/lib/arm-linux-musleabi/musl-gcc.specs" CACHE FILEPATH "musl's gcc specs file")
set(MUSL_SHARED_LIBDIR "/lib/arm-linux-musleabi" CACHE PATH "Where musl's libc.so is")
# musl's libc.so is its dynamic loader too; programs name it by this path
# (little-endian, soft-float ARM), so the bundle installs it under it.
set(MUSL_LOADER_NAME "ld-musl-arm.so.1" CACHE STRING "The loader's name in the device's /lib")
set(MUSL_COPYRIGHT "/usr/share/doc/musl/copyright" CACHE FILEPATH "musl's copyright and licence")
set(ARM_LIBC_COMPILE_FLAGS "-specs=${MUSL_SPECS}" CACHE STRING "")
# The compile flags reach the link as well: the specs file must appear once.
set(ARM_LIBC_LINK_FLAGS "-L${MUSL_SHARED_LIBDIR}" CACHE STRING "")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
# There is no libstdc++ for musl here, and the programs link with the C
# driver, so CMake's compiler checks must not try to link a C++ program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
