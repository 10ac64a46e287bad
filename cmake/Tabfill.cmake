# Helpers shared by every component folder.
#
#   tabfill_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#     A static library target "tabfill_<name>"; headers are included as "service/..." or "internal/...".
#   tabfill_test(<name> SOURCES ... [DEPS ...] LABELS unit|integration <package>... [STACK])
#     A GoogleTest executable registered with CTest. STACK makes it wait for the local test stack
#     (servers and stand-ins on loopback) that the "stack" fixture brings up.
#   tabfill_bench(<name> SOURCES ... [DEPS ...])
#     A Google Benchmark executable (not registered with CTest).

function(tabfill_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tabfill_${name} STATIC ${A_SOURCES})
  target_include_directories(tabfill_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(tabfill_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  # Narrowing conversions are spelled out in the production code (g++'s set; clang's also takes in
  # every sign change).
  target_compile_options(tabfill_${name} PRIVATE "$<$<CXX_COMPILER_ID:GNU>:-Wconversion>")
endfunction()

# With TABFILL_SKIP_INCOMPLETE (for work in progress in a shared tree) a test whose sources are
# not all there yet is skipped with a warning instead of failing the configure step.
option(TABFILL_SKIP_INCOMPLETE "Skip tests whose sources are missing" OFF)

function(tabfill_test name)
  cmake_parse_arguments(A "STACK" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(TABFILL_SKIP_INCOMPLETE)
    foreach(src ${A_SOURCES})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
        message(WARNING "skipping test ${name}: ${src} is missing")
        return()
      endif()
    endforeach()
  endif()
  add_executable(test_${name} ${A_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} tabfill_test_support GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND test_${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "TABFILL_SOURCE_DIR=${PROJECT_SOURCE_DIR};TABFILL_BINARY_DIR=${PROJECT_BINARY_DIR};TABFILL_STACK_ENV=${PROJECT_BINARY_DIR}/stack/stack.env")
  if(A_STACK)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED stack)
  endif()
endfunction()

function(tabfill_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} tabfill_test_support benchmark::benchmark)
endfunction()
