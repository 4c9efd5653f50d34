# Build helpers shared by every layer, test and tool.

# The layer table (cmake/layers.txt): for each layer its folder and the layers it
# may use, as global properties REDORI_LAYER_<name>_FOLDER / _USES.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/layers.txt redori_layer_lines REGEX "^[a-z]")
foreach(line IN LISTS redori_layer_lines)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(POP_FRONT fields lname lfolder lheaders)
  list(REMOVE_ITEM fields "-")
  set_property(GLOBAL PROPERTY REDORI_LAYER_${lname}_FOLDER ${lfolder})
  set_property(GLOBAL PROPERTY REDORI_LAYER_${lname}_USES ${fields})
endforeach()

# Checks that the layer <name> (without rd_) is in the table, lives in the current
# folder, and that every layer library among <targets> is one it may use.
function(redori_check_uses name)
  get_property(folder GLOBAL PROPERTY REDORI_LAYER_${name}_FOLDER)
  get_property(uses GLOBAL PROPERTY REDORI_LAYER_${name}_USES)
  if(NOT folder)
    message(FATAL_ERROR "layer ${name} is not in cmake/layers.txt")
  endif()
  if(NOT "${PROJECT_SOURCE_DIR}/${folder}" STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}")
    message(FATAL_ERROR "layer ${name} is in ${folder} by cmake/layers.txt, not here")
  endif()
  foreach(t IN LISTS ARGN)
    if(t MATCHES "^rd_(.*)$" AND NOT CMAKE_MATCH_1 IN_LIST uses AND NOT CMAKE_MATCH_1 STREQUAL name)
      message(FATAL_ERROR "layer ${name} may not use ${t}: not among its uses in cmake/layers.txt")
    endif()
  endforeach()
endfunction()

# redori_layer(rd_<name> [SOURCES ...] [DEPS ...] [USES ...] [HEADERS ...]): the
# library of one layer (header-only when it has no sources).
#   DEPS     layers its own headers include: linked, and their headers passed on to
#            whoever uses this layer
#   USES     layers only its sources include: linked, their headers kept to itself
#   HEADERS  layers whose headers it includes without linking them (the program
#            chooses the implementation, as the command processor's tests do)
# Include paths stay "net/ns/ns.h"-shaped, but each layer's folder is reached through
# a root of its own (<build>/layers/<name>, a link to the folder), so a layer sees the
# headers of what it links and nothing else. cmake/layers.txt limits what it may
# link; tests/layers checks each #include against the same table, which also catches
# a header reached only through another layer's headers.
function(redori_layer target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;USES;HEADERS" ${ARGN})
  string(REGEX REPLACE "^rd_" "" name ${target})
  redori_check_uses(${name} ${A_DEPS} ${A_USES} ${A_HEADERS})
  get_property(folder GLOBAL PROPERTY REDORI_LAYER_${name}_FOLDER)
  string(REGEX REPLACE "^src/" "" prefix ${folder})
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  get_filename_component(parent ${root}/${prefix} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${prefix} SYMBOLIC)
  if(A_SOURCES)
    add_library(${target} STATIC ${A_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${root})
  target_link_libraries(${target} ${scope} ${A_DEPS})
  if(A_USES)
    target_link_libraries(${target} PRIVATE ${A_USES})
  endif()
  foreach(h IN LISTS A_HEADERS)
    target_include_directories(${target} ${scope} $<TARGET_PROPERTY:${h},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()

# redori_program(<executable> LAYER <name> SOURCES ... [DEPS ...]): a program of a
# layer's folder, linking only what the layer may use.
function(redori_program exe)
  cmake_parse_arguments(A "" "LAYER" "SOURCES;DEPS" ${ARGN})
  redori_check_uses(${A_LAYER} ${A_DEPS})
  add_executable(${exe} ${A_SOURCES})
  target_link_libraries(${exe} PRIVATE ${A_DEPS})
endfunction()

# Compile definitions every test, tool and benchmark can use to find the tree.
function(redori_paths target)
  target_compile_definitions(${target} PRIVATE
    REDORI_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    REDORI_BUILD_DIR="${CMAKE_BINARY_DIR}"
    REDORI_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    REDORI_HOME="${REDORI_HOME}")
endfunction()

# redori_test(<target> SOURCES ... [DEPS ...]): a GoogleTest executable whose
# cases are registered with ctest one by one. Not built in the fuzz build.
function(redori_test name)
  if(REDORI_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  redori_paths(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

# redori_fuzzer(<name> SOURCES ... [DEPS ...]): a libFuzzer target, built only
# with REDORI_FUZZ. It lands in <build>/fuzz/fuzz_<name>; scripts/test runs it
# briefly over the seed corpus tests/fuzz/corpus/<name>, scripts/fuzz long.
function(redori_fuzzer name)
  if(NOT REDORI_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  redori_paths(fuzz_${name})
  set_property(GLOBAL APPEND PROPERTY REDORI_FUZZERS fuzz_${name})
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt, in name order.
function(redori_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
