# Read by CPack before it makes anything (CPACK_PROJECT_CONFIG_FILE). The
# archive's name gets the commit's first 12 digits, read now, not when the
# build was configured, so that a commit made since counts: this project's
# own repository's, or the one it was given (RESETBUTTON_COMMIT), else none.
include("${CMAKE_CURRENT_LIST_DIR}/source-git.cmake")
source_commit("${CPACK_RELEASE_SOURCE_DIR}" commit)
if(NOT commit)
  set(commit "${CPACK_RELEASE_GIVEN_COMMIT}")
endif()
string(SUBSTRING "${commit}" 0 12 commit)
if(commit)
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_RELEASE_NAME_START}-${commit}-${CPACK_RELEASE_BUILD_NAME}")
endif()
# Then the
# archives an earlier run left under this release's names go first, so that
# a run that fails at any step, its install included, leaves none behind to
# be taken for its own.
file(REMOVE "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.tar.gz"
     "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}-programs.tar.gz")
