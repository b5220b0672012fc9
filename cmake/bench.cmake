# Benchmarks. They measure optimised code whatever the build type: in a build that is not
# optimised (Debug, or no type) they are compiled, together with their own copy of the code they
# measure, with the Release flags.
if(CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "NIVRA_BENCH: the benchmarks run on the build machine only")
endif()
if(NOT NIVRA_TESTS)
  message(FATAL_ERROR "NIVRA_BENCH needs NIVRA_TESTS: the benchmarks use the test support code")
endif()
find_package(benchmark REQUIRED)

set(NIVRA_BENCH_OPTIMISED_TYPES Release RelWithDebInfo MinSizeRel)
if(CMAKE_BUILD_TYPE IN_LIST NIVRA_BENCH_OPTIMISED_TYPES)
  set(NIVRA_BENCH_FLAGS "")
  set(NIVRA_BENCH_SUPPORT nivra_test_support)
else()
  separate_arguments(NIVRA_BENCH_FLAGS UNIX_COMMAND "${CMAKE_CXX_FLAGS_RELEASE}")
  add_library(nivra_core_bench STATIC ${NIVRA_CORE_SOURCES})
  target_include_directories(nivra_core_bench PUBLIC src)
  target_link_libraries(nivra_core_bench PUBLIC Threads::Threads)
  add_library(nivra_test_support_bench STATIC ${NIVRA_TEST_SUPPORT_SOURCES})
  target_include_directories(nivra_test_support_bench PUBLIC tests src)
  target_link_libraries(nivra_test_support_bench PUBLIC nivra_core_bench ${NIVRA_GTEST})
  foreach(library nivra_core_bench nivra_test_support_bench)
    target_compile_options(${library} PRIVATE ${NIVRA_BENCH_FLAGS})
  endforeach()
  set(NIVRA_BENCH_SUPPORT nivra_test_support_bench)
endif()

# nivra_add_benchmark(NAME SOURCES...): a Google Benchmark program, built optimised.
function(nivra_add_benchmark name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ${NIVRA_BENCH_SUPPORT} benchmark::benchmark_main util)
  target_compile_options(${name} PRIVATE ${NIVRA_BENCH_FLAGS})
  set_property(GLOBAL APPEND PROPERTY NIVRA_BENCHMARKS ${name})
endfunction()

file(GLOB NIVRA_BENCH_SOURCES CONFIGURE_DEPENDS bench/*.cpp)
if(NIVRA_BENCH_SOURCES)
  nivra_add_benchmark(nivra_bench ${NIVRA_BENCH_SOURCES})
endif()

# `cmake --build <dir> --target bench` runs every benchmark and writes the figures to
# <dir>/bench-results: one JSON file per benchmark program, and process.txt with the
# whole-process figures of the built executable (those need an optimised build of it).
set(NIVRA_BENCH_RESULTS ${CMAKE_BINARY_DIR}/bench-results)
get_property(NIVRA_BENCHMARKS GLOBAL PROPERTY NIVRA_BENCHMARKS)
set(NIVRA_BENCH_COMMANDS COMMAND ${CMAKE_COMMAND} -E make_directory ${NIVRA_BENCH_RESULTS})
foreach(name ${NIVRA_BENCHMARKS})
  list(APPEND NIVRA_BENCH_COMMANDS COMMAND $<TARGET_FILE:${name}>
    --benchmark_out=${NIVRA_BENCH_RESULTS}/${name}.json --benchmark_out_format=json)
endforeach()
if(CMAKE_BUILD_TYPE IN_LIST NIVRA_BENCH_OPTIMISED_TYPES)
  list(APPEND NIVRA_BENCH_COMMANDS COMMAND bash -o pipefail -c
    "bash '${CMAKE_SOURCE_DIR}/bench/process.sh' '${CMAKE_BINARY_DIR}' | tee '${NIVRA_BENCH_RESULTS}/process.txt'")
else()
  list(APPEND NIVRA_BENCH_COMMANDS COMMAND ${CMAKE_COMMAND} -E echo
    "bench: whole-process figures skipped, ${CMAKE_BINARY_DIR}/nivra is a ${CMAKE_BUILD_TYPE} build")
endif()
add_custom_target(bench ${NIVRA_BENCH_COMMANDS}
  DEPENDS nivra ${NIVRA_BENCHMARKS}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Benchmarks: figures in ${NIVRA_BENCH_RESULTS}"
  USES_TERMINAL VERBATIM)
