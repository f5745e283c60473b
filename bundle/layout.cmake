# Every route of `cmake --install` ends in the one installer a user runs
# by hand (bundle/install-to-root.py), so that one resolver, one C library
# rule and one account serve them all: the install rules write the bundle
# into a fresh stage in the build tree, laid out as the device's root, and
# the last rule (hand-over.cmake, calling resetbutton_hand_over) hands that stage
# to the installer with the root it is for:
#  - with DESTDIR, DESTDIR is the device's root file system and the prefix a
#    path on it (/usr, as Buildroot, Yocto and distribution packaging pass
#    it): decrypt goes to PREFIX/bin;
#  - without DESTDIR, the prefix is itself the root of an overlay for the
#    device's root file system (a stage, the release archive's files):
#    decrypt goes to its bin.
# Either way resetcheck goes to /sbin, where start-up scripts run it before
# /usr may be mounted; the C library to /lib, where decrypt names its
# loader; documentation and the bundle's manifest to /usr/share/doc, where
# the installer reads earlier bundles' manifests. The installer resolves the
# root's links as the device does, keeps a root's own C library, and
# refuses this machine's own /, /usr and /usr/local, before anything is
# written in the root.
#
# Included by every component's first install rule; only the first
# inclusion of an install sets it up. Sets resetbutton_stage (the stage, the
# device's / in it, which the rules below use as CMAKE_INSTALL_PREFIX),
# resetbutton_bindir (decrypt's directory, relative to it) and
# resetbutton_target (the root the installer is given).
if(DEFINED resetbutton_stage)
  return()
endif()
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "")
  # CMake strips a trailing slash, so the prefix / arrives empty.
  set(prefix "/")
endif()
if("$ENV{DESTDIR}" STREQUAL "")
  set(resetbutton_target "${prefix}")
  set(resetbutton_bindir bin)
else()
  set(resetbutton_target "$ENV{DESTDIR}")
  if(NOT prefix MATCHES "^/")
    message(FATAL_ERROR "the prefix '${prefix}' is not a path on the device's root "
            "(DESTDIR): give an absolute one, such as /usr")
  endif()
  # A path on the device, taken literally, component by component.
  set(resetbutton_bindir "")
  string(REPLACE "/" ";" parts "${prefix}")
  foreach(part IN LISTS parts)
    if(part STREQUAL "..")
      message(FATAL_ERROR "the prefix '${prefix}' goes through '..': give it as the "
              "device's path, such as /usr")
    elseif(NOT part STREQUAL "" AND NOT part STREQUAL ".")
      string(APPEND resetbutton_bindir "${part}/")
    endif()
  endforeach()
  string(APPEND resetbutton_bindir bin)
endif()
execute_process(COMMAND mktemp -d "${resetbutton_build_dir}/install-stage.XXXXXXXX"
                OUTPUT_VARIABLE resetbutton_stage OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "no stage could be made in ${resetbutton_build_dir}")
endif()
# Every rule from here writes into the stage, never through DESTDIR.
set(resetbutton_destdir "$ENV{DESTDIR}")
set(CMAKE_INSTALL_PREFIX "${resetbutton_stage}")
set(ENV{DESTDIR} "")

# resetbutton_hand_over(): installs the stage, its manifest written, onto
# the root with the installer, whose lines are the install's account; an
# install it refuses or stops fails here. RESETBUTTON_REPLACE_C_LIBRARY=1 and
# RESETBUTTON_NO_DOWNGRADE=1 (a firmware build that must not go back) are
# read by the installer from the environment, on this route as on any.
function(resetbutton_hand_over)
  find_program(python NAMES python3)
  if(NOT python)
    file(REMOVE_RECURSE "${resetbutton_stage}")
    message(FATAL_ERROR "installing needs python3, for bundle/install-to-root.py")
  endif()
  # A root that is not there yet is made, as an install makes its prefix,
  # unless its path goes through '..', which only a path that is there
  # resolves as the kernel would.
  if(NOT IS_DIRECTORY "${resetbutton_target}")
    if("/${resetbutton_target}/" MATCHES "/\\.\\./")
      file(REMOVE_RECURSE "${resetbutton_stage}")
      message(FATAL_ERROR "${resetbutton_target}: missing, and its path goes through '..'")
    endif()
    execute_process(COMMAND mkdir -p -m 0755 -- "${resetbutton_target}" RESULT_VARIABLE failed)
    if(failed)
      file(REMOVE_RECURSE "${resetbutton_stage}")
      message(FATAL_ERROR "${resetbutton_target}: cannot be made")
    endif()
  endif()
  execute_process(COMMAND "${python}" "${resetbutton_installer}"
                          "${resetbutton_target}" "${resetbutton_stage}"
                  RESULT_VARIABLE failed)
  file(REMOVE_RECURSE "${resetbutton_stage}")
  if(failed)
    message(FATAL_ERROR "the install into ${resetbutton_target} stopped (status ${failed}), "
            "as the installer's lines above say")
  endif()
  # install_manifest.txt names the files where they are now, as CMake
  # names them (DESTDIR not in front), each once: the C library's licence
  # is installed by the rules of both components that carry it.
  set(root "${resetbutton_target}")
  if(NOT resetbutton_destdir STREQUAL "")
    set(root "")
  endif()
  set(installed "")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    file(RELATIVE_PATH path "${resetbutton_stage}" "${file}")
    list(APPEND installed "${root}/${path}")
  endforeach()
  list(REMOVE_DUPLICATES installed)
  set(CMAKE_INSTALL_MANIFEST_FILES "${installed}" PARENT_SCOPE)
endfunction()
