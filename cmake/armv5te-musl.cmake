# Debian's arm-linux-gnueabi cross compiler against Debian's armel musl,
# through its specs file.
include(${CMAKE_CURRENT_LIST_DIR}/debian-armel-musl.cmake)
# musl's libc.so is its dynamic loader too; programs name it as
# /lib/ld-musl-arm.so.1 (little-endian, soft-float ARM), so the bundle
# installs it under that name, with musl's copyright and licence.
set(TARGET_RUNTIME_FILES "${MUSL_SHARED_LIBDIR}/libc.so=ld-musl-arm.so.1" CACHE STRING "")
set(TARGET_RUNTIME_LICENCE "/usr/share/doc/musl/copyright" CACHE FILEPATH "")
# musl:armel puts the loader in this machine's own /lib.
set(TARGET_RUNTIME_ROOT "/" CACHE PATH "")
set(ARM_LIBC_COMPILE_FLAGS "-specs=${MUSL_SPECS}" CACHE STRING "")
set(ARM_LIBC_LINK_FLAGS "-L${MUSL_SHARED_LIBDIR}" CACHE STRING "")
set(ARM_EXPECTED_LIBC musl CACHE STRING "")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
