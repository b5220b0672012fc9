# Benchmarks. They measure optimised code, and they measure the code the program is built
# from: they link the program's own libraries, so they are built only in an optimised build
# (Release, RelWithDebInfo, MinSizeRel; with a multi-configuration generator, build them in one
# of those). A build of another type skips them with a warning.
if(CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "NIVRA_BENCH: the benchmarks run on the build machine only")
endif()
if(NOT NIVRA_TESTS)
  message(FATAL_ERROR "NIVRA_BENCH needs NIVRA_TESTS: the benchmarks use the test support code")
endif()
if(NOT NIVRA_MULTI_CONFIG AND NOT CMAKE_BUILD_TYPE IN_LIST NIVRA_BENCH_OPTIMISED_TYPES)
  message(WARNING "NIVRA_BENCH: benchmarks skipped, this is a ${CMAKE_BUILD_TYPE} build; they "
    "are built in an optimised one (-DCMAKE_BUILD_TYPE=Release or RelWithDebInfo)")
  return()
endif()
find_package(benchmark REQUIRED)

# nivra_add_benchmark(NAME SOURCES...): a Google Benchmark program.
function(nivra_add_benchmark name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE nivra_test_support benchmark::benchmark_main util
    nivra_warnings)
  set_property(GLOBAL APPEND PROPERTY NIVRA_BENCHMARKS ${name})
endfunction()

nivra_add_benchmark(nivra_bench
  bench/comm_bench.cpp
  bench/dialogue_bench.cpp
  bench/files_bench.cpp
  bench/framework_bench.cpp
  bench/receive_path_bench.cpp)
# Whole dialogue runs: the program, the simulator and the pyserial script to compare with.
target_compile_definitions(nivra_bench PRIVATE NIVRA_EXE="$<TARGET_FILE:nivra>"
  NIVRA_SIM_EXE="$<TARGET_FILE:nivra-sim>"
  PYSERIAL_SCRIPT="${PROJECT_SOURCE_DIR}/bench/pyserial_dialogue.py")
add_dependencies(nivra_bench nivra nivra-sim)

# Whole-process capture figures (bench/capture.py): a lean C client doing the same dialogue, and
# the runner that reads a process's peak memory as it exits.
enable_language(C)
add_executable(bench_lean_client bench/lean_client.c)
add_executable(bench_exit_peak bench/exit_peak.c)
target_compile_options(bench_lean_client PRIVATE -Wall -Wextra)
target_compile_options(bench_exit_peak PRIVATE -Wall -Wextra)

# `cmake --build <dir> --target bench` runs every benchmark and writes the figures to
# <dir>/bench-results: one JSON file per benchmark program, process.txt with the whole-process
# figures of the built executable, and capture.txt with the capture figures side by side.
set(NIVRA_BENCH_RESULTS ${PROJECT_BINARY_DIR}/bench-results)
get_property(NIVRA_BENCHMARKS GLOBAL PROPERTY NIVRA_BENCHMARKS)
set(NIVRA_BENCH_COMMANDS COMMAND ${CMAKE_COMMAND} -E make_directory ${NIVRA_BENCH_RESULTS})
foreach(name ${NIVRA_BENCHMARKS})
  list(APPEND NIVRA_BENCH_COMMANDS COMMAND $<TARGET_FILE:${name}>
    --benchmark_out=${NIVRA_BENCH_RESULTS}/${name}.json --benchmark_out_format=json)
endforeach()
list(APPEND NIVRA_BENCH_COMMANDS COMMAND bash -o pipefail -c
  "bash '${PROJECT_SOURCE_DIR}/bench/process.sh' '$<TARGET_FILE_DIR:nivra>' | tee '${NIVRA_BENCH_RESULTS}/process.txt'")
list(APPEND NIVRA_BENCH_COMMANDS COMMAND bash -o pipefail -c
  "python3 '${PROJECT_SOURCE_DIR}/bench/capture.py' '$<TARGET_FILE_DIR:nivra>' | tee '${NIVRA_BENCH_RESULTS}/capture.txt'")
add_custom_target(bench ${NIVRA_BENCH_COMMANDS}
  DEPENDS nivra nivra-sim bench_lean_client bench_exit_peak ${NIVRA_BENCHMARKS}
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Benchmarks: figures in ${NIVRA_BENCH_RESULTS}"
  USES_TERMINAL VERBATIM)
