# treepack_add_image(<target> <directory> [NAME <symbol>] [MUTABLE]
#                    [LISTING_ORDER] [HEX | STRINGS] [STRICT] [GZIP] [INDEX]
#                    [SECTION <section>] [ALIGN <bytes>] [FALLBACK <name>]
#                    [EXCLUDE <glob>...] [IMMUTABLE <glob>...]
#                    [TYPES <ext>=<type>...] [JOBS <n>] [CACHE <dir>])
# treepack_add_partition(<name> <directory> [GENERATION <n>] [STRICT] [GZIP]
#                        [FALLBACK <name>] [EXCLUDE <glob>...]
#                        [IMMUTABLE <glob>...] [TYPES <ext>=<type>...]
#                        [JOBS <n>] [CACHE <dir>])
#
# treepack_add_image packs <directory> (relative to the current source
# directory) into an image compiled into <target>.  treepack runs at build
# time in <current binary dir>/treepack/<target>/<symbol>, so "filedata.c"
# never lands in the source tree, and runs again whenever a file under
# <directory> is added, changed or removed.  The target gets the reader
# header treepack.h.
#
# The image is the array <symbol> (default `filedata`) and its length in
# bytes <symbol>_size; several images, with different names, can go into one
# program.  By default the image is const (read-only memory: flash on a
# microcontroller), walked in sorted order (the same image on any machine)
# and written as string literals (fast to compile):
#   MUTABLE        a writable array instead
#   LISTING_ORDER  each directory in the order the file system lists it
#   HEX            the hex form instead of string literals
#   STRINGS        the string form (the default)
#   STRICT         a file that cannot be packed fails the build (otherwise
#                  its "Error reading" line is a warning)
#   GZIP           files that shrink by 1/8 or more are stored compressed,
#                  as "<name>.gz" records (treepack_lookup serves them)
#   INDEX          the image's index <symbol>_index (and <symbol>_index_size)
#                  beside it, for treepack_lookup_indexed and treepack_respond;
#                  declare it with TREEPACK_DECLARE_INDEX(<symbol>);
#   SECTION <s>    the image and its index in the linker section <s>
#   ALIGN <n>      the image and its index aligned to <n> bytes
#   FALLBACK <n>   --fallback: the stored name that answers navigations
#   EXCLUDE <g>... --exclude: names below the root left out of the image
#   IMMUTABLE <g>... --immutable: records served as immutable
#   TYPES <e>=<t>... --type: content types by extension
#   JOBS <n>       --jobs: threads compressing for GZIP
#   CACHE <dir>    --cache: the compression cache for GZIP (default: one
#                  folder of the build tree, treepack-cache)
# Every value reaches the tool as it was written (";", "*", "[" and all).
# Declare a named image in the sources that read it with
# TREEPACK_DECLARE_IMAGE(<symbol>); (TREEPACK_DECLARE_MUTABLE_IMAGE for
# MUTABLE); `filedata` is declared by treepack.h itself.
#
# treepack_add_partition makes the target <name>, which writes the partition
# image <current binary dir>/<name>.bin (treepack --binary) whenever the tree
# changes; its path is the target's property TREEPACK_PARTITION_FILE and the
# variable <name>_PARTITION_FILE.
#
# Each build that packs says how large the image and its index are, once per
# image ("treepack: <target>: image <symbol> N bytes, index M bytes").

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
# Paths below `tree`, where that root's own name holds an unpaired bracket,
# are named through `link` (a symbolic link to it in the build tree) instead.
function(_treepack_read_depfile depfile tree link files_var dirs_var unlisted_var)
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
    if(link)
      string(LENGTH "${tree}" tree_length)
      string(SUBSTRING "${path}/" 0 ${tree_length} prefix)
      string(SUBSTRING "${path}/" ${tree_length} 1 after)
      if(prefix STREQUAL tree AND after STREQUAL "/")
        string(SUBSTRING "${path}" ${tree_length} -1 rest)
        set(path "${link}${rest}")
      endif()
    endif()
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


# Sets `out` to `value` as a quoted CMake argument: one argument whatever it
# holds (";", brackets, "$", quotes, line breaks).
function(_treepack_quote out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "$" "\\$" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(_treepack_missing_value caller keyword)
  set(what "a value")
  if(keyword STREQUAL "NAME")
    set(what "a C identifier")
  endif()
  message(FATAL_ERROR "${caller}: ${keyword} needs ${what} after it")
endfunction()

# Copies the calling function's arguments from the third on (its ARGV2 ...,
# `count` being its ARGC) into _treepack_arg_0 ... and their number into
# _treepack_argc, for _treepack_parse.  A macro, so that ARGV<i> are the
# caller's.
macro(_treepack_take_arguments count)
  set(_treepack_argc 0)
  if(${count} GREATER 2)
    math(EXPR _treepack_last "${count} - 1")
    foreach(_treepack_i RANGE 2 ${_treepack_last})
      set(_treepack_arg_${_treepack_argc} "${ARGV${_treepack_i}}")
      math(EXPR _treepack_argc "${_treepack_argc} + 1")
    endforeach()
  endif()
endmacro()

# Reads the arguments the caller copied into _treepack_arg_0 ... (their
# number in _treepack_argc), one by one: a list would join the arguments
# around an unpaired bracket and split those holding ";".  Sets
# <prefix>_<FLAG> to TRUE or FALSE, <prefix>_<KEYWORD> to a keyword's value
# (unset without it), and <prefix>_<KEYWORD>_COUNT and <prefix>_<KEYWORD>_<i>
# for a keyword that takes several values.
function(_treepack_parse caller prefix flags singles multis)
  foreach(flag IN LISTS flags)
    set(${prefix}_${flag} FALSE)
  endforeach()
  foreach(keyword IN LISTS multis)
    set(${prefix}_${keyword}_COUNT 0)
  endforeach()
  set(keywords ${flags} ${singles} ${multis})
  set(current "")
  set(i 0)
  while(i LESS _treepack_argc)
    set(arg "${_treepack_arg_${i}}")
    math(EXPR i "${i} + 1")
    if(current AND NOT arg IN_LIST keywords)
      if(current IN_LIST singles)
        set(${prefix}_${current} "${arg}")
        set(current "")
      else()
        set(n ${${prefix}_${current}_COUNT})
        set(${prefix}_${current}_${n} "${arg}")
        math(EXPR ${prefix}_${current}_COUNT "${n} + 1")
      endif()
      continue()
    endif()
    if(current IN_LIST singles)
      _treepack_missing_value(${caller} ${current})
    endif()
    if(current AND ${prefix}_${current}_COUNT EQUAL 0)
      message(FATAL_ERROR "${caller}: ${current} needs at least one value after it")
    endif()
    set(current "")
    if(arg IN_LIST flags)
      set(${prefix}_${arg} TRUE)
    elseif(arg IN_LIST singles OR arg IN_LIST multis)
      set(current "${arg}")
    else()
      message(FATAL_ERROR "${caller}: unknown argument ${arg}")
    endif()
  endwhile()
  if(current IN_LIST singles)
    _treepack_missing_value(${caller} ${current})
  endif()
  if(current AND ${prefix}_${current}_COUNT EQUAL 0)
    message(FATAL_ERROR "${caller}: ${current} needs at least one value after it")
  endif()
  foreach(flag IN LISTS flags)
    set(${prefix}_${flag} ${${prefix}_${flag}} PARENT_SCOPE)
  endforeach()
  foreach(keyword IN LISTS singles)
    if(DEFINED ${prefix}_${keyword})
      set(${prefix}_${keyword} "${${prefix}_${keyword}}" PARENT_SCOPE)
    endif()
  endforeach()
  foreach(keyword IN LISTS multis)
    set(n ${${prefix}_${keyword}_COUNT})
    set(${prefix}_${keyword}_COUNT ${n} PARENT_SCOPE)
    set(k 0)
    while(k LESS n)
      set(${prefix}_${keyword}_${k} "${${prefix}_${keyword}_${k}}" PARENT_SCOPE)
      math(EXPR k "${k} + 1")
    endwhile()
  endforeach()
endfunction()

# Sets `out_var` to the long options the tool `tool` offers: from its --help
# where it is installed, from its sources where it is built in this build.
function(_treepack_tool_options tool out_var)
  get_property(known GLOBAL PROPERTY TREEPACK_TOOL_OPTIONS SET)
  if(NOT known)
    get_target_property(imported ${tool} IMPORTED)
    set(help "")
    if(imported)
      get_target_property(path ${tool} LOCATION)
      execute_process(COMMAND "${path}" --help OUTPUT_VARIABLE help ERROR_QUIET RESULT_VARIABLE status)
    elseif(EXISTS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/messages.cpp")
      file(READ "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/messages.cpp" help)
    endif()
    string(REGEX MATCHALL "--[a-z][a-z-]*" options "${help}")
    list(REMOVE_DUPLICATES options)
    set_property(GLOBAL PROPERTY TREEPACK_TOOL_OPTIONS "${options}")
  endif()
  get_property(options GLOBAL PROPERTY TREEPACK_TOOL_OPTIONS)
  set(${out_var} "${options}" PARENT_SCOPE)
endfunction()

# Writes `content` to `file` unless it holds it already (so that what
# depends on it is not made again).
function(_treepack_write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}.tmp" "${content}")
  file(RENAME "${file}.tmp" "${file}")
endfunction()

# Appends to the caller's `tool_code` (the tool's arguments as quoted CMake
# arguments) and `walk_code` (those that change what the walk sees) the
# options of the keywords that pass a value through: FALLBACK, EXCLUDE,
# IMMUTABLE, TYPES, JOBS, CACHE, GENERATION.  `keywords` are those the
# caller accepts.
function(_treepack_passed_options caller prefix keywords tool)
  _treepack_tool_options(${tool} offered)
  set(tool_code "${tool_code}")
  set(walk_code "${walk_code}")
  foreach(pair "FALLBACK;--fallback" "EXCLUDE;--exclude" "IMMUTABLE;--immutable" "TYPES;--type"
               "JOBS;--jobs" "CACHE;--cache" "GENERATION;--generation")
    list(GET pair 0 keyword)
    list(GET pair 1 option)
    if(NOT keyword IN_LIST keywords)
      continue()
    endif()
    set(values "")
    if(DEFINED ${prefix}_${keyword})
      set(count 1)
      set(${prefix}_${keyword}_0 "${${prefix}_${keyword}}")
    elseif(DEFINED ${prefix}_${keyword}_COUNT)
      set(count ${${prefix}_${keyword}_COUNT})
    else()
      set(count 0)
    endif()
    if(count EQUAL 0)
      continue()
    endif()
    if(NOT option IN_LIST offered)
      message(FATAL_ERROR "${caller}: ${keyword} needs a treepack with ${option}, which this one "
                          "(${tool}) does not have")
    endif()
    set(k 0)
    while(k LESS count)
      set(value "${${prefix}_${keyword}_${k}}")
      math(EXPR k "${k} + 1")
      if(keyword STREQUAL "TYPES" AND NOT value MATCHES "^[^=]+=.")
        message(FATAL_ERROR "${caller}: TYPES ${value} is not <extension>=<type>")
      endif()
      if(keyword MATCHES "^(JOBS|GENERATION)$" AND NOT value MATCHES "^[0-9]+$")
        message(FATAL_ERROR "${caller}: ${keyword} ${value} is not a number")
      endif()
      _treepack_quote(quoted "${value}")
      string(APPEND tool_code " ${option} ${quoted}")
      if(keyword STREQUAL "EXCLUDE")
        string(APPEND walk_code " ${option} ${quoted}")
      endif()
    endwhile()
  endforeach()
  set(tool_code "${tool_code}" PARENT_SCOPE)
  set(walk_code "${walk_code}" PARENT_SCOPE)
endfunction()

# The part that treepack_add_image and treepack_add_partition share: packs
# `tree` in `out` at build time into `output` (the caller's variables
# tool_code and walk_code hold the tool's arguments), with the dependencies
# as the generator can follow them; `kind` is "image" or "partition".
function(_treepack_pack caller kind target name directory tree out output binary tool strict index)
  file(MAKE_DIRECTORY "${out}")
  string(FIND "${out}/" "${tree}/" inside)
  if(inside EQUAL 0)
    message(FATAL_ERROR "${caller}: the build directory lies inside ${directory}, which would pack the image into itself")
  endif()
  # CMake's Makefiles crash (a segmentation fault in the dependency scan of
  # every target, treepack or not) in a source folder whose path holds an
  # unpaired bracket; Ninja builds there.
  string(REGEX REPLACE "\\[[^][]*\\]" "" unpaired "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT CMAKE_GENERATOR MATCHES "Ninja" AND unpaired MATCHES "[][]")
    message(FATAL_ERROR "${caller}: the source folder ${CMAKE_CURRENT_SOURCE_DIR} holds an "
                        "unpaired bracket, where the build of CMake ${CMAKE_VERSION}'s "
                        "${CMAKE_GENERATOR} stops with a crash in its dependency scan of every "
                        "target. Rename the folder, or configure with -G Ninja.")
  endif()
  # Ninja reads the dependency file at the path build.ninja gives, which
  # CMake writes without escaping "$" there: the path is given relative to
  # the top of the build tree, where only folders of the project's own lie.
  file(RELATIVE_PATH depfile_path "${CMAKE_BINARY_DIR}" "${out}/filedata.d")
  file(RELATIVE_PATH target_path "${CMAKE_BINARY_DIR}" "${output}")
  if(CMAKE_GENERATOR MATCHES "Ninja" AND depfile_path MATCHES "[$]")
    message(FATAL_ERROR "${caller}: the build folder ${out} holds a \"$\" below the top of the "
                        "build tree (${CMAKE_BINARY_DIR}), which CMake does not escape for Ninja: "
                        "the image would be made at every build. Rename that folder.")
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
    set(depfile DEPFILE "${depfile_path}")
  else()
    get_target_property(imported ${tool} IMPORTED)
    if(imported)
      get_target_property(tool_path ${tool} LOCATION)
    else()
      _treepack_configure_walker(tool_path)
    endif()
    # A root whose own name holds an unpaired bracket, which no list can
    # carry, is named through a link in the build tree.
    string(REGEX REPLACE "\\[[^][]*\\]" "" unpaired "${tree}")
    set(link "")
    if(unpaired MATCHES "[][]")
      string(REGEX REPLACE "\\[[^][]*\\]" "" unpaired_out "${out}")
      if(NOT unpaired_out MATCHES "[][]")
        set(link "${out}/source")
        file(REMOVE "${link}")
        file(CREATE_LINK "${tree}" "${link}" SYMBOLIC)
      endif()
    endif()
    file(MAKE_DIRECTORY "${out}/listing")
    _treepack_quote(quoted_tool "${tool_path}")
    _treepack_quote(quoted_tree "${tree}")
    _treepack_quote(quoted_listing "${out}/listing")
    cmake_language(EVAL CODE
      "execute_process(COMMAND ${quoted_tool} ${walk_code} --depfile filedata.d -s ${quoted_tree}
                       WORKING_DIRECTORY ${quoted_listing} RESULT_VARIABLE status
                       OUTPUT_VARIABLE walk_output)")
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${caller}: treepack cannot walk ${directory}: ${walk_output}")
    endif()
    _treepack_read_depfile("${out}/listing/filedata.d" "${tree}" "${link}" files dirs unlisted)
    file(REMOVE_RECURSE "${out}/listing")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dirs})
    set(depends ${files} ${dirs})
    # What will be left out, said where the call stands.
    string(REGEX MATCHALL "Error reading [^\n]*" left_out "${walk_output}")
    if(left_out)
      include("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/treepackErrors.cmake")
      set(lines "")
      foreach(line IN LISTS left_out)
        _treepack_error_in_words(line "${line}")
        string(APPEND lines "\n  ${line}")
      endforeach()
      message(WARNING "${caller}(${target} ${directory}): files that cannot be packed, left out "
                      "of ${name}:${lines}")
    endif()
  endif()

  # The settings of the build-time step, one file a step: its arguments
  # then reach the tool as they are, whatever they hold.
  set(settings "# Made by ${caller}: how the build packs ${directory}.\n")
  set(TREEPACK_CALLER "${caller}")
  set(TREEPACK_KIND "${kind}")
  set(TREEPACK_TARGET "${target}")
  set(TREEPACK_NAME "${name}")
  set(TREEPACK_LISTFILE "${CMAKE_CURRENT_LIST_FILE}")
  set(TREEPACK_SOURCE "${tree}")
  set(TREEPACK_OUTPUT_DIR "${out}")
  set(TREEPACK_OUTPUT "${output}")
  set(TREEPACK_BINARY "${binary}")
  set(TREEPACK_DEPFILE_TARGET "${target_path}")
  set(TREEPACK_STRICT "${strict}")
  set(TREEPACK_INDEX "${index}")
  foreach(key CALLER KIND TARGET NAME LISTFILE SOURCE OUTPUT_DIR OUTPUT BINARY DEPFILE_TARGET STRICT
              INDEX)
    _treepack_quote(quoted "${TREEPACK_${key}}")
    string(APPEND settings "set(TREEPACK_${key} ${quoted})\n")
  endforeach()
  _treepack_quote(quoted "${tool_code}")
  string(APPEND settings "set(TREEPACK_ARGUMENTS ${quoted})\n")
  _treepack_write_if_changed("${out}/pack.cmake" "${settings}")

  # The script lies beside this file: found the same way from an installed
  # package and from a source tree added with add_subdirectory.
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/treepackImage.cmake")
  set(errors "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/treepackErrors.cmake")
  if(kind STREQUAL "partition")
    set(comment "Packing ${directory} into the partition ${name}.bin")
  else()
    set(comment "Packing ${directory} into the image ${name} of ${target}")
  endif()
  if(unlisted)
    # A name no list can carry: the image is made at every build, once (a
    # symbolic dependency would have Make pack it in two passes).
    set(pack_target "treepack_${target}_${name}")
    if(kind STREQUAL "partition")
      set(pack_target "treepack_partition_${name}")
    endif()
    add_custom_target(${pack_target}
      COMMAND "${CMAKE_COMMAND}" "-DTREEPACK=$<TARGET_FILE:${tool}>" "-DSETTINGS=${out}/pack.cmake"
              -P "${script}"
      BYPRODUCTS "${output}" ${binary} COMMENT "${comment}" VERBATIM)
    get_target_property(built_here ${tool} ALIASED_TARGET)
    if(built_here)
      add_dependencies(${pack_target} ${built_here})
    endif()
    set(${caller}_pack_target ${pack_target} PARENT_SCOPE)
  else()
    add_custom_command(
      OUTPUT "${output}" ${binary}
      COMMAND "${CMAKE_COMMAND}" "-DTREEPACK=$<TARGET_FILE:${tool}>" "-DSETTINGS=${out}/pack.cmake"
              -P "${script}"
      ${depfile}
      DEPENDS ${tool} "${script}" "${errors}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/treepackSize.cmake"
              "${out}/pack.cmake" ${depends}
      COMMENT "${comment}"
      VERBATIM)
    set(${caller}_pack_target "" PARENT_SCOPE)
  endif()
endfunction()

# The absolute path of the tree `directory` (relative to the calling list's
# folder) into out_var; a fatal error if it is no directory.
function(_treepack_tree caller directory out_var)
  get_filename_component(tree "${directory}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${tree}")
    message(FATAL_ERROR "${caller}: ${directory} is not a directory")
  endif()
  set(${out_var} "${tree}" PARENT_SCOPE)
endfunction()

function(_treepack_find_tool caller out_var)
  if(NOT TARGET treepack::treepack)
    message(FATAL_ERROR "${caller}: no treepack::treepack target (find_package(treepack) first)")
  endif()
  set(${out_var} treepack::treepack PARENT_SCOPE)
endfunction()

function(treepack_add_image target directory)
  set(caller treepack_add_image)
  _treepack_take_arguments(${ARGC})
  _treepack_parse(${caller} arg "MUTABLE;LISTING_ORDER;HEX;STRINGS;STRICT;GZIP;INDEX"
                  "NAME;SECTION;ALIGN;FALLBACK;JOBS;CACHE" "EXCLUDE;IMMUTABLE;TYPES")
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
  foreach(keyword FALLBACK IMMUTABLE TYPES)
    if((DEFINED arg_${keyword} OR arg_${keyword}_COUNT GREATER 0) AND NOT arg_INDEX)
      message(FATAL_ERROR "treepack_add_image: ${keyword} is decided when the image is packed and "
                          "kept in its index: add INDEX")
    endif()
  endforeach()
  if(arg_HEX AND arg_STRINGS)
    message(FATAL_ERROR "treepack_add_image: HEX and STRINGS ask for two forms; give one")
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

  _treepack_tree(${caller} "${directory}" tree)
  _treepack_find_tool(${caller} tool)

  # The form: the assembler form where the compiler is GCC or Clang (which
  # assemble it with their own driver) and the tool writes it, else the
  # string form; HEX and STRINGS ask for those.
  _treepack_tool_options(${tool} offered)
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  set(compiler "${CMAKE_C_COMPILER_ID}")
  if(NOT "C" IN_LIST languages)
    set(compiler "${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(arg_HEX)
    set(form hex)
  elseif(arg_STRINGS OR NOT "--asm" IN_LIST offered OR NOT compiler MATCHES "^(GNU|Clang|AppleClang)$")
    set(form strings)
  else()
    set(form asm)
  endif()

  # The tool's options, from the keywords: the image is const and sorted
  # unless a keyword turns that off.
  set(tool_code "")
  set(walk_code "")
  foreach(pair "MUTABLE;--const" "LISTING_ORDER;--sorted")
    list(GET pair 0 keyword)
    list(GET pair 1 option)
    if(NOT arg_${keyword})
      string(APPEND tool_code " ${option}")
    endif()
  endforeach()
  if(form STREQUAL "strings")
    string(APPEND tool_code " --strings")
  elseif(form STREQUAL "asm")
    string(APPEND tool_code " --asm")
  endif()
  if(NOT arg_LISTING_ORDER)
    string(APPEND walk_code " --sorted")
  endif()
  if(arg_GZIP)
    string(APPEND tool_code " --gzip")
  endif()
  if(arg_INDEX)
    string(APPEND tool_code " --index")
  endif()
  if(DEFINED arg_SECTION)
    _treepack_quote(quoted "${arg_SECTION}")
    string(APPEND tool_code " --section ${quoted}")
  endif()
  if(DEFINED arg_ALIGN)
    string(APPEND tool_code " --align ${arg_ALIGN}")
  endif()
  _treepack_gzip_defaults(${caller} arg ${tool})
  _treepack_passed_options(${caller} arg "FALLBACK;EXCLUDE;IMMUTABLE;TYPES;JOBS;CACHE" ${tool})

  set(out "${CMAKE_CURRENT_BINARY_DIR}/treepack/${target}/${name}")
  if(form STREQUAL "asm")
    set(generated "${out}/filedata.S")
    set(binary "${out}/filedata.bin")
  else()
    set(generated "${out}/filedata.c")
    set(binary "")
  endif()
  _treepack_pack(${caller} image ${target} ${name} "${directory}" "${tree}" "${out}"
                 "${generated}" "${binary}" ${tool} "${arg_STRICT}" "${arg_INDEX}")
  if(treepack_add_image_pack_target)
    add_dependencies(${target} ${treepack_add_image_pack_target})
  endif()

  set(rename "")
  if(NOT name STREQUAL "filedata")
    set(rename "#define filedata ${name}\n#define filedata_size ${name}_size\n")
    if(arg_INDEX)
      string(APPEND rename "#define filedata_index ${name}_index\n"
                           "#define filedata_index_size ${name}_index_size\n")
    endif()
  endif()
  if(form STREQUAL "asm")
    # filedata.S defines the image, its index and their lengths itself;
    # renamed, each name is a token of its own.
    set(image "${out}/image.S")
    file(CONFIGURE OUTPUT "${image}" CONTENT
"/* Made by treepack_add_image: the image ${name} of ${directory} and its length. */
${rename}#include \"${generated}\"
" @ONLY)
    # Assembled by the target's own compiler driver, with the target's
    # options, whatever language the target compiles in.
    set_source_files_properties("${image}" TARGET_DIRECTORY ${target} PROPERTIES
                                COMPILE_OPTIONS "-x;assembler-with-cpp"
                                OBJECT_DEPENDS "${generated};${binary}")
  else()
    # The image and its length under their names, declared first so that
    # they have C linkage and are seen from other units also where this is
    # C++.
    if(arg_MUTABLE)
      set(declare "TREEPACK_DECLARE_MUTABLE_IMAGE(${name});")
    else()
      set(declare "TREEPACK_DECLARE_IMAGE(${name});")
    endif()
    if(arg_INDEX)
      string(APPEND declare "\nTREEPACK_DECLARE_INDEX(${name});")
    endif()
    string(REPLACE "#define filedata_size ${name}_size\n" "" rename "${rename}")
    set(image "${out}/image.c")
    file(CONFIGURE OUTPUT "${image}" CONTENT
"/* Made by treepack_add_image: the image ${name} of ${directory} and its length. */
#if defined(__GNUC__)
/* the joined string literals are longer than C89 and C99 promise to take */
#pragma GCC diagnostic ignored \"-Woverlength-strings\"
#endif
#define TREEPACK_OWN_IMAGE
#include \"treepack.h\"
${declare}
${rename}#include \"${generated}\"
#undef filedata
#undef filedata_index
#undef filedata_index_size
const unsigned long ${name}_size = sizeof ${name};
" @ONLY)
    set_source_files_properties("${image}" TARGET_DIRECTORY ${target}
                                PROPERTIES OBJECT_DEPENDS "${generated}")
  endif()
  target_sources(${target} PRIVATE "${image}" "${generated}")
  set_source_files_properties("${generated}" TARGET_DIRECTORY ${target}
                              PROPERTIES HEADER_FILE_ONLY ON GENERATED ON)
  # The image is compiled in the target's own language, once its sources
  # are known (at the end of this directory), so that it takes the target's
  # options as they are meant: C++ flags in a C++ target are no C flags.
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL _treepack_image_language [[${target}]] [[${image}]])")
  if(arg_MUTABLE AND name STREQUAL "filedata")
    target_compile_definitions(${target} PRIVATE TREEPACK_MUTABLE_FILEDATA)
  endif()
  target_link_libraries(${target} PRIVATE treepack::reader)
endfunction()

# With GZIP and a tool that keeps a compression cache, the cache is one
# folder of the build tree unless CACHE names another.
function(_treepack_gzip_defaults caller prefix tool)
  if(NOT ${prefix}_GZIP)
    foreach(keyword JOBS CACHE)
      if(DEFINED ${prefix}_${keyword})
        message(FATAL_ERROR "${caller}: ${keyword} is for GZIP, which is not asked for")
      endif()
    endforeach()
    return()
  endif()
  _treepack_tool_options(${tool} offered)
  if(NOT DEFINED ${prefix}_CACHE AND "--cache" IN_LIST offered)
    set(${prefix}_CACHE "${CMAKE_BINARY_DIR}/treepack-cache" PARENT_SCOPE)
  elseif(DEFINED ${prefix}_CACHE)
    get_filename_component(cache "${${prefix}_CACHE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    set(${prefix}_CACHE "${cache}" PARENT_SCOPE)
  endif()
endfunction()

function(treepack_add_partition name directory)
  set(caller treepack_add_partition)
  _treepack_take_arguments(${ARGC})
  _treepack_parse(${caller} arg "STRICT;GZIP" "GENERATION;FALLBACK;JOBS;CACHE"
                  "EXCLUDE;IMMUTABLE;TYPES")
  if(NOT name MATCHES "^[A-Za-z0-9_.+-]+$")
    message(FATAL_ERROR "treepack_add_partition: ${name} is no target name (letters, digits, "
                        "'_', '.', '+' and '-')")
  endif()
  if(TARGET ${name})
    message(FATAL_ERROR "treepack_add_partition: there is a target named ${name} already")
  endif()
  _treepack_tree(${caller} "${directory}" tree)
  _treepack_find_tool(${caller} tool)
  _treepack_tool_options(${tool} offered)
  if(NOT "--binary" IN_LIST offered)
    message(FATAL_ERROR "treepack_add_partition: needs a treepack with --binary, which this one "
                        "(${tool}) does not have")
  endif()
  set(bin "${CMAKE_CURRENT_BINARY_DIR}/${name}.bin")
  _treepack_quote(quoted_bin "${bin}")
  set(tool_code " --binary ${quoted_bin}")
  set(walk_code " --sorted")
  if(arg_GZIP)
    string(APPEND tool_code " --gzip")
  endif()
  _treepack_gzip_defaults(${caller} arg ${tool})
  _treepack_passed_options(${caller} arg "GENERATION;FALLBACK;EXCLUDE;IMMUTABLE;TYPES;JOBS;CACHE"
                           ${tool})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/treepack/partition/${name}")
  _treepack_pack(${caller} partition ${name} ${name} "${directory}" "${tree}" "${out}" "${bin}" ""
                 ${tool} "${arg_STRICT}" TRUE)
  if(treepack_add_partition_pack_target)
    add_custom_target(${name} ALL DEPENDS ${treepack_add_partition_pack_target})
  else()
    add_custom_target(${name} ALL DEPENDS "${bin}")
  endif()
  set_target_properties(${name} PROPERTIES TREEPACK_PARTITION_FILE "${bin}")
  set(${name}_PARTITION_FILE "${bin}" PARENT_SCOPE)
endfunction()
