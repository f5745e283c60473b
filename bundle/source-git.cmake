# source_git(SOURCE RESULT OUTPUT ERROR ARG...): runs git ARG... on the
# repository of SOURCE, this project's own source, and no other: whatever
# an environment says of another (a git hook's GIT_DIR and GIT_WORK_TREE,
# an index file, object directories, where discovery stops), git finds the
# repository from SOURCE itself. RESULT, OUTPUT and ERROR receive git's
# status, standard output and standard error, both stripped.
function(source_git source result output error)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=GIT_DIR --unset=GIT_WORK_TREE --unset=GIT_INDEX_FILE
            --unset=GIT_COMMON_DIR --unset=GIT_OBJECT_DIRECTORY
            --unset=GIT_ALTERNATE_OBJECT_DIRECTORIES --unset=GIT_NAMESPACE
            --unset=GIT_CEILING_DIRECTORIES --unset=GIT_DISCOVERY_ACROSS_FILESYSTEM
            --unset=GIT_PREFIX git ${ARGN}
    WORKING_DIRECTORY "${source}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  set(${result} "${status}" PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
  set(${error} "${err}" PARENT_SCOPE)
endfunction()

# source_commit(SOURCE COMMIT): COMMIT receives the commit at HEAD of
# SOURCE's own repository; empty where git cannot say (no repository, one
# another user owns) or SOURCE lies inside another project's repository.
function(source_commit source commit)
  source_git("${source}" failed answer error rev-parse --show-toplevel HEAD)
  set(head "")
  if(NOT failed)
    string(REPLACE "\n" ";" answer "${answer}")
    list(GET answer 0 top)
    file(REAL_PATH "${source}" real_source)
    if(top STREQUAL real_source)
      list(GET answer 1 head)
    endif()
  endif()
  set(${commit} "${head}" PARENT_SCOPE)
endfunction()

# release_date(SOURCE GIVEN DATE ERROR): the date a release of SOURCE
# carries, in seconds since 1970, for its archive's entries and its
# manifest alike. SOURCE_DATE_EPOCH when it is set, which must then be a
# non-negative integer (reproducible-builds.org's rule: a malformed one is
# an error, never a date of its own) that a tar header's 11 octal digits
# hold (latest_date, in the year 2242; the installer's archive.py has the
# same as LATEST_DATE); else the last commit of SOURCE's own
# repository, read now, not when the build was configured, so that a commit
# made since counts; else GIVEN (RESETBUTTON_DATE), for a source without a
# repository of its own. A source with none of them (exported, unpacked
# inside another checkout, owned by another user so that git will not read
# it) has no date to give: DATE is left empty and ERROR says why, for the
# caller to remove what it made and stop, rather than date a release 1970,
# the time of its install, or by another project's commit.
function(release_date source given date_variable error_variable)
  set(latest_date 8589934591)
  set(date "")
  set(error "")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    string(REGEX REPLACE "^0+(.)" "\\1" digits "${epoch}")
    string(LENGTH "${digits}" length)
    if(NOT epoch MATCHES "^[0-9]+$")
      string(CONCAT error "SOURCE_DATE_EPOCH '${epoch}' is not a non-negative integer\n"
             "(seconds since 1970); unset it to date the release from the last commit")
    elseif(length GREATER 10 OR digits GREATER latest_date)
      string(CONCAT error "SOURCE_DATE_EPOCH '${epoch}' is out of range: a tar header holds "
             "dates up to ${latest_date}")
    else()
      set(date "${digits}")
    endif()
  else()
    source_git("${source}" failed top why rev-parse --show-toplevel)
    file(REAL_PATH "${source}" real_source)
    if(NOT failed AND NOT top STREQUAL real_source)
      set(failed 1)
      set(why "it is inside another repository, ${top}")
    endif()
    if(NOT failed)
      source_git("${real_source}" failed date why log -1 --format=%ct)
    endif()
    if((failed OR NOT date MATCHES "^[0-9]+$") AND given MATCHES "^[0-9]+$")
      set(date "${given}")
    elseif(failed OR NOT date MATCHES "^[0-9]+$")
      set(date "")
      string(REGEX REPLACE "\n.*" "" why "${why}")
      string(CONCAT error "no commit of ${source} to date the release from (${why}); set "
             "SOURCE_DATE_EPOCH, or configure with -DRESETBUTTON_DATE=, to the release's "
             "date in seconds since 1970")
    endif()
  endif()
  set(${date_variable} "${date}" PARENT_SCOPE)
  set(${error_variable} "${error}" PARENT_SCOPE)
endfunction()
