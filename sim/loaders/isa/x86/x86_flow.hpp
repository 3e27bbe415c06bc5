#pragma once
// The x86 (i386 and x86-64) flow builder behind the instruction-set
// interface: it recognises x86's jump tables and calls that never return
// (the listings are x86_listing's).

#include <cstdint>
#include <optional>
#include <vector>

#include "instruction_set.hpp"

namespace sim {

namespace x86 {

// The x86 flow of `function`; see FunctionFlow.
//
// Jump tables are recognised from what is known along the path by which the
// descent first reaches the jump (or, when that leaves it unresolved, along a
// later path that falls through into it): an index bounded by a compare and an
// unsigned conditional jump (on a register or on the memory it is then loaded
// from, in the same block or an earlier one) or by an `and` mask, read from a
// table of addresses (`jmp [table + index*size]`, `mov reg, [table +
// index*size]; jmp reg`) or of offsets added to the table's address (x86-64,
// `lea`) or to the GOT base (i386 PIC). A compare of an index's low 8 or 16
// bits bounds it whole when its value fits in them (a zero-extended byte); a
// byte read by a bounded index from a table of case numbers (MSVC) is below
// the largest of them. A table read by a bound that held on the first path is
// read again by a looser bound found on a later one. A table whose index
// nothing bounds on any path (clang's switch over every value of an
// enumeration) is read by its extent, while its entries land in the function,
// after every bounded path was tried. No table runs into the next data symbol
// (a computed goto's array ends there). A bounded index scaled (`shl`, `lea`,
// `imul`) and added to a code address jumps into strides of code, each stride
// a target. A jump through a register of known value goes there, and to what
// any later path into it brings (another value, a table). An
// index that is only a zero-extended byte allows 256 entries of addresses;
// such a table ends at the first entry that is not an address of code. A bound may still be looser than the
// compiler's table (it knew the index smaller): a table also ends where
// another table of the function starts, and before an entry whose target lies
// inside an instruction decoded from elsewhere.
//
// A jump through a register or memory that reads no table, once the stack
// pointer is back where it was at the entry, is a tail call (FunctionFlow::
// tail_calls); rsi and rdi survive calls in the Windows convention.
//
// A call ends its block when its callee is named as never returning (see
// is_noreturn_name) or was found so (Image::noreturn_functions): a PLT stub, a
// function of the image, or a GOT slot read
// by `call [slot]` — on i386, `[reg+disp]` is such a slot only where reg is
// known, along the path that first reaches the call, to hold the GOT base
// computed in this function (`call __x86.get_pc_thunk.bx; add ebx, OFFSET`,
// `call 1f; 1: pop ebx; add ebx, OFFSET`, or a copy of either); any other call
// through memory returns.
//
// See InstructionSet::flow.
FunctionFlow analyze_function(const Image &image, const ImageFunction &function,
                              bool no_external_blocks, FlowQuestions *asked);

}  // namespace x86

}  // namespace sim
