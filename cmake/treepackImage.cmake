# Runs treepack for treepack_add_image and treepack_add_partition, as
# `cmake -P` at build time:
#   cmake -DTREEPACK=<tool> -DSETTINGS=<dir>/pack.cmake -P treepackImage.cmake
# pack.cmake (written at configure time) names the tree, the output, the
# caller and the tool's arguments.  Writes the output (filedata.c, or the
# partition image) and the depfile <dir>/filedata.d, in which the tool's walk
# names every directory and file of the tree: a changed file changes its own
# time, an added or removed one the time of its directory, so the build tool
# reruns the step exactly when the tree changed.  Then says how large the
# image and its index are.

cmake_minimum_required(VERSION 3.20)  # the policies of a script run with -P
foreach(var TREEPACK SETTINGS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "treepackImage.cmake needs -D${var}=...")
  endif()
endforeach()
include("${SETTINGS}")
include("${CMAKE_CURRENT_LIST_DIR}/treepackErrors.cmake")

function(_treepack_quote out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "$" "\\$" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# Where the messages point: the call, and what it packs.
set(where "${TREEPACK_CALLER}(${TREEPACK_TARGET}) in ${TREEPACK_LISTFILE}")
if(TREEPACK_KIND STREQUAL "image")
  set(what "the image ${TREEPACK_NAME} of ${TREEPACK_TARGET}")
else()
  set(what "the partition ${TREEPACK_NAME}")
endif()

# A failed run leaves no output behind, so the next build runs again.
set(outputs "${TREEPACK_OUTPUT}")
if(TREEPACK_BINARY)
  list(APPEND outputs "${TREEPACK_BINARY}")
endif()
file(REMOVE ${outputs})
_treepack_quote(tool "${TREEPACK}")
_treepack_quote(source "${TREEPACK_SOURCE}")
_treepack_quote(dir "${TREEPACK_OUTPUT_DIR}")
cmake_language(EVAL CODE
  "execute_process(COMMAND ${tool} ${TREEPACK_ARGUMENTS} --depfile filedata.d -s ${source}
                   WORKING_DIRECTORY ${dir} RESULT_VARIABLE status OUTPUT_VARIABLE output)")
if(NOT status EQUAL 0)
  file(REMOVE ${outputs})
  message(FATAL_ERROR "${where}: treepack -s ${TREEPACK_SOURCE} failed (${status}): ${output}")
endif()
if(NOT EXISTS "${TREEPACK_OUTPUT}")
  message(FATAL_ERROR "${where}: treepack -s ${TREEPACK_SOURCE} made no ${TREEPACK_OUTPUT}")
endif()
if(output)
  # "Error reading" lines: files left out of the image, said in words.
  string(REGEX REPLACE "\n$" "" output "${output}")
  string(REPLACE "[" "<treepack-lb>" output "${output}")
  string(REPLACE "]" "<treepack-rb>" output "${output}")
  string(REPLACE ";" "<treepack-sc>" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(text "")
  foreach(line IN LISTS lines)
    string(REPLACE "<treepack-lb>" "[" line "${line}")
    string(REPLACE "<treepack-rb>" "]" line "${line}")
    string(REPLACE "<treepack-sc>" ";" line "${line}")
    _treepack_error_in_words(line "${line}")
    string(APPEND text "\n  ${line}")
  endforeach()
  if(TREEPACK_STRICT)
    file(REMOVE ${outputs})
    message(FATAL_ERROR "${where}: files that cannot be packed, and STRICT: ${what} "
                        "is not made.${text}")
  endif()
  # Said as the call's warning, not as one of this script's lines.
  message(NOTICE "${where}: warning: files that cannot be packed, left out of ${what}:${text}")
endif()

# The tool's dependency file names its target as it was written; the build
# tool knows the output by its path from the top of the build tree.
# Brackets are escaped there for Make; Ninja, which reads this one, takes
# them as they are.
file(READ "${TREEPACK_OUTPUT_DIR}/filedata.d" deps)
string(REPLACE "\\[" "[" deps "${deps}")
string(REPLACE "\\]" "]" deps "${deps}")
string(FIND "${deps}" ": \\\n" rule)
if(rule GREATER -1)
  math(EXPR rule "${rule} + 1")
  string(SUBSTRING "${deps}" ${rule} -1 deps)
else()
  string(REGEX REPLACE "^[^\n]*:" "" deps "${deps}")
endif()
string(REPLACE " " "\\ " target "${TREEPACK_DEPFILE_TARGET}")
file(WRITE "${TREEPACK_OUTPUT_DIR}/filedata.d.tmp" "${target}:${deps}")
file(RENAME "${TREEPACK_OUTPUT_DIR}/filedata.d.tmp" "${TREEPACK_OUTPUT_DIR}/filedata.d")

include("${CMAKE_CURRENT_LIST_DIR}/treepackSize.cmake")
_treepack_sizes(sizes)
if(sizes)
  if(TREEPACK_KIND STREQUAL "image")
    set(line "treepack: ${TREEPACK_TARGET}: image ${TREEPACK_NAME} ${sizes}")
  else()
    set(line "treepack: ${TREEPACK_NAME}: partition ${sizes}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${line}")
endif()
