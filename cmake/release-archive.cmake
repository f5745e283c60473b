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
# Needs GNU tar and gzip on the build machine.
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  if(NOT archive MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(unpacked "${archive}.files")
  file(REMOVE_RECURSE "${unpacked}")
  file(MAKE_DIRECTORY "${unpacked}")
  execute_process(COMMAND tar -xzf "${archive}" -C "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(
    COMMAND sh -c "find . ! -type d | sed 's|^\\./||' | LC_ALL=C sort |
      tar --no-recursion --files-from=- --format=gnu --mtime=@${CPACK_RELEASE_SOURCE_DATE_EPOCH} \
          --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX -cf - | gzip -9n > '${archive}'"
    WORKING_DIRECTORY "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${unpacked}")
endforeach()
