# The core's layers as static libraries whose links follow the direction of the layers.
#
# Each layer has its own include root under the build tree: a folder of links to the
# layer's headers, spelt as the sources spell them ("Utils/KorvelClient.h"). A target sees
# the roots of the layers it links and no others, and src/ itself is on no include path, so
# a header included from a layer below the one that owns it is not found and the build fails.

set(KORVEL_LAYER_ROOTS ${PROJECT_BINARY_DIR}/src/layers)

# korvel_layer(<name> FOLDER <folder under src> [ONLY <stems>] [EXCLUDE <stems>]
#              [LINK_PUBLIC <targets>] [LINK_PRIVATE <targets>])
# The layer's files are the folder's .cpp and .h files (recursively), narrowed to the stems
# ("Services/Game") of ONLY, less those of EXCLUDE. A layer without sources yet is an
# interface target over its links, so its users need no change once sources arrive.
function(korvel_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "FOLDER" "ONLY;EXCLUDE;LINK_PUBLIC;LINK_PRIVATE")
  set(src ${PROJECT_SOURCE_DIR}/src)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${src} ${src}/${L_FOLDER}/*.cpp ${src}/${L_FOLDER}/*.h)
  list(SORT files)
  set(sources)
  set(headers)
  foreach(file ${files})
    string(REGEX REPLACE "\\.(cpp|h)$" "" stem ${file})
    if(L_ONLY AND NOT stem IN_LIST L_ONLY)
      continue()
    endif()
    if(stem IN_LIST L_EXCLUDE)
      continue()
    endif()
    if(file MATCHES "\\.cpp$")
      list(APPEND sources ${src}/${file})
    else()
      list(APPEND headers ${file})
    endif()
  endforeach()

  # The root is made afresh, so that a header that moved to another layer leaves no link behind.
  set(root ${KORVEL_LAYER_ROOTS}/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(header ${headers})
    get_filename_component(dir ${root}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${src}/${header} ${root}/${header} SYMBOLIC)
  endforeach()

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${L_LINK_PUBLIC} PRIVATE ${L_LINK_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${L_LINK_PUBLIC} ${L_LINK_PRIVATE})
  endif()
endfunction()

# korvel_layer_variant(<layer> <name> [COMPILE_OPTIONS <options>])
# The layer's own sources compiled once more (with the given options, e.g. sanitizers) as
# an object library: a program that links it gets those objects in place of the layer's
# library members, over the same lower layers.
function(korvel_layer_variant layer name)
  cmake_parse_arguments(PARSE_ARGV 2 V "" "" "COMPILE_OPTIONS")
  get_target_property(sources ${layer} SOURCES)
  get_target_property(links ${layer} LINK_LIBRARIES)
  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PUBLIC $<TARGET_PROPERTY:${layer},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:${layer},COMPILE_DEFINITIONS>)
  target_compile_options(${name} PRIVATE ${V_COMPILE_OPTIONS})
  # A source's own definitions (set in the layer's folder) follow it into this folder.
  get_target_property(layerDir ${layer} SOURCE_DIR)
  foreach(source ${sources})
    get_source_file_property(definitions ${source} DIRECTORY ${layerDir} COMPILE_DEFINITIONS)
    if(definitions)
      set_source_files_properties(${source} PROPERTIES COMPILE_DEFINITIONS "${definitions}")
    endif()
  endforeach()
  if(links)
    target_link_libraries(${name} PUBLIC ${links})
  endif()
endfunction()
