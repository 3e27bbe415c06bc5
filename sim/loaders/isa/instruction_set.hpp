// What the tools above the loaders (the chart builder's callers, function
// discovery, cross references, listings) ask of an instruction set, one
// question per method; each processor of isa/ answers them for its images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elf_image.hpp"
#include "operations.hpp"

namespace sim {

class FlowQuestions;

// One decoded instruction; its bytes are the image's at [address, end()).
struct Instruction {
  uint32_t address = 0;
  uint8_t length = 0;
  // In the processor's usual assembler syntax (empty in a flow). An address
  // that a branch, a call or a memory operand names is printed as
  // address_name gives it, a jump's target inside a function as its
  // block_label; an address without a name stays a number. Each address
  // hidden behind a name that does not spell it out trails the text as a
  // comment: `call puts@plt  ; 0x401030`.
  std::string text;
  // The addresses that text names, each with the name as printed, in order.
  std::vector<std::pair<uint32_t, std::string>> names;

  uint32_t end() const { return address + length; }
};

// A basic block [start, end): start is its first instruction, end the first
// address after its last. Successors are block numbers of the same flow.
struct FlowBlock {
  uint32_t start = 0;
  uint32_t end = 0;
  std::vector<int> successors;
};

// The basic blocks of one function, numbered by position.
//
// Blocks [0, own_block_count) are the function's own: block 0 starts at the
// function's entry, the others follow in ascending start address. Each ends at
// a jump, a return, an instruction that never falls through (a trap, a call
// to a function known never to return), before an instruction that a jump
// targets, or where decoding fails; a call does not end a block.
//
// Successors: a conditional jump has its fall-through block first, then its
// target; a jump through a recognised jump table has the table's distinct
// targets in table order; any other jump through a register or memory has
// none. An entry may repeat (a conditional jump to the next instruction).
// What each processor recognises as a jump table or as a call that never
// returns is said with its flow builder (x86_flow.hpp, aarch64_flow.hpp).
//
// Unless no_external_blocks was asked for, each distinct address outside the
// function that control passes to (a tail jump, a fall-through past the end)
// becomes one block after the own ones, in ascending address, without
// successors; its range is the one instruction decoded there (one byte when
// nothing decodes). With no_external_blocks those successors are dropped.
//
// The function's further entries (landing pads, the pieces of a cold part;
// see ImageFunction) are followed as the entry is: their blocks are own
// blocks too.
//
// Bytes that no path from an entry reaches (alignment padding) lie in no block.
// No two instructions overlap: where a path reaches the middle of an
// instruction that the descent decoded first, or would decode one that covers
// another's start, it ends (see jumps_into_instructions).
struct FunctionFlow {
  std::vector<FlowBlock> blocks;
  int own_block_count = 0;
  // Every instruction in an own block, ascending, with address and length
  // only: `text` is left empty (formatting is the costly part of decoding);
  // decode_at gives the text of one.
  std::vector<Instruction> instructions;
  // The indirect jumps in own blocks whose targets were not found, ascending:
  // neither a recognised jump table nor a tail jump through an import's GOT
  // slot (calls and returns are not jumps). Code that only they reach lies in
  // no block.
  std::vector<uint32_t> unresolved_jumps;
  // The instructions in own blocks that jump or fall through into the middle
  // of an instruction of the function, ascending. The instructions decoded
  // first keep their bytes, so such an edge goes nowhere: it is no successor,
  // and code that only it reaches lies in no block.
  std::vector<uint32_t> jumps_into_instructions;
  // The jumps through a register or memory, ascending, taken for tail calls:
  // no table, and the stack pointer back where it was at the entry (the frame
  // torn down, `pop rbx; jmp rax`). They are not among unresolved_jumps.
  std::vector<uint32_t> tail_calls;
  // Whether some path from the entry may go back to the caller from inside:
  // a return, a tail jump through an import's slot to a routine that returns,
  // a tail call, an unresolved jump, or bytes that do not decode. Control
  // that passes to an outside block returns when that block's code does. A
  // builder that does not tell says true.
  bool returns = true;
};

// What function discovery reads off one instruction of a flow: the target of
// a direct call (none for a call of the next instruction), and whether it is
// an unconditional direct jump (which never falls through to its end).
struct Transfer {
  std::optional<uint32_t> call;
  bool jump = false;
};

// How an instruction leaves its block, as a chart's builder sees it: it
// does not (plain), a call, a conditional branch, a direct jump, a jump
// through a register or memory, or a stop (return, trap); none where nothing
// decodes.
enum class ExitKind : uint8_t { none, plain, call, branch, jump, indirect, stop };

// One reference that an instruction makes, for the cross references.
struct CodeReference {
  enum class Kind : uint8_t { call, jump, read };
  uint32_t to = 0;
  uint32_t from = 0;
  Kind kind = Kind::read;
};

class InstructionSet {
 public:
  virtual ~InstructionSet() = default;

  // The instruction at ea with its text; nothing when ea is not in an
  // executable segment or the bytes there do not decode.
  virtual std::optional<Instruction> decode(const Image &image, uint32_t ea) const = 0;
  // A linear listing of [start, end); see disassemble_range.
  virtual std::vector<Instruction> disassemble(const Image &image, uint32_t start,
                                               uint32_t end) const = 0;
  // The flow of `function` by recursive descent from its entry, always
  // decoded afresh (analyze_function may take a kept one).
  FunctionFlow flow(const Image &image, const ImageFunction &function,
                    bool no_external_blocks) const {
    return flow(image, function, no_external_blocks, nullptr);
  }
  // The same, noting in `asked` (when given) every question it put to the
  // image whose answer discovery may change (see flow_questions.hpp).
  virtual FunctionFlow flow(const Image &image, const ImageFunction &function,
                            bool no_external_blocks, FlowQuestions *asked) const = 0;

  // The GOT slot that the PLT stub at `stub` jumps through, if it is one.
  virtual std::optional<uint32_t> plt_stub_slot(const Image &image, uint32_t stub) const = 0;
  // See Transfer; `insn` is an instruction of a flow of this image.
  virtual Transfer transfer(const Image &image, const Instruction &insn) const = 0;
  // The length of the alignment filler instruction at ea (the no-operation
  // and trap forms laid between functions), or 0.
  virtual size_t padding_length(const Image &image, uint32_t ea) const = 0;
  // The alignment that compilers and assemblers give routines.
  virtual uint32_t function_alignment() const = 0;
  // How many bytes before `start` belong to its function when a call-frame
  // record opens after a hot-patch prologue there; 0 when none is there.
  virtual uint32_t patch_prologue_before(const Image &image, uint32_t start) const = 0;
  // The first argument that the entry's code passes to __libc_start_main,
  // when the pattern is plain (see find_main).
  virtual std::optional<uint32_t> main_argument(const Image &image) const = 0;
  // What discovery asks to find routines that no symbol, record or call
  // names (see discover_functions). A processor that does not answer gives
  // no weak starts: its flows never look compiled.
  //
  // The code address that the instruction takes as a value (an immediate or
  // a PC-relative address loaded into a register or pushed), when it is
  // inside an executable segment; jumps and calls are flow, not values.
  virtual std::optional<uint32_t> taken_code_address(const Image &, const Instruction &) const {
    return std::nullopt;
  }
  // The code addresses that the flow takes relative to a register it set to
  // a known base (i386 position-independent code: `label@GOTOFF` from the
  // GOT register), which no single instruction shows; in flow order.
  virtual std::vector<uint32_t> based_code_addresses(const Image &, const FunctionFlow &) const {
    return {};
  }
  // The bytes at ea open a routine the way compilers and assemblers do.
  virtual bool opens_like_a_routine(const Image &, uint32_t) const { return false; }
  // The name that the bytes at start give a routine no symbol names, as the
  // toolchain calls it (i386's get-PC thunks: `__x86.get_pc_thunk.bx`).
  virtual std::optional<std::string> routine_name(const Image &, uint32_t) const {
    return std::nullopt;
  }
  // How the instruction at ea leaves its block; length, when given, gets its
  // length (0 when nothing decodes).
  virtual ExitKind exit_kind(const Image &, uint32_t, uint8_t *length) const {
    if (length)
      *length = 0;
    return ExitKind::none;
  }
  // The flow reads as compiled code, not as data or a piece of another
  // routine's body.
  virtual bool flow_looks_compiled(const Image &, const FunctionFlow &) const { return false; }

  // What the loop analyses ask of the image's instructions (operations.hpp),
  // answering for as long as image lives; null where the processor does not
  // answer them (its loops then carry no traits).
  virtual std::unique_ptr<analysis::InstructionFacts> loop_operations(const Image &) const {
    return nullptr;
  }

  // Appends the references of the instructions of `flow` (its direct calls
  // and jumps, the addresses its memory operands name) to `out`, and the
  // indirect jumps among them, ascending, to `indirect_jumps`.
  virtual void references(const Image &image, const FunctionFlow &flow,
                          std::vector<CodeReference> &out,
                          std::vector<uint32_t> &indirect_jumps) const = 0;
};

// The instruction set of the image's machine.
const InstructionSet &instruction_set_of(const Image &image);

// The instruction at ea; nothing when ea is not in an executable segment or
// the bytes there do not decode.
std::optional<Instruction> decode_at(const Image &image, uint32_t ea);

// The label of a block start that has no name of its own: `loc_00401150`.
std::string block_label(uint32_t ea);

// How a listing names ea: the function that starts there (`main`,
// `sub_00401200` when discovery found it unnamed) or the one around it with
// the offset (`main+0x1c`), the PLT stub's callee (`puts@plt`; in a PE image
// the import thunk's name), the GOT slot's symbol (`puts@got`; in a PE image
// the import slot `__imp_NAME`), the data symbol that holds it (`counter`,
// `table+0x8`), else the address in hex (`0x404028`).
std::string address_name(const Image &image, uint32_t ea);

// A linear listing of [start, end). Bytes that do not decode appear as
// "(bad)" entries (one byte on x86, one word on AArch64); the listing stops
// where the executable bytes end.
std::vector<Instruction> disassemble_range(const Image &image, uint32_t start, uint32_t end);

// The flow of `function` by recursive descent from its entry; see FunctionFlow.
// Where the image keeps flows (Image::kept_flows), the one kept for the
// function when it holds, else decoded: while discovery fills the store each
// flow decoded with external blocks goes there.
FunctionFlow analyze_function(const Image &image, const ImageFunction &function,
                              bool no_external_blocks);

// True for the name of a routine that never returns to its caller (abort,
// exit, __stack_chk_fail, __cxa_throw, std::terminate(), ...). A "@plt" or
// "@VERSION" suffix and a demangled parameter list are ignored.
bool is_noreturn_name(const std::string &name);

}  // namespace sim
