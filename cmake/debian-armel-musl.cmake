# Where Debian's armel musl (musl-dev:armel) is on this machine: its gcc
# specs file, which swaps glibc's headers, start files and libraries for
# musl's, and the directory of its shared libc.so, which lives in /lib, not
# beside libc.a. Read by the musl toolchain file, and by the board tests,
# whose helpers are static musl programs.
set(MUSL_SPECS "/usr/lib/arm-linux-musleabi/musl-gcc.specs" CACHE FILEPATH "musl's gcc specs file")
set(MUSL_SHARED_LIBDIR "/lib/arm-linux-musleabi" CACHE PATH "Where musl's libc.so is")
# Its version, which musl's headers do not say, for the bundle's manifest.
execute_process(COMMAND dpkg-query -W -f=\${Version} musl-dev:armel
                OUTPUT_VARIABLE debian_musl_version ERROR_QUIET)
set(TARGET_LIBC_VERSION "${debian_musl_version}" CACHE STRING "")
