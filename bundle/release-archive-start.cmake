# Read by CPack before it makes anything (CPACK_PROJECT_CONFIG_FILE): the
# archive an earlier run left under this release's name goes first, so that
# a run that fails at any step, its install included, leaves none behind to
# be taken for its own.
file(REMOVE "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.tar.gz")
