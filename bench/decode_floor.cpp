// The floor under `vantro-sim loops`: what any tool that reads every code byte
// must pay. It shares no code with sim/: it maps the file, finds the executable
// sections of an ELF or PE image from their headers, and decodes every byte of
// them once, linearly, with Zydis (instruction and operands, as a flow builder
// needs them). With --blocks it also cuts the decoded stream into basic blocks at
// direct branch targets and after every branch, links fall-through and direct
// edges, and runs one strongly-connected-components pass over each section.
//
//   decode_floor BINARY [--threads N] [--blocks]
//
// Threads split each section into equal spans; a span's first instructions
// may decode out of step until the stream falls back into line, as a linear
// sweep does after data. N defaults to the CPUs this process may run on
// (VANTRO_THREADS overrides it). Prints one line: bytes, instructions, blocks,
// loops, threads and seconds.
#include <Zydis/Zydis.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// A view into the mapped file, not a copy, so the mapping has to outlive every Section; main
// unmaps only after survey has returned.
struct Section {
  const uint8_t *bytes = nullptr;
  size_t size = 0;
  uint64_t address = 0;
};

struct Code {
  bool wide = false;  // x86-64
  std::vector<Section> sections;
};

template <typename T>
bool read_at(const uint8_t *file, size_t size, uint64_t offset, T &out) {
  // Tested in two steps because offset + sizeof(T) could wrap for a hostile or broken offset. With
  // size 64 and offset 62, a 4-byte read finds 2 bytes left and is refused.
  if (offset > size || size - offset < sizeof(T))
    return false;
  std::memcpy(&out, file + offset, sizeof(T));
  return true;
}

// Executable sections of an ELF file (SHF_EXECINSTR with file bytes).
bool elf_code(const uint8_t *file, size_t size, Code &code) {
  uint8_t cls = 0;
  if (!read_at(file, size, 4, cls) || (cls != 1 && cls != 2))
    return false;
  code.wide = cls == 2;
  uint64_t shoff = 0;
  uint16_t shentsize = 0, shnum = 0;
  // These header reads go unchecked because main turns away files under 64 bytes, and the furthest
  // field ends at byte 0x3e, which is 62.
  if (code.wide) {
    read_at(file, size, 0x28, shoff);
    read_at(file, size, 0x3a, shentsize);
    read_at(file, size, 0x3c, shnum);
  } else {
    uint32_t off32 = 0;
    read_at(file, size, 0x20, off32);
    shoff = off32;
    read_at(file, size, 0x2e, shentsize);
    read_at(file, size, 0x30, shnum);
  }
  // A section header that runs past the end of the file fails the whole image, while a header
  // whose contents lie outside the file only drops that section.
  for (uint16_t i = 0; i < shnum; ++i) {
    const uint64_t at = shoff + uint64_t(i) * shentsize;
    uint32_t type = 0;
    uint64_t flags = 0, addr = 0, offset = 0, bytes = 0;
    if (code.wide) {
      if (!read_at(file, size, at + 4, type) || !read_at(file, size, at + 8, flags) ||
          !read_at(file, size, at + 16, addr) || !read_at(file, size, at + 24, offset) ||
          !read_at(file, size, at + 32, bytes))
        return false;
    } else {
      uint32_t f = 0, a = 0, o = 0, s = 0;
      if (!read_at(file, size, at + 4, type) || !read_at(file, size, at + 8, f) ||
          !read_at(file, size, at + 12, a) || !read_at(file, size, at + 16, o) ||
          !read_at(file, size, at + 20, s))
        return false;
      flags = f, addr = a, offset = o, bytes = s;
    }
    const bool exec = flags & 0x4;
    // The order matters: size - offset is unsigned and would wrap if offset > size had not been
    // ruled out first.
    if (type == 8 /* NOBITS */ || !exec || offset > size || bytes > size - offset)
      continue;
    code.sections.push_back({file + offset, static_cast<size_t>(bytes), addr});
  }
  return true;
}

// Executable sections of a PE file (IMAGE_SCN_MEM_EXECUTE or CNT_CODE).
bool pe_code(const uint8_t *file, size_t size, Code &code) {
  uint32_t pe = 0, signature = 0;
  uint16_t sections = 0, optional_size = 0, magic = 0;
  // The 32-bit value at 0x3c locates the PE signature, "PE" and two zero bytes, which reads as
  // 0x4550 in little-endian order. The later offsets are counted from that signature.
  if (!read_at(file, size, 0x3c, pe) || !read_at(file, size, pe, signature) ||
      signature != 0x4550 || !read_at(file, size, pe + 6, sections) ||
      !read_at(file, size, pe + 20, optional_size) || !read_at(file, size, pe + 24, magic))
    return false;
  code.wide = magic == 0x20b;
  uint64_t base = 0;
  // The optional header starts 24 bytes after the signature. PE32+ keeps an 8-byte image base at
  // its offset 24, PE32 a 4-byte one at offset 28.
  if (code.wide) {
    read_at(file, size, pe + 24 + 24, base);
  } else {
    uint32_t base32 = 0;
    read_at(file, size, pe + 24 + 28, base32);
    base = base32;
  }
  const uint64_t table = pe + 24 + uint64_t(optional_size);
  for (uint16_t i = 0; i < sections; ++i) {
    const uint64_t at = table + 40ull * i;
    uint32_t rva = 0, raw_size = 0, raw_offset = 0, characteristics = 0, virtual_size = 0;
    if (!read_at(file, size, at + 8, virtual_size) || !read_at(file, size, at + 12, rva) ||
        !read_at(file, size, at + 16, raw_size) || !read_at(file, size, at + 20, raw_offset) ||
        !read_at(file, size, at + 36, characteristics))
      return false;
    // The raw size is padded to the file alignment, so the virtual size caps it: raw 0x200 with
    // virtual 0x1a4 gives 0x1a4 bytes. A virtual size of 0 leaves the raw size in force.
    uint64_t bytes = std::min<uint64_t>(raw_size, virtual_size ? virtual_size : raw_size);
    if (!(characteristics & 0x20000020u) || raw_offset > size)
      continue;
    // A section that runs past the end of the file is shortened here, whereas elf_code skips it.
    bytes = std::min<uint64_t>(bytes, size - raw_offset);
    code.sections.push_back({file + raw_offset, static_cast<size_t>(bytes), base + rva});
  }
  return true;
}

// The kind decides the edges out of a block: kJump has only its target, kBranch its target and the
// next block, kEnd none. kPlain and kCall just fall through, so a call does not end a block.
enum Kind : uint8_t { kPlain, kJump, kBranch, kCall, kEnd };

struct Instruction {
  uint64_t address;
  uint64_t target;  // 0: none known
  uint8_t length;
  Kind kind;
};

struct Tally {
  size_t bytes = 0, instructions = 0, blocks = 0, loops = 0;
};

// hlt and ud2 are recognised by mnemonic in the default case, so they end a block with no edge
// out, like a return.
Kind kind_of(const ZydisDecodedInstruction &in) {
  switch (in.meta.category) {
    case ZYDIS_CATEGORY_UNCOND_BR: return kJump;
    case ZYDIS_CATEGORY_COND_BR: return kBranch;
    case ZYDIS_CATEGORY_CALL: return kCall;
    case ZYDIS_CATEGORY_RET:
    case ZYDIS_CATEGORY_INTERRUPT: return kEnd;
    default: return in.mnemonic == ZYDIS_MNEMONIC_HLT || in.mnemonic == ZYDIS_MNEMONIC_UD2 ? kEnd
                                                                                          : kPlain;
  }
}

// Decodes [from, to) of a section; with `keep`, records each instruction.
size_t decode_span(const ZydisDecoder &decoder, const Section &s, size_t from, size_t to,
                   std::vector<Instruction> *keep) {
  ZydisDecodedInstruction in;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  size_t count = 0;
  for (size_t at = from; at < to;) {
    // The decoder may read up to the end of the section, not just to the end of the span, so an
    // instruction that straddles the boundary is decoded whole. An undecodable byte is stepped
    // over singly and not counted.
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, s.bytes + at, s.size - at, &in, operands))) {
      ++at;
      continue;
    }
    ++count;
    if (keep) {
      Instruction row{s.address + at, 0, in.length, kind_of(in)};
      // Only direct branches and calls get a target; an indirect one such as jmp rax keeps 0. A
      // 2-byte jump at 0x1000 with displacement 0x10 gets 0x1012, since displacements count from
      // the next instruction.
      if (row.kind != kPlain && row.kind != kEnd && in.operand_count_visible > 0 &&
          operands[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && operands[0].imm.is_relative) {
        ZyanU64 target = 0;
        if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&in, &operands[0], row.address, &target)))
          row.target = target;
      }
      keep->push_back(row);
    }
    at += in.length;
  }
  return count;
}

// Blocks of one decoded span and the loops among them: an explicit-stack
// Tarjan pass, so a long chain of blocks cannot grow the thread's stack.
void blocks_and_loops(const std::vector<Instruction> &code, Tally &tally) {
  if (code.empty())
    return;
  const uint64_t first = code.front().address;
  const uint64_t last = code.back().address + code.back().length;
  // One flag per byte address. The extra slot is for a branch that ends the span, whose following
  // address is exactly last.
  std::vector<uint8_t> leader(static_cast<size_t>(last - first) + 1, 0);
  leader[0] = 1;
  for (size_t i = 0; i < code.size(); ++i) {
    const Instruction &in = code[i];
    if (in.kind == kPlain || in.kind == kCall)
      continue;
    leader[in.address + in.length - first] = 1;
    // Targets outside the span are ignored, so a loop that crosses a span boundary is not seen,
    // and the counts can vary with the thread count.
    if (in.target >= first && in.target < last)
      leader[in.target - first] = 1;
  }
  // Block of each instruction start; instructions that a leader splits are
  // not starts, so a target inside one stays an edge to nowhere.
  std::vector<int> block_at(leader.size(), -1);
  std::vector<size_t> block_last;  // index of each block's last instruction
  // Each instruction overwrites its block's last index until a leader opens a new block. With
  // instructions at offsets 0, 2 and 5 and leaders at 0 and 5, block_last ends as {1, 2} and
  // block_at gives 0, 0 and 1.
  for (size_t i = 0; i < code.size(); ++i) {
    const size_t off = code[i].address - first;
    if (leader[off] || block_last.empty())
      block_last.push_back(i);
    block_at[off] = static_cast<int>(block_last.size() - 1);
    block_last.back() = i;
  }
  const int blocks = static_cast<int>(block_last.size());
  // The edges of block b lie in edges from edge_start[b] up to edge_start[b + 1]. A block adds at
  // most two, which is what the reserve allows for.
  std::vector<int> edge_start(static_cast<size_t>(blocks) + 1, 0);
  std::vector<int> edges;
  edges.reserve(static_cast<size_t>(blocks) * 2);
  for (int b = 0; b < blocks; ++b) {
    const Instruction &in = code[block_last[b]];
    if (in.kind != kJump && in.kind != kEnd && b + 1 < blocks)
      edges.push_back(b + 1);
    if ((in.kind == kJump || in.kind == kBranch) && in.target >= first && in.target < last &&
        block_at[in.target - first] >= 0)
      edges.push_back(block_at[in.target - first]);
    edge_start[b + 1] = static_cast<int>(edges.size());
  }
  std::vector<int> index(static_cast<size_t>(blocks), -1), low(static_cast<size_t>(blocks), 0);
  std::vector<char> on_stack(static_cast<size_t>(blocks), 0);
  // call_block and call_edge stand in for the recursion: they are pushed and popped together, and
  // call_edge holds the next edge to follow for its block.
  std::vector<int> stack, call_block, call_edge;
  int next_index = 0;
  for (int root = 0; root < blocks; ++root) {
    if (index[root] >= 0)
      continue;
    call_block.push_back(root);
    call_edge.push_back(edge_start[root]);
    index[root] = low[root] = next_index++;
    stack.push_back(root);
    on_stack[root] = 1;
    while (!call_block.empty()) {
      const int b = call_block.back();
      // This reference dies when call_edge grows below, so the edge is advanced before the push
      // and e is not touched afterwards.
      int &e = call_edge.back();
      if (e < edge_start[b + 1]) {
        const int s = edges[e++];
        if (index[s] < 0) {
          index[s] = low[s] = next_index++;
          stack.push_back(s);
          on_stack[s] = 1;
          call_block.push_back(s);
          call_edge.push_back(edge_start[s]);
        } else if (on_stack[s]) {
          // Only blocks still on the stack count; an edge into a finished component must not lower
          // low, or separate components would merge.
          low[b] = std::min(low[b], index[s]);
        }
        continue;
      }
      call_block.pop_back();
      call_edge.pop_back();
      // Hands the result to the parent frame, as a recursive call would on return.
      if (!call_block.empty())
        low[call_block.back()] = std::min(low[call_block.back()], low[b]);
      // A block whose low equals its index is the root of its component, which is everything above
      // it on the stack. For edges 0 to 1, 1 to 2 and 2 to 1, block 2 gets low 1, so block 1 pops
      // both as one loop, and block 0 is left alone.
      if (low[b] != index[b])
        continue;
      size_t members = 0;
      bool self = false;
      for (int m = -1; m != b;) {
        m = stack.back();
        stack.pop_back();
        on_stack[m] = 0;
        ++members;
        for (int k = edge_start[m]; k < edge_start[m + 1]; ++k)
          self |= edges[k] == m;
      }
      // A component of one block is a loop only if it branches to itself.
      tally.loops += members > 1 || self;
    }
  }
  tally.blocks += static_cast<size_t>(blocks);
}

int allowed_cpus() {
  // A value that is not a number from 1 to 256 is ignored, and the affinity mask decides instead.
  if (const char *env = std::getenv("VANTRO_THREADS")) {
    const int n = std::atoi(env);
    if (n >= 1 && n <= 256)
      return n;
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return std::max(1, CPU_COUNT(&set));
  return 1;
}

Tally survey(const Code &code, int threads, bool blocks) {
  ZydisDecoder decoder;
  if (code.wide)
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  else
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  struct Span {
    const Section *section;
    size_t from, to;
  };
  std::vector<Span> spans;
  for (const Section &s : code.sections) {
    // The division rounds up so the spans cover the section, and no step is under 64 KiB. With 8
    // threads, 1000000 bytes make 8 spans of 125000, but 100000 bytes make only two, of 65536 and
    // 34464.
    const size_t step = std::max<size_t>(1 << 16, (s.size + threads - 1) / threads);
    for (size_t from = 0; from < s.size; from += step)
      spans.push_back({&s, from, std::min(s.size, from + step)});
  }
  std::atomic<size_t> next{0};
  // Sized before any thread starts, because the workers hold references to its elements.
  std::vector<Tally> tallies(static_cast<size_t>(threads));
  auto work = [&](Tally &tally) {
    std::vector<Instruction> kept;
    // The atomic increment gives each span to exactly one worker, so threads that finish early
    // take more spans.
    for (size_t i = next++; i < spans.size(); i = next++) {
      const Span &span = spans[i];
      kept.clear();
      tally.bytes += span.to - span.from;
      tally.instructions +=
          decode_span(decoder, *span.section, span.from, span.to, blocks ? &kept : nullptr);
      if (blocks)
        blocks_and_loops(kept, tally);
    }
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread works too, on tallies[0].
  for (int t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work, std::ref(tallies[t]));
    } catch (const std::system_error &) {
      break;  // the threads that started, and this one, do the rest
    }
  }
  work(tallies[0]);
  // The tallies may be summed only after every join, and destroying a thread that is still
  // joinable would end the program.
  for (std::thread &t : pool)
    t.join();
  Tally total;
  for (const Tally &t : tallies) {
    total.bytes += t.bytes;
    total.instructions += t.instructions;
    total.blocks += t.blocks;
    total.loops += t.loops;
  }
  return total;
}

int usage() {
  std::fprintf(stderr, "usage: decode_floor BINARY [--threads N] [--blocks]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string binary;
  int threads = allowed_cpus();
  bool blocks = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
      if (threads < 1 || threads > 256) {
        std::fprintf(stderr, "decode_floor: --threads %s: not a count from 1 to 256\n", argv[i]);
        return 2;
      }
    } else if (arg == "--blocks") {
      blocks = true;
    } else if (arg.rfind("--", 0) == 0 || !binary.empty()) {
      // A final --threads without a value also lands here, as does a second file name.
      return usage();
    } else {
      binary = arg;
    }
  }
  if (binary.empty())
    return usage();

  // The clock covers opening, mapping and header parsing as well as decoding, including the page
  // faults of first reading the file.
  const auto start = std::chrono::steady_clock::now();
  const int fd = open(binary.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 64) {
    std::fprintf(stderr, "decode_floor: %s: cannot be read\n", binary.c_str());
    return 1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "decode_floor: %s: cannot be mapped\n", binary.c_str());
    return 1;
  }
  const uint8_t *file = static_cast<const uint8_t *>(map);
  Code code;
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  const bool read = std::memcmp(file, "\x7f" "ELF", 4) == 0 ? elf_code(file, size, code)
                    : file[0] == 'M' && file[1] == 'Z'       ? pe_code(file, size, code)
                                                             : false;
  if (!read) {
    std::fprintf(stderr, "decode_floor: %s: not an ELF or PE image\n", binary.c_str());
    return 1;
  }
  const Tally tally = survey(code, threads, blocks);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("bytes %zu instructions %zu blocks %zu loops %zu threads %d seconds %.3f\n",
              tally.bytes, tally.instructions, tally.blocks, tally.loops, threads, seconds);
  munmap(map, size);
  return 0;
}
