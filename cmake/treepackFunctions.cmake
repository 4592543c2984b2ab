# treepack_add_image(<target> <directory> [NAME <symbol>] [MUTABLE]
#                    [LISTING_ORDER] [HEX] [STRICT] [GZIP] [INDEX]
#                    [SECTION <section>] [ALIGN <bytes>])
#
# Packs <directory> (relative to the current source directory) into an image
# compiled into <target>.  treepack runs at build time in
# <current binary dir>/treepack/<target>/<symbol>, so "filedata.c" never
# lands in the source tree, and runs again whenever a file under <directory>
# is added, changed or removed.  The target gets the reader header
# treepack.h.
#
# The image is the array <symbol> (default `filedata`) and its length in
# bytes <symbol>_size; several images, with different names, can go into one
# program.  By default the image is const (read-only memory: flash on a
# microcontroller), walked in sorted order (the same image on any machine)
# and written as string literals (fast to compile):
#   MUTABLE        a writable array instead
#   LISTING_ORDER  each directory in the order the file system lists it
#   HEX            the hex form instead of string literals
#   STRICT         a file that cannot be packed fails the build (otherwise
#                  its "Error reading" line is a warning)
#   GZIP           files that shrink by 1/8 or more are stored compressed,
#                  as "<name>.gz" records (treepack_lookup serves them)
#   INDEX          the image's index <symbol>_index (and <symbol>_index_size)
#                  beside it, for treepack_lookup_indexed and treepack_respond;
#                  declare it with TREEPACK_DECLARE_INDEX(<symbol>);
#   SECTION <s>    the image and its index in the linker section <s>
#   ALIGN <n>      the image and its index aligned to <n> bytes
# Declare a named image in the sources that read it with
# TREEPACK_DECLARE_IMAGE(<symbol>); (TREEPACK_DECLARE_MUTABLE_IMAGE for
# MUTABLE); `filedata` is declared by treepack.h itself.

# The depfile names its target as the build tool does, relative to the top of
# the build tree; Ninja then reads it as it is, escapes and all (CMake's own
# translation of depfiles drops the escapes of "#" and "$").  Functions keep
# the policies of the place they were defined.
if(POLICY CMP0116)
  cmake_policy(SET CMP0116 OLD)
endif()

# Reads the dependency file `depfile` that treepack --depfile wrote into the
# paths it names (the tree's directories in `dirs_var`, the rest in
# `files_var`); `unlisted_var` is set where a path could not be listed.
function(_treepack_read_depfile depfile files_var dirs_var unlisted_var)
  # Brackets are kept out of the way while the text is split into lines: an
  # unbalanced one would join list elements.
  file(READ "${depfile}" text)
  string(FIND "${text}" "\n\n" rule_end)  # the empty rules for each path follow
  if(rule_end GREATER -1)
    string(SUBSTRING "${text}" 0 ${rule_end} text)
  endif()
  string(REPLACE " \\\n" "\n" text "${text}")  # continued lines; "\\;" would not split
  string(REPLACE "[" "<treepack-lb>" text "${text}")
  string(REPLACE "]" "<treepack-rb>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  list(POP_FRONT lines)  # the target
  set(files "")
  set(dirs "")
  set(unlisted FALSE)
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "^  " "" path "${line}")
    string(REPLACE "\\ " " " path "${path}")
    string(REPLACE "\\#" "#" path "${path}")
    string(REPLACE "\\<treepack-lb>" "<treepack-lb>" path "${path}")
    string(REPLACE "\\<treepack-rb>" "<treepack-rb>" path "${path}")
    string(REPLACE "$$" "$" path "${path}")
    string(REPLACE "<treepack-lb>" "[" path "${path}")
    string(REPLACE "<treepack-rb>" "]" path "${path}")
    string(REGEX REPLACE "\\[[^][]*\\]" "" unpaired "${path}")
    if(path MATCHES "\\.unlisted$" OR unpaired MATCHES "[][]")
      set(unlisted TRUE)  # a CMake list cannot hold an unpaired bracket
    elseif(IS_DIRECTORY "${path}")
      list(APPEND dirs "${path}")
    else()
      list(APPEND files "${path}")
    endif()
  endforeach()
  set(${files_var} "${files}" PARENT_SCOPE)
  set(${dirs_var} "${dirs}" PARENT_SCOPE)
  set(${unlisted_var} ${unlisted} PARENT_SCOPE)
endfunction()

# The tool's walk for configure time, where the tool itself is built in the
# same build (the source tree added with add_subdirectory): built once, now.
function(_treepack_configure_walker out_var)
  set(walker "${CMAKE_BINARY_DIR}/treepack-walker/treepack")
  if(NOT EXISTS "${walker}")
    include("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/treepackSources.cmake")
    set(sources ${TREEPACK_MAIN_SOURCE} ${TREEPACK_PART_SOURCES})
    list(TRANSFORM sources PREPEND "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/")
    try_compile(built "${CMAKE_BINARY_DIR}/treepack-walker/build"
      SOURCES ${sources}
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../include"
      CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON
      COPY_FILE "${walker}"
      OUTPUT_VARIABLE log)
    if(NOT built)
      message(FATAL_ERROR "treepack_add_image: cannot build treepack to list the tree:\n${log}")
    endif()
  endif()
  set(${out_var} "${walker}" PARENT_SCOPE)
endfunction()

# Sets the language of the image's source `image` in `target`: C++ where the
# target has C++ sources (or C is not enabled), else C.
function(_treepack_image_language target image)
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  set(language C)
  if(NOT "C" IN_LIST languages)
    set(language CXX)
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_source_file_property(source_language "${source}" TARGET_DIRECTORY ${target} LANGUAGE)
    if(source_language STREQUAL "CXX" OR source MATCHES "\\.(cpp|cc|cxx|c\\+\\+|C|CPP|cp)$")
      set(language CXX)
    endif()
  endforeach()
  set_source_files_properties("${image}" TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE ${language})
endfunction()

function(treepack_add_image target directory)
  cmake_parse_arguments(PARSE_ARGV 2 arg "MUTABLE;LISTING_ORDER;HEX;STRICT;GZIP;INDEX"
                        "NAME;SECTION;ALIGN" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "treepack_add_image: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if("NAME" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "treepack_add_image: NAME needs a C identifier after it")
  endif()
  foreach(keyword SECTION ALIGN)
    if("${keyword}" IN_LIST arg_KEYWORDS_MISSING_VALUES)
      message(FATAL_ERROR "treepack_add_image: ${keyword} needs a value after it")
    endif()
  endforeach()
  if(DEFINED arg_SECTION AND NOT arg_SECTION MATCHES "^[A-Za-z0-9_.$]+$")
    message(FATAL_ERROR "treepack_add_image: SECTION ${arg_SECTION} is not a section name "
                        "(letters, digits, '_', '.' and '$')")
  endif()
  if(DEFINED arg_ALIGN AND NOT arg_ALIGN MATCHES "^(1|2|4|8|16|32|64|128|256|512|1024|2048|4096|8192|16384|32768|65536)$")
    message(FATAL_ERROR "treepack_add_image: ALIGN ${arg_ALIGN} is not a power of two from 1 to 65536")
  endif()
  if(arg_MUTABLE AND arg_INDEX AND DEFINED arg_SECTION)
    message(FATAL_ERROR "treepack_add_image: a MUTABLE image and its read-only INDEX cannot share "
                        "the SECTION ${arg_SECTION}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "treepack_add_image: no target named ${target}")
  endif()
  set(name filedata)
  if(DEFINED arg_NAME)
    set(name "${arg_NAME}")
  endif()
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "treepack_add_image: NAME ${name} is not a C identifier")
  endif()
  get_property(images TARGET ${target} PROPERTY TREEPACK_IMAGES)
  if(name IN_LIST images)
    message(FATAL_ERROR "treepack_add_image: ${target} already carries an image named ${name}; "
                        "give the second one another name with NAME <symbol>")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY TREEPACK_IMAGES ${name})
  if(name STREQUAL "filedata")
    # Two targets linked together would each define `filedata`; the linker
    # keeps one, and one of them silently reads the other's tree.
    get_property(default_users GLOBAL PROPERTY TREEPACK_DEFAULT_NAME_TARGETS)
    if(default_users)
      message(WARNING "treepack_add_image: ${target} and ${default_users} each carry an image "
                      "named filedata; if they are linked together, only one image is kept. "
                      "Give each image its own NAME <symbol> (a library always should).")
    endif()
    set_property(GLOBAL APPEND PROPERTY TREEPACK_DEFAULT_NAME_TARGETS ${target})
  endif()

  get_filename_component(tree "${directory}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${tree}")
    message(FATAL_ERROR "treepack_add_image: ${directory} is not a directory")
  endif()
  if(TARGET treepack::treepack)
    set(tool treepack::treepack)
  else()
    message(FATAL_ERROR "treepack_add_image: no treepack::treepack target (find_package(treepack) first)")
  endif()

  set(out "${CMAKE_CURRENT_BINARY_DIR}/treepack/${target}/${name}")
  file(MAKE_DIRECTORY "${out}")
  string(FIND "${out}/" "${tree}/" inside)
  if(inside EQUAL 0)
    message(FATAL_ERROR "treepack_add_image: the build directory lies inside ${directory}, which would pack the image into itself")
  endif()

  # The tool's options, from the keywords: the image is const, sorted and in
  # the string form unless a keyword turns that off.
  set(tool_args "")
  foreach(pair "MUTABLE;--const" "LISTING_ORDER;--sorted" "HEX;--strings")
    list(GET pair 0 keyword)
    list(GET pair 1 option)
    if(NOT arg_${keyword})
      list(APPEND tool_args ${option})
    endif()
  endforeach()
  if(arg_GZIP)
    list(APPEND tool_args --gzip)
  endif()
  if(arg_INDEX)
    list(APPEND tool_args --index)
  endif()
  if(DEFINED arg_SECTION)
    list(APPEND tool_args --section ${arg_SECTION})
  endif()
  if(DEFINED arg_ALIGN)
    list(APPEND tool_args --align ${arg_ALIGN})
  endif()
  set(strict "")
  if(arg_STRICT)
    set(strict -DSTRICT=1)
  endif()

  # What the image depends on is what the tool's own walk saw.  Ninja reads
  # the tool's dependency file after each run.  With other generators (CMake
  # 3.25's Makefiles keep every path a depfile ever named, so a removed file
  # would remake the image at every build), the walk runs once at configure
  # time instead: its files become dependencies of the image and its
  # directories, whose times change when an entry comes or goes, make CMake
  # configure again.
  set(depends "")
  set(depfile "")
  set(unlisted FALSE)
  if(CMAKE_GENERATOR MATCHES "Ninja")
    set(depfile DEPFILE "${out}/filedata.d")
  else()
    get_target_property(imported ${tool} IMPORTED)
    if(imported)
      get_target_property(tool_path ${tool} LOCATION)
    else()
      _treepack_configure_walker(tool_path)
    endif()
    file(MAKE_DIRECTORY "${out}/listing")
    execute_process(COMMAND "${tool_path}" --depfile "${out}/listing/filedata.d" -s "${tree}"
                    WORKING_DIRECTORY "${out}/listing" RESULT_VARIABLE status OUTPUT_QUIET)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "treepack_add_image: treepack cannot walk ${directory}")
    endif()
    _treepack_read_depfile("${out}/listing/filedata.d" files dirs unlisted)
    file(REMOVE_RECURSE "${out}/listing")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dirs})
    set(depends ${files} ${dirs})
  endif()
  file(RELATIVE_PATH target_path "${CMAKE_BINARY_DIR}" "${out}/filedata.c")

  # The script lies beside this file: found the same way from an installed
  # package and from a source tree added with add_subdirectory.
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/treepackImage.cmake")
  set(pack_command "${CMAKE_COMMAND}" "-DTREEPACK=$<TARGET_FILE:${tool}>" "-DSOURCE=${tree}"
      "-DOUTPUT_DIR=${out}" "-DDEPFILE_TARGET=${target_path}" ${strict} -P "${script}"
      -- ${tool_args})
  set(comment "Packing ${directory} into the image ${name} of ${target}")
  if(unlisted)
    # A name no list can carry: the image is made at every build, once (a
    # symbolic dependency would have Make pack it in two passes).
    set(pack_target "treepack_${target}_${name}")
    add_custom_target(${pack_target} COMMAND ${pack_command} BYPRODUCTS "${out}/filedata.c"
                      COMMENT "${comment}" VERBATIM)
    add_dependencies(${target} ${pack_target})
    get_target_property(built_here ${tool} ALIASED_TARGET)
    if(built_here)
      add_dependencies(${pack_target} ${built_here})
    endif()
  else()
    add_custom_command(
      OUTPUT "${out}/filedata.c"
      COMMAND ${pack_command}
      ${depfile}
      DEPENDS ${tool} "${script}" ${depends}
      COMMENT "${comment}"
      VERBATIM)
  endif()

  # The image and its length under their names, declared first so that they
  # have C linkage and are seen from other units also where this is C++.
  if(arg_MUTABLE)
    set(declare "TREEPACK_DECLARE_MUTABLE_IMAGE(${name});")
  else()
    set(declare "TREEPACK_DECLARE_IMAGE(${name});")
  endif()
  set(rename "")
  if(NOT name STREQUAL "filedata")
    set(rename "#define filedata ${name}\n")
  endif()
  if(arg_INDEX)
    string(APPEND declare "\nTREEPACK_DECLARE_INDEX(${name});")
    if(NOT name STREQUAL "filedata")
      string(APPEND rename "#define filedata_index ${name}_index\n"
                           "#define filedata_index_size ${name}_index_size\n")
    endif()
  endif()
  file(CONFIGURE OUTPUT "${out}/image.c" CONTENT
"/* Made by treepack_add_image: the image ${name} of ${directory} and its length. */
#if defined(__GNUC__)
/* the joined string literals are longer than C89 and C99 promise to take */
#pragma GCC diagnostic ignored \"-Woverlength-strings\"
#endif
#define TREEPACK_OWN_IMAGE
#include \"treepack.h\"
${declare}
${rename}#include \"${out}/filedata.c\"
#undef filedata
#undef filedata_index
#undef filedata_index_size
const unsigned long ${name}_size = sizeof ${name};
" @ONLY)
  target_sources(${target} PRIVATE "${out}/image.c" "${out}/filedata.c")
  set_source_files_properties("${out}/filedata.c" TARGET_DIRECTORY ${target}
                              PROPERTIES HEADER_FILE_ONLY ON GENERATED ON)
  set_source_files_properties("${out}/image.c" TARGET_DIRECTORY ${target}
                              PROPERTIES OBJECT_DEPENDS "${out}/filedata.c")
  # The image is compiled in the target's own language, once its sources
  # are known (at the end of this directory), so that it takes the target's
  # options as they are meant: C++ flags in a C++ target are no C flags.
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL _treepack_image_language [[${target}]] [[${out}/image.c]])")
  if(arg_MUTABLE AND name STREQUAL "filedata")
    target_compile_definitions(${target} PRIVATE TREEPACK_MUTABLE_FILEDATA)
  endif()
  target_link_libraries(${target} PRIVATE treepack::reader)
endfunction()
