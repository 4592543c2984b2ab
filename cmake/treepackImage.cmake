# Runs treepack for treepack_add_image, as `cmake -P` at build time:
#   -DTREEPACK=<tool> -DSOURCE=<tree> -DOUTPUT_DIR=<dir> [-DSTRICT=1]
#   -P treepackImage.cmake -- [<treepack's options>...]
# Writes OUTPUT_DIR/filedata.c and the depfile OUTPUT_DIR/filedata.d, in
# which the tool's walk names every directory and file of the tree: a changed
# file changes its own time, an added or removed one the time of its
# directory, so the build tool reruns the image exactly when the tree changed.

foreach(var TREEPACK SOURCE OUTPUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "treepackImage.cmake needs -D${var}=...")
  endif()
endforeach()

# The tool's options are the arguments after "--".
set(options "")
set(after_dashes FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_dashes)
    list(APPEND options "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_dashes TRUE)
  endif()
endforeach()

file(REMOVE "${OUTPUT_DIR}/filedata.c")
execute_process(
  COMMAND "${TREEPACK}" ${options} --depfile filedata.d -s "${SOURCE}"
  WORKING_DIRECTORY "${OUTPUT_DIR}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "treepack -s ${SOURCE} failed (${status}): ${output}")
endif()
if(NOT EXISTS "${OUTPUT_DIR}/filedata.c")
  message(FATAL_ERROR "treepack -s ${SOURCE} made no image in ${OUTPUT_DIR}")
endif()
if(output)
  # "Error reading" lines: files left out of the image.
  if(STRICT)
    file(REMOVE "${OUTPUT_DIR}/filedata.c")
    message(FATAL_ERROR "treepack -s ${SOURCE} left files out (STRICT):\n${output}")
  endif()
  message(WARNING "treepack -s ${SOURCE}:\n${output}")
endif()

# The tool's dependency file names its target "filedata.c"; the build tool
# knows the image by its path from the top of the build tree.  Brackets are
# escaped there for Make; Ninja, which reads this one, takes them as they are.
file(READ "${OUTPUT_DIR}/filedata.d" deps)
string(REPLACE "\\[" "[" deps "${deps}")
string(REPLACE "\\]" "]" deps "${deps}")
string(REGEX REPLACE "^filedata\\.c:" "" deps "${deps}")
string(REPLACE " " "\\ " target "${DEPFILE_TARGET}")
file(WRITE "${OUTPUT_DIR}/filedata.d.tmp" "${target}:${deps}")
file(RENAME "${OUTPUT_DIR}/filedata.d.tmp" "${OUTPUT_DIR}/filedata.d")
