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
