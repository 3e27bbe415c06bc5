# libFuzzer targets for the ELF and PE loaders and the flow chart builders;
# included by fuzz/CMakeLists.txt in a clang build.
# Run: elf_image_fuzz -max_total_time=30 NEW_DIR <source>/fuzz/corpus/elf_image
#      pe_image_fuzz -max_total_time=30 NEW_DIR <source>/fuzz/corpus/pe_image
#      discovery_fuzz -max_total_time=30 NEW_DIR <source>/fuzz/corpus/discovery
#      aarch64_flow_fuzz -max_total_time=30 NEW_DIR <source>/fuzz/corpus/aarch64_flow
include(${CMAKE_CURRENT_LIST_DIR}/../sim/loaders/dependencies.cmake)
# LLVM's object library for PE files, from the shared libLLVM (not instrumented).
find_package(LLVM 14 REQUIRED CONFIG PATHS /usr/lib/llvm-14/lib/cmake/llvm NO_DEFAULT_PATH)
separate_arguments(fuzz_llvm_definitions UNIX_COMMAND "${LLVM_DEFINITIONS}")
set(loaders_fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

# The library again, instrumented, so that the fuzzer sees inside it.
include(${CMAKE_CURRENT_LIST_DIR}/../sim/loaders/sources.cmake)
list(TRANSFORM SIM_LOADERS_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/../sim/loaders/
  OUTPUT_VARIABLE fuzz_loaders_sources)
add_library(sim_loaders_fuzzing STATIC ${fuzz_loaders_sources}
  ${CMAKE_CURRENT_LIST_DIR}/../sim/names/name_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../sim/analysis/chart_edges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../sim/analysis/loop_forest.cpp)
target_include_directories(sim_loaders_fuzzing PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}/../sim/loaders/formats
  ${CMAKE_CURRENT_LIST_DIR}/../sim/loaders/isa
  ${CMAKE_CURRENT_LIST_DIR}/../sim/loaders/isa/x86
  ${CMAKE_CURRENT_LIST_DIR}/../sim/loaders/isa/aarch64
  ${CMAKE_CURRENT_LIST_DIR}/../sim/loaders/analyses
  ${CMAKE_CURRENT_LIST_DIR}/../sim/names
  ${CMAKE_CURRENT_LIST_DIR}/../sim/analysis)
target_compile_features(sim_loaders_fuzzing PUBLIC cxx_std_17)
target_compile_options(sim_loaders_fuzzing PRIVATE
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
target_link_libraries(sim_loaders_fuzzing PUBLIC sim_analysis PRIVATE PkgConfig::LIBELF Zydis::Zydis LLVM)
target_include_directories(sim_loaders_fuzzing SYSTEM PRIVATE ${LLVM_INCLUDE_DIRS})
target_compile_definitions(sim_loaders_fuzzing PRIVATE ${fuzz_llvm_definitions})

# The readers alone, ELF and PE; load, discovery, cross references and the
# first function's loops, ELF and PE; the AArch64 flow builder.
foreach(target elf_image_fuzz pe_image_fuzz discovery_fuzz aarch64_flow_fuzz)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
  target_compile_options(${target} PRIVATE ${loaders_fuzz_flags})
  target_link_options(${target} PRIVATE ${loaders_fuzz_flags})
  target_link_libraries(${target} PRIVATE sim_loaders_fuzzing)
endforeach()
