/* A self-loop whose function ends with a jump into the middle of its first
 * instruction: the chart keeps the instructions decoded first, and the jump
 * goes nowhere. */
        .globl _start
        .text
        .type _start, @function
_start:
        .byte   0x31, 0xc0              /* +0 xor eax, eax */
        .byte   0x40, 0x83, 0xf8, 0x10  /* +2 cmp eax, 0x10 */
        .byte   0x75, 0xfa              /* +6 jne +2 */
        .byte   0xeb, 0xf7              /* +8 jmp +1 */
        .size   _start, .-_start
