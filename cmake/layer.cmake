# A layer is every .cpp below its folder, so adding a module never touches CMake.
# FLAT takes the folder's own files only (its subfolders are layers of their own);
# EXCLUDE drops the files whose paths match the regular expression.
function(ombrix_layer name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "FLAT" "EXCLUDE" "")
  if(arg_FLAT)
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  if(arg_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${arg_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# Links every object of the layer into a program of its own, with only what the layer
# links: a call into a layer above it is then an undefined reference, even where the
# whole program would have found the symbol.
function(ombrix_layer_link_check layer)
  add_executable(${layer}_link_check ${PROJECT_SOURCE_DIR}/cmake/layer_link_check.cpp)
  target_link_libraries(${layer}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${layer}>" ${ARGN})
endfunction()

# Fails the build when a file includes a header of a layer above its own. layers: the
# folders below the project root, lowest first; a folder's subfolders that are listed
# themselves are layers of their own.
function(ombrix_layer_includes target)
  set(sources)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.hpp)
    list(APPEND sources ${found})
  endforeach()
  list(REMOVE_DUPLICATES sources)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
  string(REPLACE ";" "," layers "${ARGN}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DLAYERS=${layers} -DSTAMP=${stamp}
      -P ${PROJECT_SOURCE_DIR}/cmake/layer_includes.cmake
    DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/layer_includes.cmake
    COMMENT "Checking that no layer includes a layer above it")
  add_custom_target(${target} ALL DEPENDS ${stamp})
endfunction()
