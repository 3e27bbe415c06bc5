#pragma once
// Private to sim/loaders: where the stack pointer and the frame pointer stand
// along one path, relative to the stack pointer at the function's entry, and
// which of the frame's slots a call or a stack adjustment leaves alone.

#include <cstdint>
#include <optional>

#include "elf_image.hpp"
#include "x86_registers.hpp"

namespace sim {

class stack_facts {
 public:
  // The stack after `d`, which has run.
  void step(const Image &image, const decoded_instruction &d);

  // The offset from the entry's stack pointer of `op`, a memory operand, when
  // it is a slot of the frame: `[esp+d]`/`[rsp+d]` while the stack pointer is
  // known, `[ebp+d]` while the frame pointer holds a known offset.
  std::optional<int64_t> slot_of(const ZydisDecodedOperand &op) const;

  // Whether the call about to run leaves the `size` bytes at `offset` as
  // they are. A callee owns its arguments only: above the arguments pushed
  // for it (i386 code by GCC) and their alignment, the slots are the
  // caller's; so they are for a call with nothing pushed on a path where an
  // earlier call's arguments were pushed (that code passes none on the stack
  // then). Any other call may find its arguments anywhere above the stack
  // pointer and keeps no slot; nor does any call keep a slot at or above an
  // address of the frame that left in a register (`lea eax, [esp+0x20]`).
  bool call_keeps(int64_t offset, unsigned size) const;
  // Whether a write through a pointer other than the stack or frame pointer
  // leaves the slot at `offset` alone: one below every address of the frame
  // taken so far.
  bool store_keeps(int64_t offset) const { return offset < escaped_floor; }
  // Whether the slot at `offset` is still inside the frame: below the stack
  // pointer, or once the stack pointer is lost, it may be overwritten at any
  // time (a signal, the next call).
  bool live(int64_t offset) const { return stack_known && offset >= stack_offset; }

  // Whether the path built a frame (pushed or reserved below the entry's
  // stack pointer) and tore it down again: the stack pointer is back where it
  // was at the function's entry, as far as the pushes, pops, adjustments and
  // `leave` along the path tell. A jump from here is a tail call.
  bool torn_down() const { return stack_known && frame_built && stack_offset == 0; }

 private:
  void move(const Image &image, const decoded_instruction &d);
  void note_escape(const decoded_instruction &d);

  int64_t stack_offset = 0;
  int64_t frame_offset = 0;
  bool stack_known = true;
  bool frame_known = false;
  bool frame_built = false;
  // How the stack went down since the last call, store into the frame or
  // rise: the next call's pushed arguments and their alignment.
  struct argument_setup {
    int64_t lowered = 0;
    bool pushes = false;      // at least one push
    bool only_pushes = true;  // and nothing else but small adjustments
  } setup;
  // No call, store into the frame or rise yet: what was pushed saves registers.
  bool in_prologue = true;
  // A call on this path had its arguments pushed (i386 code by GCC).
  bool pushes_arguments = false;
  // The lowest slot whose address left in a register; INT64_MAX while none did.
  int64_t escaped_floor = INT64_MAX;
};

}  // namespace sim
