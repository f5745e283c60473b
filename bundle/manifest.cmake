# Writes the bundle's manifest into the stage at install time
# (hand-over.cmake, the last install rule, includes it once every file of
# the install is in place, with install-settings.cmake's values and
# layout.cmake's resetbutton_stage set):
#   resetbutton VERSION BUILD commit COMMIT
#   date SECONDS                  (the date the release archive carries)
#   c-library NAME VERSION threads|no-threads
#   build-type TYPE
#   flags own|integrator's        (the project's own, or an integrator's)
#   SHA256  ROLE  PATH            (one line a file, sorted by path)
# PATH is the file's path on the device, ROLE "library" for the C
# library's files under lib and "file" for the rest. Named for what was
# installed: bundle.manifest for the whole bundle, COMPONENT.manifest for
# one component alone. COMMIT is this project's own repository's, with
# "-dirty" after it when the tree has changes of its own, or where git
# cannot say (an exported source) RESETBUTTON_COMMIT, else "unknown"; the
# date is the release's (release_date, source-git.cmake), and an install
# with none stops.
if(CMAKE_INSTALL_COMPONENT)
  set(manifest_name "${CMAKE_INSTALL_COMPONENT}.manifest")
else()
  set(manifest_name "bundle.manifest")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/source-git.cmake")
source_commit("${resetbutton_source}" head)
set(commit unknown)
if(resetbutton_given_commit)
  set(commit "${resetbutton_given_commit}")
endif()
if(head)
  set(commit "${head}")
  source_git("${resetbutton_source}" git_failed changes git_error status --porcelain)
  if(git_failed OR NOT changes STREQUAL "")
    string(APPEND commit -dirty)
  endif()
endif()
# Dated as its release archive is: a bundle with no date would be dated by
# whenever it was installed, and an upgrade could not be told from a
# downgrade. Refused as the release step refuses, the stage gone with it.
release_date("${resetbutton_source}" "${resetbutton_given_date}" date why)
if(date STREQUAL "")
  file(REMOVE_RECURSE "${resetbutton_stage}")
  message(FATAL_ERROR "${why}")
endif()
set(flags own)
if(NOT resetbutton_own_flags)
  set(flags "integrator's")
endif()

set(manifest_dir "${resetbutton_stage}/usr/share/doc/resetbutton")
set(lines "resetbutton ${resetbutton_version} ${resetbutton_build} commit ${commit}\n")
string(APPEND lines "date ${date}\n")
string(APPEND lines "c-library ${resetbutton_libc}\nbuild-type ${resetbutton_build_type}\n"
       "flags ${flags}\n")
set(installed ${CMAKE_INSTALL_MANIFEST_FILES})
list(SORT installed)
list(REMOVE_DUPLICATES installed)
foreach(file IN LISTS installed)
  file(RELATIVE_PATH path "${resetbutton_stage}" "${file}")
  if(path MATCHES "/resetbutton/[^/]*\\.manifest$")
    continue()
  endif()
  file(SHA256 "${file}" sum)
  set(role file)
  if(path MATCHES "^lib/")
    set(role library)
  endif()
  string(APPEND lines "${sum}  ${role}  ${path}\n")
endforeach()
file(WRITE "${manifest_dir}/${manifest_name}" "${lines}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${manifest_dir}/${manifest_name}")
