// Times the flow builder alone: analyze_function over every function that
// discovery found (or only those named by --function), on one thread, each
// `--rounds` times. Prints "functions N instructions I blocks B build S s
// cpu C s digest D", S the wall and C the thread's CPU time of one round
// (the CPU time holds better on a loaded machine), D a hash of every flow
// built (blocks, successors, instructions, unresolved jumps, jumps into
// instructions, tail calls, returns), so that a change to the builder can be
// checked against its output; with --top K, the K functions that took
// longest.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "discovery.hpp"
#include "elf_image.hpp"
#include "instruction_set.hpp"
#include "pe_image.hpp"

namespace {

// FNV-1a over the fields of flows, in order.
struct digest {
  uint64_t value = 0xcbf29ce484222325ull;
  void add(uint64_t x) {
    for (int i = 0; i < 8; ++i) {
      value ^= (x >> (8 * i)) & 0xff;
      value *= 0x100000001b3ull;
    }
  }
  void add(const std::vector<uint32_t> &xs) {
    add(xs.size());
    for (const uint32_t x : xs)
      add(x);
  }
  void add(const sim::FunctionFlow &flow) {
    add(flow.blocks.size());
    add(static_cast<uint64_t>(flow.own_block_count));
    for (const sim::FlowBlock &b : flow.blocks) {
      add(b.start);
      add(b.end);
      add(b.successors.size());
      for (const int s : b.successors)
        add(static_cast<uint64_t>(s));
    }
    add(flow.instructions.size());
    for (const sim::Instruction &i : flow.instructions) {
      add(i.address);
      add(i.length);
    }
    add(flow.unresolved_jumps);
    add(flow.jumps_into_instructions);
    add(flow.tail_calls);
    add(flow.returns);
  }
};

// The CPU time this thread has used, in seconds.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

int usage() {
  std::fprintf(stderr,
               "usage: flow_build ELF|PE [--function NAME]... [--rounds N] [--top K]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return usage();
  std::vector<std::string> only;
  int rounds = 1;
  size_t top = 0;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--function") && i + 1 < argc)
      only.push_back(argv[++i]);
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--top") && i + 1 < argc)
      top = static_cast<size_t>(std::max(0, std::atoi(argv[++i])));
    else
      return usage();
  }
  try {
    sim::Image image = sim::load_binary(argv[1]);
    sim::discover_functions(image);
    // The builder itself, not the flows that discovery kept (bench/kept_flows).
    image.kept_flows.reset();
    std::vector<size_t> chosen;
    for (size_t f = 0; f < image.functions.size(); ++f)
      if (only.empty() ||
          std::find(only.begin(), only.end(), image.functions[f].name.str()) != only.end())
        chosen.push_back(f);
    if (chosen.empty()) {
      std::fprintf(stderr, "flow_build: %s: no such function\n", only.front().c_str());
      return 1;
    }
    digest sum;
    size_t instructions = 0, blocks = 0;
    std::vector<std::pair<double, size_t>> took(chosen.size());
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_seconds();
    for (int round = 0; round < rounds; ++round)
      for (size_t c = 0; c < chosen.size(); ++c) {
        const auto before = std::chrono::steady_clock::now();
        const sim::FunctionFlow flow =
            sim::analyze_function(image, image.functions[chosen[c]], false);
        took[c].first += std::chrono::duration<double>(std::chrono::steady_clock::now() - before)
                             .count();
        took[c].second = chosen[c];
        if (round == 0) {
          sum.add(flow);
          instructions += flow.instructions.size();
          blocks += static_cast<size_t>(flow.own_block_count);
        }
      }
    const std::chrono::duration<double> total = std::chrono::steady_clock::now() - start;
    const double cpu = thread_seconds() - cpu_start;
    std::printf("functions %zu instructions %zu blocks %zu build %.3f s cpu %.3f s "
                "digest %016llx\n",
                chosen.size(), instructions, blocks, total.count() / rounds, cpu / rounds,
                static_cast<unsigned long long>(sum.value));
    std::sort(took.begin(), took.end(), [](const auto &a, const auto &b) { return a > b; });
    for (size_t i = 0; i < std::min(top, took.size()); ++i)
      std::printf("%9.3f ms  %s\n", 1e3 * took[i].first / rounds,
                  image.functions[took[i].second].name.c_str());
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "flow_build: %s\n", e.what());
    return 1;
  }
}
