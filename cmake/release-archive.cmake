# Run by CPack after it has made the release archive (CPACK_POST_BUILD_SCRIPTS):
# makes the archive again from the same files so that it is a function of the
# source and safe to unpack onto a device's root file system.
#  - Files only, no directory entries: unpacking creates a directory that is
#    missing and never changes one that is there, its mode, its owner, or a
#    link in its place (a root whose bin, sbin and lib link into usr).
#  - Reproducible: entries sorted, every time the last commit's
#    (SOURCE_DATE_EPOCH), numeric owner 0:0 whoever builds it, modes 0755 for
#    programs and libraries and 0644 for the rest whatever the builder's
#    umask (CPack's own install takes it), and no name or time in the gzip
#    header.
# Names go to the tools as arguments and in a list file, never through a
# shell, so any build directory works. If a step fails, no archive is left
# under the release name: CPack's own, with directory entries and build-time
# dates, is the form this step exists to replace.
# Needs GNU tar and gzip on the build machine.
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  if(NOT archive MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(unpacked "${archive}.files")
  set(names "${archive}.names")
  set(remade "${archive}.remade")
  file(REMOVE_RECURSE "${unpacked}" "${names}" "${remade}")
  file(MAKE_DIRECTORY "${unpacked}")
  execute_process(COMMAND tar -xzf "${archive}" -C "${unpacked}" RESULT_VARIABLE results)
  if(results EQUAL 0)
    file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE "${unpacked}" "${unpacked}/*")
    # Byte order, as LC_ALL=C sort would give.
    list(SORT entries)
    list(JOIN entries "\n" listing)
    file(WRITE "${names}" "${listing}\n")
    execute_process(
      COMMAND tar --no-recursion --verbatim-files-from "--files-from=${names}" --format=gnu
              "--mtime=@${CPACK_RELEASE_SOURCE_DATE_EPOCH}" --owner=0 --group=0 --numeric-owner
              --mode=u=rwX,go=rX -cf -
      COMMAND gzip -9n
      WORKING_DIRECTORY "${unpacked}" OUTPUT_FILE "${remade}" RESULTS_VARIABLE results)
  endif()
  file(REMOVE_RECURSE "${unpacked}" "${names}")
  list(REMOVE_ITEM results 0)
  if(results)
    file(REMOVE "${archive}" "${remade}")
    message(FATAL_ERROR "release archive: remaking ${archive} failed (${results}); removed it")
  endif()
  file(RENAME "${remade}" "${archive}")
endforeach()
