# Runs treepack for treepack_add_image, as `cmake -P` at build time:
#   -DTREEPACK=<tool> -DSOURCE=<tree> -DOUTPUT_DIR=<dir>
# Writes OUTPUT_DIR/filedata.c and the depfile OUTPUT_DIR/filedata.d, which
# names every directory and file of the tree: a changed file changes its own
# time, an added or removed one the time of its directory, so the build tool
# reruns the image exactly when the tree changed.

foreach(var TREEPACK SOURCE OUTPUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "treepackImage.cmake needs -D${var}=...")
  endif()
endforeach()

execute_process(
  COMMAND "${TREEPACK}" -s "${SOURCE}"
  WORKING_DIRECTORY "${OUTPUT_DIR}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "treepack -s ${SOURCE} failed (${status}): ${output}")
endif()
if(output)
  # "Error reading" lines: the build goes on, but says which files are missing.
  message(WARNING "treepack -s ${SOURCE}:\n${output}")
endif()

# Everything below the root but what lies in directories whose names begin
# with a dot, which the walk skips.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${SOURCE}/*")
string(LENGTH "${SOURCE}/" cut)
set(deps "${SOURCE}")
foreach(entry IN LISTS entries)
  string(SUBSTRING "${entry}" ${cut} -1 below)
  if(below MATCHES "(^|/)\\.[^/]*/")
    continue()  # inside a dot-directory
  endif()
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}" AND below MATCHES "(^|/)\\.[^/]*$")
    continue()  # a dot-directory itself
  endif()
  list(APPEND deps "${entry}")
endforeach()

# A path that a depfile cannot carry safely (a line break, a tab, or "#",
# "$", ":" or "\\", which the build tools and CMake's own translation of
# depfiles read differently) is left out, and a file that never exists is
# named instead: the image is then made at every build, never left stale.
string(REPLACE " " "\\ " target "${OUTPUT_DIR}/filedata.c")
set(text "${target}:")
set(unsafe FALSE)
foreach(dep IN LISTS deps)
  if(dep MATCHES "[\n\r\t#$:\\]")
    set(unsafe TRUE)
    continue()
  endif()
  string(REPLACE " " "\\ " dep "${dep}")
  string(APPEND text " \\\n  ${dep}")
endforeach()
if(unsafe)
  string(REPLACE " " "\\ " marker "${OUTPUT_DIR}/names-a-depfile-cannot-hold")
  string(APPEND text " \\\n  ${marker}")
endif()
file(WRITE "${OUTPUT_DIR}/filedata.d.tmp" "${text}\n")
file(RENAME "${OUTPUT_DIR}/filedata.d.tmp" "${OUTPUT_DIR}/filedata.d")
