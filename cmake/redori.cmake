# Build helpers shared by every layer, test and tool.

# redori_layer(<target> SOURCES ... [DEPS ...]): one static library per layer.
function(redori_layer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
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
