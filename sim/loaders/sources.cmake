# The sources of sim_loaders, relative to this folder: the library and the
# fuzzers' instrumented copy of it (fuzz/loaders.cmake) build the same list.
set(SIM_LOADERS_SOURCES
  analyses/discovery.cpp
  analyses/discovery_closure.cpp
  analyses/function_table.cpp
  analyses/worker_threads.cpp
  analyses/xrefs.cpp
  formats/elf_image.cpp
  formats/function_builder.cpp
  formats/image.cpp
  formats/pe_image.cpp
  formats/pe_rebase.cpp
  formats/frame_records.cpp
  isa/aarch64/aarch64_decoder.cpp
  isa/aarch64/aarch64_flow.cpp
  isa/aarch64/aarch64_instruction_set.cpp
  isa/address_names.cpp
  isa/flow_blocks.cpp
  isa/instruction_set.cpp
  isa/noreturn_names.cpp
  isa/x86/x86_code_shapes.cpp
  isa/x86/x86_flow.cpp
  isa/x86/x86_instruction_set.cpp
  isa/x86/x86_text.cpp
  isa/x86/x86_path_facts.cpp
  isa/x86/x86_operations.cpp
)
