# treepack_add_image(<target> <directory>)
#
# Packs <directory> (relative to the current source directory) into an image
# compiled into <target>.  treepack runs at build time in
# <current binary dir>/treepack/<target>, so "filedata.c" never lands in the
# source tree, and runs again whenever a file under <directory> is added,
# changed or removed.  The target gets the reader header treepack.h; the
# image is `filedata`, its length in bytes `filedata_size`.

set(_treepack_image_script "${CMAKE_CURRENT_LIST_DIR}/treepackImage.cmake")

function(treepack_add_image target directory)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "treepack_add_image: no target named ${target}")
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

  set(out "${CMAKE_CURRENT_BINARY_DIR}/treepack/${target}")
  file(MAKE_DIRECTORY "${out}")
  string(FIND "${out}/" "${tree}/" inside)
  if(inside EQUAL 0)
    message(FATAL_ERROR "treepack_add_image: the build directory lies inside ${directory}, which would pack the image into itself")
  endif()

  add_custom_command(
    OUTPUT "${out}/filedata.c"
    COMMAND "${CMAKE_COMMAND}" "-DTREEPACK=$<TARGET_FILE:${tool}>" "-DSOURCE=${tree}"
            "-DOUTPUT_DIR=${out}" -P "${_treepack_image_script}"
    DEPFILE "${out}/filedata.d"
    DEPENDS ${tool} "${_treepack_image_script}"
    COMMENT "Packing ${directory} into the image of ${target}"
    VERBATIM)

  # The image and its length, with C linkage also where it is compiled as C++.
  file(CONFIGURE OUTPUT "${out}/image.c" CONTENT
"/* Made by treepack_add_image: the packed image of ${directory} and its length. */
#ifdef __cplusplus
extern \"C\" {
#endif
#include \"filedata.c\"
extern const unsigned long filedata_size;
const unsigned long filedata_size = sizeof filedata;
#ifdef __cplusplus
}
#endif
")
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if("C" IN_LIST languages)
    set(language C)
  else()
    set(language CXX)
  endif()
  target_sources(${target} PRIVATE "${out}/image.c" "${out}/filedata.c")
  set_source_files_properties("${out}/filedata.c" TARGET_DIRECTORY ${target}
                              PROPERTIES HEADER_FILE_ONLY ON GENERATED ON)
  set_source_files_properties("${out}/image.c" TARGET_DIRECTORY ${target}
                              PROPERTIES LANGUAGE ${language} OBJECT_DEPENDS "${out}/filedata.c")
  target_include_directories(${target} PRIVATE "${out}")
  target_link_libraries(${target} PRIVATE treepack::reader)
endfunction()
