/* A jump through a pointer loaded from memory, which no analysis can follow,
 * and a loop that only it could reach: `loops` must say so, not drop it. */
        .text
        .globl _start
        .type _start, @function
_start:
        mov (%rdi), %rax
        jmp *%rax
spin:   dec %ecx
        jnz spin
        ret
        .size _start, .-_start
