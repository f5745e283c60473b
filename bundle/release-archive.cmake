# Run by CPack after it has made the release archive (CPACK_POST_BUILD_SCRIPTS):
# makes the archive again from the files CPack installed for it, so that it
# is a function of the source and safe to unpack onto a device's root file
# system.
#  - Files only, no directory entries: unpacking creates a directory that is
#    missing and never changes one that is there, its mode, its owner, or a
#    link in its place (a root whose bin, sbin and lib link into usr).
#  - Reproducible: entries sorted, every time the last commit's (or
#    SOURCE_DATE_EPOCH's), numeric owner 0:0 whoever builds it, modes 0755 for
#    programs and libraries and 0644 for the rest whatever the builder's
#    umask (CPack's own install takes it), and no name or time in the gzip
#    header.
# Names go to the tools as arguments and in a list file, never through a
# shell, so any build directory works. If a step fails, no archive is left
# under the release name: CPack's own, with directory entries and build-time
# dates, is the form this step exists to replace.
# Needs GNU tar and gzip on the build machine.
# The date every entry carries: the release's (source-git.cmake says
# which). Without one the step stops, its archives removed.
include("${CMAKE_CURRENT_LIST_DIR}/source-git.cmake")
release_date("${CPACK_RELEASE_SOURCE_DIR}" "${CPACK_RELEASE_GIVEN_DATE}" epoch why)
if(epoch STREQUAL "")
  file(REMOVE ${CPACK_PACKAGE_FILES})
  message(FATAL_ERROR "${why}")
endif()

# remake_archive(TOP ARCHIVE FAILURE): ARCHIVE made from the files under
# TOP, listed with that directory's own name taken literally (a build
# directory named "build [x]" is not a pattern); FAILURE is set to why it
# could not be, or left empty. An archive that does not hold every one of
# them is a failure.
function(remake_archive top archive failure_variable)
  string(REPLACE "[" "[[]" pattern "${top}")
  string(REPLACE "*" "[*]" pattern "${pattern}")
  string(REPLACE "?" "[?]" pattern "${pattern}")
  set(names "${archive}.names")
  set(remade "${archive}.remade")
  file(REMOVE "${names}" "${remade}")
  set(failure "")
  file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE "${top}" "${pattern}/*")
  list(LENGTH entries installed)
  if(installed EQUAL 0)
    set(failure "no file found in ${top}")
  endif()
  if(NOT failure)
    # Byte order, as LC_ALL=C sort would give.
    list(SORT entries)
    list(JOIN entries "\n" listing)
    file(WRITE "${names}" "${listing}\n")
    execute_process(
      COMMAND tar --no-recursion --verbatim-files-from "--files-from=${names}" --format=gnu
              "--mtime=@${epoch}" --owner=0 --group=0 --numeric-owner
              --mode=u=rwX,go=rX -cf -
      COMMAND gzip -9n
      WORKING_DIRECTORY "${top}" OUTPUT_FILE "${remade}"
      RESULTS_VARIABLE results)
    list(REMOVE_ITEM results 0)
    if(results)
      set(failure "tar or gzip failed (${results})")
    endif()
  endif()
  if(NOT failure)
    execute_process(COMMAND tar -tzf "${remade}" OUTPUT_VARIABLE remade_listing
                    RESULT_VARIABLE listed)
    string(REGEX MATCHALL "[^\n]*\n" remade_entries "${remade_listing}")
    list(LENGTH remade_entries archived)
    if(NOT listed EQUAL 0 OR NOT archived EQUAL installed)
      set(failure "it holds ${archived} of the ${installed} files installed")
    endif()
  endif()
  file(REMOVE "${names}")
  if(failure)
    file(REMOVE "${archive}" "${remade}")
  else()
    file(RENAME "${remade}" "${archive}")
  endif()
  set(${failure_variable} "${failure}" PARENT_SCOPE)
endfunction()

# The files are those CPack installed for the archive (its temporary
# directory, stripped). Beside it, the programs alone (the component
# programs, installed here the same way, stripped), for a root that has a
# C library of its own, which the whole archive unpacked there would
# replace.
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build)
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  if(NOT archive MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  # Beside the archive where CPack puts it, not in CPack's own directory.
  get_filename_component(programs "${archive}" NAME)
  string(REGEX REPLACE "\\.tar\\.gz$" "-programs.tar.gz" programs
                       "${CPACK_PACKAGE_DIRECTORY}/${programs}")
  file(REMOVE "${programs}")
  remake_archive("${CPACK_TEMPORARY_DIRECTORY}" "${archive}" failure)
  if(failure)
    message(FATAL_ERROR "release archive: remaking ${archive} failed: ${failure}; removed it")
  endif()
  set(alone "${programs}.d")
  file(REMOVE_RECURSE "${alone}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR
                          ${CMAKE_COMMAND} --install "${build}" --component programs
                          --prefix "${alone}" --strip
                  OUTPUT_VARIABLE install_log ERROR_VARIABLE install_log RESULT_VARIABLE failed)
  if(failed)
    set(failure "its install failed: ${install_log}")
  else()
    remake_archive("${alone}" "${programs}" failure)
  endif()
  file(REMOVE_RECURSE "${alone}")
  if(failure)
    file(REMOVE "${archive}")
    message(FATAL_ERROR "release archive: making ${programs} failed: ${failure}; removed it "
            "and ${archive}")
  endif()
  message(STATUS "- package: ${programs} generated.")
endforeach()
