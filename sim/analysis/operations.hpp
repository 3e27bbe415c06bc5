// What the loop analyses ask of an instruction set: each instruction as one
// operation on at most two operands, in terms of no processor. An instruction
// set answers through InstructionFacts; the analyses never decode bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::analysis {

// A register number that the instruction set gives each full-width register:
// a write to any part of one (eax, al) is a write to the whole (rax). Numbers
// are below 64; -1 is none.
using RegisterId = int8_t;
constexpr RegisterId no_register = -1;

struct Operand {
  enum class Kind : uint8_t { none, reg, imm, mem };
  Kind kind = Kind::none;
  uint8_t size = 0;  // bytes read or written
  RegisterId reg = no_register;
  // mem: base + index * scale + disp; `absolute` when disp alone is the
  // address (no base, or a base that is the instruction pointer, resolved).
  RegisterId base = no_register;
  RegisterId index = no_register;
  uint8_t scale = 0;
  bool absolute = false;
  int64_t value = 0;  // imm: the immediate, sign-extended; mem: the displacement

  bool is_reg() const { return kind == Kind::reg; }
  bool is_imm() const { return kind == Kind::imm; }
  bool is_mem() const { return kind == Kind::mem; }
};

inline bool same_operand(const Operand &a, const Operand &b) {
  return a.kind == b.kind && a.size == b.size && a.reg == b.reg && a.base == b.base &&
         a.index == b.index && a.scale == b.scale && a.value == b.value;
}

// Conditions of a conditional jump, on the flags the last flag-setting
// operation left: after a compare of a with b, `below` is a < b unsigned and
// `less` a < b signed; after any other operation, `equal` is a zero result.
enum class Condition : uint8_t {
  none,
  equal,
  not_equal,
  below,
  below_equal,
  above,
  above_equal,
  less,
  less_equal,
  greater,
  greater_equal,
  negative,
  not_negative,
  other,
};

struct Operation {
  enum class Kind : uint8_t {
    other,         // anything below does not describe
    move,          // dst = src (a load, a store, a copy; widened or not)
    address,       // dst = the address that src, a memory operand, names
    add,           // dst += src (an increment is add 1)
    sub,           // dst -= src (a decrement is sub 1)
    exclusive_or,  // dst ^= src
    update,        // dst = f(dst, src, immediate): and, or, shifts, multiplies
    compare,       // flags from dst - src
    test,          // flags from dst & src
    branch,        // a conditional jump: `condition`
    jump,          // an unconditional jump
    call,
    ret,
    exchange,      // dst and src swap
  };
  uint32_t address = 0;
  Kind kind = Kind::other;
  Condition condition = Condition::none;
  bool sets_flags = false;
  bool has_immediate = false;
  Operand dst, src;
  bool reads_dst = false;  // dst's old value is an input (add, xor, update)
  int64_t immediate = 0;  // the instruction's immediate wherever it stands
  // Bit r: register r written, implicitly or not. A call's clobbers are not
  // among them: code keeps a value in a register across a call only where
  // the callee keeps it, and a loop's induction lives across every call in it.
  uint64_t written = 0;
  // call: where the callee is named, the target or the slot of one (an
  // import, a PLT stub): address_name(callee) names it. A call through a
  // register or an unknown slot is `indirect`.
  bool indirect = false;
  uint32_t callee = 0;
  // The mnemonic, for words about an operation that no rule above covers.
  const char *mnemonic = "";
};

class InstructionFacts {
 public:
  virtual ~InstructionFacts() = default;
  // The operations of the instructions in [start, end), in address order,
  // appended to out; decoding stops at the first bytes that do not decode.
  virtual void operations(uint32_t start, uint32_t end, std::vector<Operation> &out) const = 0;
  // A register's name at a width in bytes: `ecx` for (rcx's number, 4).
  virtual std::string register_name(RegisterId reg, unsigned size) const = 0;
  // True when the registers hold the stack or frame pointer.
  virtual bool is_stack_register(RegisterId reg) const = 0;
  // How a listing names an address: `table`, `table+0x8`, `0x404040`.
  virtual std::string address_name(uint32_t ea) const = 0;
  // The image's bytes at [ea, ea + n) when it has all of them in a segment
  // that is not executable; false else.
  virtual bool read_data(uint32_t ea, void *out, size_t n) const = 0;
};

}  // namespace sim::analysis
