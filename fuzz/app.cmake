# The fixture reader's libFuzzer target; included by fuzz/CMakeLists.txt in a
# clang build. It compiles the reader and the kernel's database directly,
# without the rest of the kernel (whose operator new would hide the
# sanitizer's own).
# Run: fixture_fuzz -max_total_time=30 NEW_DIR <source>/fuzz/corpus/fixture
set(app_fuzz_dir ${PROJECT_SOURCE_DIR}/sim/app)
colorize_fuzzer(fixture_fuzz ${CMAKE_CURRENT_LIST_DIR}/fixture_fuzz.cpp ${app_fuzz_dir}/fixture.cpp
  ${app_fuzz_dir}/words.cpp
  ${PROJECT_SOURCE_DIR}/sim/kernel/database.cpp ${PROJECT_SOURCE_DIR}/sim/names/name_table.cpp)
target_include_directories(fixture_fuzz PRIVATE ${app_fuzz_dir} ${PROJECT_SOURCE_DIR}/sim/kernel
  ${PROJECT_SOURCE_DIR}/sim/names
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/host)
