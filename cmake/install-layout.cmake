# Where an install puts the bundle, decided when the install runs, since
# the prefix and DESTDIR are the installer's to give (every component's
# first install rule includes this):
#  - with DESTDIR, DESTDIR is the device's root file system and the prefix a
#    path on it (/usr, as Buildroot, Yocto and distribution packaging pass
#    it): the programs go to PREFIX/bin and PREFIX/sbin, documentation to
#    PREFIX/share/doc (/usr/share/doc for the prefix /), and the C library
#    to /lib, where decrypt names its loader;
#  - without DESTDIR, the prefix is the root of an overlay for the device's
#    root file system (a stage, the release archive's files): bin, sbin,
#    lib and usr/share/doc under it. This machine's own system prefixes
#    (/, /usr, /usr/local) are refused there, before anything is written:
#    the device's programs and C library would go into this machine's.
# Sets resetbutton_root (the device's / as the install writes it: empty
# with DESTDIR, which file(INSTALL) puts in front) and resetbutton_doc.
get_filename_component(resetbutton_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
if("$ENV{DESTDIR}" STREQUAL "")
  if(resetbutton_prefix MATCHES "^(/|/usr|/usr/local)$")
    message(FATAL_ERROR "installing the device's bundle into this machine's ${resetbutton_prefix}: "
            "give the device's root as DESTDIR (DESTDIR=ROOT cmake --install BUILD --prefix /usr), "
            "or --prefix a stage directory")
  endif()
  set(resetbutton_root "${resetbutton_prefix}")
  set(resetbutton_doc "${resetbutton_prefix}/usr/share/doc")
elseif(resetbutton_prefix STREQUAL "/")
  set(resetbutton_root "")
  set(resetbutton_doc "/usr/share/doc")
else()
  set(resetbutton_root "")
  set(resetbutton_doc "${resetbutton_prefix}/share/doc")
endif()

# resetbutton_directories(DIR...): each directory, a path the install
# writes (DESTDIR not in it), made with its missing parents, each new one
# 0755 whatever the umask (a stage copied onto a device as an overlay
# carries its modes); one that is there keeps its mode.
function(resetbutton_directories)
  foreach(dir IN LISTS ARGN)
    set(path "$ENV{DESTDIR}")
    string(REPLACE "/" ";" parts "${dir}")
    foreach(part IN LISTS parts)
      if(part STREQUAL "")
        continue()
      endif()
      string(APPEND path "/${part}")
      if(NOT EXISTS "${path}")
        file(MAKE_DIRECTORY "${path}")
        file(CHMOD "${path}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
             GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      endif()
    endforeach()
  endforeach()
endfunction()

# resetbutton_keep_c_library(NAME SOURCE [NAME SOURCE]...): stops the install
# before anything is written when the device's root already has, at
# lib/NAME, a C library (a file or a link) that is neither SOURCE to the
# byte nor one this project installed there before (its checksum in the
# root's resetbutton/*.manifest): the device's other programs are built
# against its own, as scripts/install-to-root.py keeps it too.
# RESETBUTTON_REPLACE_C_LIBRARY=1 in the environment replaces it all the same.
function(resetbutton_keep_c_library)
  if("$ENV{RESETBUTTON_REPLACE_C_LIBRARY}" STREQUAL "1")
    return()
  endif()
  file(GLOB manifests "$ENV{DESTDIR}${resetbutton_doc}/resetbutton/*.manifest")
  set(recorded "")
  foreach(manifest IN LISTS manifests)
    file(STRINGS "${manifest}" lines REGEX "  library  ")
    list(APPEND recorded ${lines})
  endforeach()
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name source)
    set(there "$ENV{DESTDIR}${resetbutton_root}/lib/${name}")
    if(NOT EXISTS "${there}" AND NOT IS_SYMLINK "${there}")
      continue()
    endif()
    if(NOT IS_SYMLINK "${there}")
      file(SHA256 "${there}" there_sum)
      file(SHA256 "${source}" source_sum)
      list(FIND recorded "${there_sum}  library  lib/${name}" ours)
      if(there_sum STREQUAL source_sum OR ours GREATER -1)
        continue()
      endif()
    endif()
    message(FATAL_ERROR "${there}: the root's own C library (not the bundle's, nor one this "
            "project installed) is not replaced; install the programs alone (--component "
            "programs), or set RESETBUTTON_REPLACE_C_LIBRARY=1")
  endwhile()
endfunction()
