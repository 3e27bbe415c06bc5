# Hand-laid blocks with known offsets; linked with -nostdlib, never run.
        .intel_syntax noprefix
        .text

        .globl  shape
        .type   shape, @function
shape:
        cmp     edi, 1          # +0   block 0: fall-through first, then .Lone
        je      .Lone           # +3
        add     eax, 2          # +5   block 1
        jmp     .Ldone          # +8
.Lone:  add     eax, 3          # +10  block 2: falls into block 3
.Ldone: cmp     eax, 10         # +13  block 3: back to the entry
        jb      shape           # +16
        jne     after           # +18  block 4: leaves the function
        ret                     # +20  block 5
        int3                    # +21  never reached
        .size   shape, .-shape

        .globl  after
        .type   after, @function
after:  ret
        .size   after, .-after

        .globl  same_target
        .type   same_target, @function
same_target:
        test    edi, edi        # +0   block 0: both successors are block 1
        je      1f              # +2
1:      ret                     # +4
        .size   same_target, .-same_target

        .globl  abort
        .type   abort, @function
abort:  hlt
        .size   abort, .-abort

        .globl  dies
        .type   dies, @function
dies:   call    abort           # +0   block 0 ends here, without successors
        add     eax, 1          # +5   never reached
        ret
        .size   dies, .-dies

        # libstdc++'s throwers never return: std::__throw_length_error(char const*).
        .globl  _ZSt20__throw_length_errorPKc
        .type   _ZSt20__throw_length_errorPKc, @function
_ZSt20__throw_length_errorPKc:
        hlt
        .size   _ZSt20__throw_length_errorPKc, .-_ZSt20__throw_length_errorPKc

        .globl  throws
        .type   throws, @function
throws:
        test    edi, edi        # +0   block 0
        je      1f              # +2
        lea     rdi, [rip+throws]       # +4   block 1 ends at the call
        call    _ZSt20__throw_length_errorPKc   # +11
1:      ret                     # +16  block 2
        .size   throws, .-throws

        # A table of offsets whose index is bounded by a mask alone.
        .globl  masked
        .type   masked, @function
masked:
        and     edi, 3                          # +0   block 0: four targets
        lea     rdx, [rip+.Lmasked_table]       # +3
        movsxd  rax, dword ptr [rdx+rdi*4]      # +10
        add     rax, rdx                        # +14
        jmp     rax                             # +17
.Lmasked0:
        mov     eax, 10                         # +19  block 1
        ret
.Lmasked1:
        mov     eax, 11                         # +25  block 2
        ret
.Lmasked2:
        mov     eax, 12                         # +31  block 3
        ret
.Lmasked3:
        mov     eax, 13                         # +37  block 4
        ret                                     # +42
        .size   masked, .-masked

        # The bound is checked on a path that the descent reaches after the
        # jump: first reached from .Lconstant, the jump is resolved from .Lcheck.
        .globl  checked_before
        .type   checked_before, @function
checked_before:
        test    esi, esi                        # +0   block 0
        jne     .Lcheck                         # +2
        mov     edi, 1                          # +4   block 1
        jmp     .Ldispatch                      # +9
.Lcheck:
        cmp     edi, 2                          # +11  block 2
        ja      .Lchecked_default               # +14
.Ldispatch:
        mov     eax, edi                        # +16  block 3: three targets
        jmp     [rax*8+.Lchecked_table]         # +18
.Lchecked0:
        mov     eax, 20                         # +25  block 4
        ret
.Lchecked1:
        mov     eax, 21                         # +31  block 5
        ret
.Lchecked2:
        mov     eax, 22                         # +37  block 6
        ret
.Lchecked_default:
        xor     eax, eax                        # +43  block 7
        ret                                     # +45
        .size   checked_before, .-checked_before

        # A zero-extended byte indexes a table of addresses shorter than 256
        # entries: it ends at the first entry that is not code.
        .globl  byte_index
        .type   byte_index, @function
byte_index:
        movzx   eax, sil                        # +0   block 0: three targets
        mov     rax, [rax*8+.Lbyte_table]       # +4
        jmp     rax                             # +12
.Lbyte0:
        mov     eax, 30                         # +14  block 1
        ret
.Lbyte1:
        mov     eax, 31                         # +20  block 2
        ret
.Lbyte2:
        mov     eax, 32                         # +26  block 3
        ret                                     # +31
        .size   byte_index, .-byte_index

        # A mask allows eight entries; the compiler's table has two, and the
        # table of the second jump follows it: the first ends there.
        .globl  mask_short
        .type   mask_short, @function
mask_short:
        and     edi, 7                          # +0   block 0: two targets
        lea     rdx, [rip+.Lshort_table]        # +3
        movsxd  rax, dword ptr [rdx+rdi*4]      # +10
        add     rax, rdx                        # +14
        jmp     rax                             # +17
.Lshort0:
        ret                                     # +19  block 1
.Lshort1:
        and     esi, 1                          # +20  block 2: two targets
        lea     rdx, [rip+.Lshort_next]         # +23
        movsxd  rax, dword ptr [rdx+rsi*4]      # +30
        add     rax, rdx                        # +34
        jmp     rax                             # +37
.Lnext0:
        ret                                     # +39  block 3
.Lnext1:
        mov     eax, 1                          # +40  block 4
        ret                                     # +45
        .size   mask_short, .-mask_short

        # A compare allows five entries; the table has two, and what follows it
        # would land inside an instruction: the table ends before it.
        .globl  loose_bound
        .type   loose_bound, @function
loose_bound:
        cmp     edi, 4                          # +0   block 0
        ja      .Lloose_default                 # +3
        lea     rdx, [rip+.Lloose_table]        # +5   block 1: two targets
        movsxd  rax, dword ptr [rdx+rdi*4]      # +12
        add     rax, rdx                        # +16
        jmp     rax                             # +19
.Lloose0:
        mov     eax, 50                         # +21  block 2
        ret
.Lloose1:
        mov     eax, 51                         # +27  block 3
        ret
.Lloose_default:
        xor     eax, eax                        # +33  block 4
        ret                                     # +35
        .size   loose_bound, .-loose_bound

        .section .rodata
        .p2align 3
.Lshort_table:
        .long   .Lshort0-.Lshort_table, .Lshort1-.Lshort_table
.Lshort_next:
        .long   .Lnext0-.Lshort_next, .Lnext1-.Lshort_next
.Lloose_table:
        .long   .Lloose0-.Lloose_table, .Lloose1-.Lloose_table
        .long   .Lloose0+1-.Lloose_table, .Lloose1-.Lloose_table, .Lloose0-.Lloose_table
        .p2align 3
.Lmasked_table:
        .long   .Lmasked0-.Lmasked_table, .Lmasked1-.Lmasked_table
        .long   .Lmasked2-.Lmasked_table, .Lmasked3-.Lmasked_table
.Lchecked_table:
        .quad   .Lchecked0, .Lchecked1, .Lchecked2
.Lbyte_table:
        .quad   .Lbyte0, .Lbyte1, .Lbyte2, .Lbyte1, 0

        .text
        .globl  pointer_tail
        .type   pointer_tail, @function
pointer_tail:
        jmp     rdi             # +0   a jump no table explains, no frame torn down
        .size   pointer_tail, .-pointer_tail

        .globl  framed_jump
        .type   framed_jump, @function
framed_jump:
        push    rbx             # +0
        jmp     rdi             # +1   inside a frame: unresolved
        .size   framed_jump, .-framed_jump

        .globl  frame_tail
        .type   frame_tail, @function
frame_tail:
        push    rbx             # +0
        mov     rbx, rdi        # +1
        call    after           # +4
        mov     rax, rbx        # +9
        pop     rbx             # +12
        jmp     rax             # +13  the frame torn down: a tail call
        .size   frame_tail, .-frame_tail

        .globl  byte_compare
        .type   byte_compare, @function
byte_compare:
        movzx   eax, byte ptr [rdi]             # +0
        cmp     al, 2                           # +3   the byte's low 8 bits: all of it
        ja      .Lbyte_compare_default          # +5
        lea     rdx, [rip + .Lbyte_compare_table] # +7
        movsxd  rax, dword ptr [rdx + rax*4]    # +14
        add     rax, rdx                        # +18
        jmp     rax                             # +21
.Lbyte_compare0: mov eax, 1                     # +23
        ret                                     # +28
.Lbyte_compare1: mov eax, 2                     # +29
        ret                                     # +34
.Lbyte_compare2: mov eax, 3                     # +35
        ret                                     # +40
.Lbyte_compare_default: xor eax, eax            # +41
        ret                                     # +43
        .size   byte_compare, .-byte_compare

        .globl  covered
        .type   covered, @function
covered:
        mov     eax, edi                        # +0   no bound: every value has a case
        lea     rcx, [rip + .Lcovered_table]    # +2
        movsxd  rax, dword ptr [rcx + rax*4]    # +9
        add     rax, rcx                        # +13
        jmp     rax                             # +16
.Lcovered0: mov eax, 1                          # +18
        ret                                     # +23
.Lcovered1: mov eax, 2                          # +24
        ret                                     # +29
        .size   covered, .-covered

        .globl  computed_goto
        .type   computed_goto, @function
computed_goto:
        lea     rax, [rip + goto_labels]        # +0
        mov     ecx, edi                        # +7
        jmp     qword ptr [rax + rcx*8]         # +9   no bound: the array's symbol ends it
.Lgoto0: mov    eax, 1                          # +13
        ret                                     # +18
.Lgoto1: mov    eax, 2                          # +19
        ret                                     # +24
.Lgoto2: mov    eax, 3                          # +25  reached by no entry of goto_labels
        ret                                     # +30
        .size   computed_goto, .-computed_goto

        .globl  case_bytes
        .type   case_bytes, @function
case_bytes:
        cmp     edi, 5                          # +0
        ja      .Lcase_default                  # +3
        movzx   eax, byte ptr [rdi + .Lcase_numbers]    # +5   the case of each value
        jmp     qword ptr [rax*8 + .Lcase_table]        # +12  three cases, however wide the byte
.Lcase0: mov    eax, 1                          # +19
        ret                                     # +24
.Lcase1: mov    eax, 2                          # +25
        ret                                     # +30
.Lcase_default: xor eax, eax                    # +31
        ret                                     # +33
.Lcase_unused: mov eax, 9                       # +34  only past the table's three entries
        ret                                     # +39
        .size   case_bytes, .-case_bytes

        .globl  two_bounds
        .type   two_bounds, @function
two_bounds:
        cmp     edi, 1                          # +0   the first path bounds the index by 2
        ja      .Ltwo_wide                      # +3
.Ltwo_wide:
        cmp     edi, 3                          # +5   the other path by 4: the table's
        ja      .Ltwo_default                   # +8
        lea     rdx, [rip + .Ltwo_table]        # +10
        movsxd  rax, dword ptr [rdx + rdi*4]    # +17
        add     rax, rdx                        # +21
        jmp     rax                             # +24
.Ltwo0: mov     eax, 1                          # +26
        ret
.Ltwo1: mov     eax, 2                          # +32
        ret
.Ltwo2: mov     eax, 3                          # +38
        ret
.Ltwo3: mov     eax, 4                          # +44
        ret
.Ltwo_default: xor eax, eax                     # +50
        ret
        .size   two_bounds, .-two_bounds

        .globl  label_base
        .type   label_base, @function
label_base:
        cmp     edi, 1                          # +0
        ja      .Llabel_default                 # +3
        lea     rsi, [rip + .Llabel_table]      # +5
        movsxd  rax, dword ptr [rsi + rdi*4]    # +12
        lea     rsi, [rip + .Llabel_base]       # +16  offsets from a label, not the table
        add     rax, rsi                        # +23
        jmp     rax                             # +26
.Llabel_base:
.Llabel0: mov   eax, 1                          # +28
        ret
.Llabel1: mov   eax, 2                          # +34
        ret
.Llabel_default: xor eax, eax                   # +40
        ret
        .size   label_base, .-label_base

        .globl  lea_sum
        .type   lea_sum, @function
lea_sum:
        cmp     edi, 1                          # +0
        ja      .Llea_default                   # +3
        lea     r10, [rip + .Llea_table]        # +5
        movsxd  r9, dword ptr [r10 + rdi*4]     # +12
        lea     r10, [r10 + r9]                 # +16  the sum by lea
        jmp     r10                             # +20
.Llea0: mov     eax, 1                          # +23
        ret
.Llea1: mov     eax, 2                          # +29
        ret
.Llea_default: xor eax, eax                     # +35
        ret
        .size   lea_sum, .-lea_sum

        .balign 16, 0xcc
        .globl  strides
        .type   strides, @function
strides:
        and     ecx, 3                          # +0   four strides of 16 bytes
        lea     r9, [rip + .Lstride0]           # +3
        shl     ecx, 4                          # +10
        add     rcx, r9                         # +13
        jmp     rcx                             # +16
        .balign 16, 0xcc
.Lstride0: mov  eax, 1
        ret
        .balign 16, 0xcc
        mov     eax, 2
        ret
        .balign 16, 0xcc
        mov     eax, 3
        ret
        .balign 16, 0xcc
        mov     eax, 4
        ret
        .size   strides, .-strides

        .section .rodata
        .p2align 2
.Llabel_table:
        .long   .Llabel0-.Llabel_base, .Llabel1-.Llabel_base
.Llea_table:
        .long   .Llea0-.Llea_table, .Llea1-.Llea_table
        .p2align 2
.Ltwo_table:
        .long   .Ltwo0-.Ltwo_table, .Ltwo1-.Ltwo_table, .Ltwo2-.Ltwo_table, .Ltwo3-.Ltwo_table
        .p2align 3
.Lcase_table:
        .quad   .Lcase0, .Lcase1, .Lcase_default, .Lcase_unused
.Lcase_numbers:
        .byte   0, 1, 0, 2, 1, 0
        .p2align 2
.Lcovered_table:
        .long   .Lcovered0-.Lcovered_table, .Lcovered1-.Lcovered_table, .Lcovered0-.Lcovered_table
        .long   0x7fff0000      # lands outside the function: past the table
.Lbyte_compare_table:
        .long   .Lbyte_compare0-.Lbyte_compare_table, .Lbyte_compare1-.Lbyte_compare_table
        .long   .Lbyte_compare2-.Lbyte_compare_table
        .p2align 3
        .type   goto_labels, @object
goto_labels:
        .quad   .Lgoto0, .Lgoto1
        .size   goto_labels, .-goto_labels
        .type   more_labels, @object
more_labels:
        .quad   .Lgoto2
        .size   more_labels, .-more_labels

        .text
        .globl  into_xor
        .type   into_xor, @function
into_xor:
        .byte   0x31, 0xc0              # +0   xor eax, eax
        .byte   0x40, 0x83, 0xf8, 0x10  # +2   cmp eax, 0x10 (a REX prefix first)
        .byte   0x75, 0xfa              # +6   jne +2: a self-loop
        .byte   0xeb, 0xf7              # +8   jmp +1: into the middle of the xor
        .size   into_xor, .-into_xor

        .text
        .globl  into_target
        .type   into_target, @function
into_target:
        .byte   0xeb, 0x03              # +0   jmp +5
        .byte   0xb8, 0x90, 0x90        # +2   (mov eax, imm32 would cover +5)
        .byte   0x31, 0xc0              # +5   xor eax, eax
        .byte   0x74, 0xf9              # +7   je +2: decoded from there it covers +5
        .byte   0xc3                    # +9   ret
        .size   into_target, .-into_target

        # Strides of 24 bytes, the index scaled as `shl ecx, 3; lea r8d,
        # [rcx+rcx*2]` (glibc's memmove jumps into 96-byte strides so).
        .text
        .globl  scaled_strides
        .type   scaled_strides, @function
scaled_strides:
        and     ecx, 3                          # +0
        shl     ecx, 3                          # +3
        lea     r8d, [rcx + rcx*2]              # +6
        lea     rdx, [rip + .Lscaled0]          # +10
        add     rdx, r8                         # +17
        jmp     rdx                             # +20
        .skip   2, 0xcc
.Lscaled0: mov  eax, 1                          # +24  each stride: mov, ret, traps
        ret
        .skip   18, 0xcc
        mov     eax, 2                          # +48
        ret
        .skip   18, 0xcc
        mov     eax, 3                          # +72
        ret
        .skip   18, 0xcc
        mov     eax, 4                          # +96
        ret
        .skip   18, 0xcc
        .size   scaled_strides, .-scaled_strides

        # Eight strides by the mask, two in the function: the others would
        # be the next function's code.
        .globl  strides_past_end
        .type   strides_past_end, @function
strides_past_end:
        and     ecx, 7                          # +0
        shl     ecx, 4                          # +3
        lea     r9, [rip + .Lpast0]             # +6
        add     rcx, r9                         # +13
        jmp     rcx                             # +16
        .balign 16, 0xcc
.Lpast0: mov    eax, 1                          # +30
        ret
        .balign 16, 0xcc
        mov     eax, 2                          # +46
        ret                                     # +51
        .size   strides_past_end, .-strides_past_end

        # The jump goes where a register was set to: a computed goto's default
        # label, set before the bound is checked. Two paths bring two labels
        # to one jump; a label outside the function is no target.
        .globl  known_default
        .type   known_default, @function
known_default:
        lea     rax, [rip + .Lknown_default]    # +0   block 0
        cmp     edi, 5                          # +7
        ja      .Lknown_out                     # +10
        ret                                     # +12  block 1
.Lknown_out:
        mov     ecx, 1                          # +13  block 2
        jmp     rax                             # +18
.Lknown_default:
        mov     eax, 7                          # +20  block 3
        ret                                     # +25
        .size   known_default, .-known_default

        .globl  two_defaults
        .type   two_defaults, @function
two_defaults:
        test    edi, edi                        # +0   block 0
        je      .Ltwo_second                    # +2
        lea     rax, [rip + .Ltwo_label1]       # +4   block 1
        jmp     .Ltwo_jump                      # +11
.Ltwo_second:
        lea     rax, [rip + .Ltwo_label2]       # +13  block 2: falls into the jump
.Ltwo_jump:
        jmp     rax                             # +20  block 3: both labels
.Ltwo_label1:
        mov     eax, 1                          # +22  block 4
        ret
.Ltwo_label2:
        mov     eax, 2                          # +28  block 5
        ret                                     # +33
        .size   two_defaults, .-two_defaults

        # The path with the label decoded first, the table's path after it:
        # the jump has both.
        .globl  default_then_table
        .type   default_then_table, @function
default_then_table:
        lea     rax, [rip + .Ldt_default]       # +0   block 0
        cmp     edi, 1                          # +7
        jbe     .Ldt_table                      # +10
.Ldt_jump:
        jmp     rax                             # +12  block 1: the label, then the table's
.Ldt_table:
        lea     rcx, [rip + .Ldt_cases]         # +14  block 2
        movsxd  rax, dword ptr [rcx + rdi*4]    # +21
        add     rax, rcx                        # +25
        jmp     .Ldt_jump                       # +28
.Ldt_default:
        xor     eax, eax                        # +30  block 3
        ret
.Ldt_case0:
        mov     eax, 1                          # +33  block 4
        ret
.Ldt_case1:
        mov     eax, 2                          # +39  block 5
        ret                                     # +44
        .size   default_then_table, .-default_then_table
        .section .rodata
        .p2align 2
.Ldt_cases:
        .long   .Ldt_case0-.Ldt_cases, .Ldt_case1-.Ldt_cases
        .text

        # A known value jumped to once the frame is torn down: a tail call,
        # though the callee lies inside the extent (as an extent assumed
        # without call-frame records may hold the next function).
        .globl  known_tail
        .type   known_tail, @function
known_tail:
        push    rbp                             # +0   block 0, alone
        mov     rbp, rsp                        # +1
        lea     rax, [rip + .Lknown_callee]     # +4
        leave                                   # +11
        jmp     rax                             # +12  a tail call
.Lknown_callee:
        ret                                     # +14  never reached
        .size   known_tail, .-known_tail

        .globl  known_elsewhere
        .type   known_elsewhere, @function
known_elsewhere:
        lea     rax, [rip + after]              # +0
        jmp     rax                             # +7   unresolved: no switch
        .size   known_elsewhere, .-known_elsewhere

        # A character classed by a table of bytes, its bound biased and
        # compared in 8 bits (`lea eax, [rdi-0x20]; cmp al, 2`), the byte then
        # sign-extended: glibc's printf reads its format characters so.
        .globl  byte_class
        .type   byte_class, @function
byte_class:
        lea     eax, [rdi - 0x20]               # +0   block 0
        cmp     al, 2                           # +3
        ja      .Lclass_none                    # +5
        movsx   eax, dil                        # +7   block 1: two targets
        lea     rdx, [rip + .Lclasses]          # +11
        movzx   eax, byte ptr [rax + rdx - 0x20]        # +18
        lea     rcx, [rip + .Lclass_table]      # +23
        movsxd  rax, dword ptr [rcx + rax*4]    # +30
        add     rax, rcx                        # +34
        jmp     rax                             # +37
.Lclass0:
        mov     eax, 1                          # +39  block 2
        ret
.Lclass1:
        mov     eax, 2                          # +45  block 3
        ret
.Lclass_none:
        xor     eax, eax                        # +51  block 4
        ret                                     # +53
        .size   byte_class, .-byte_class

        .section .rodata
.Lclasses:
        .byte   1, 0, 1
        .byte   0x7f, 0x7f, 0x7f        # past the range compared: no class
        .p2align 2
.Lclass_table:
        .long   .Lclass0-.Lclass_table, .Lclass1-.Lclass_table
        .long   0x10000                 # no entry of the table: past its classes

        .text
        .globl  bound_before
        .type   bound_before, @function
bound_before:
        test    esi, esi                        # +0
        jne     .Lbefore_wide                   # +2
        cmp     edi, 1                          # +4   the first path bounds the index by 2
        jbe     .Lbefore_table                  # +7
        xor     eax, eax                        # +9
        ret                                     # +11
.Lbefore_wide:
        cmp     edi, 3                          # +12  the later path by 4, before the code
        ja      .Lbefore_default                # +15  that reads the table compares nothing
.Lbefore_table:
        lea     rdx, [rip + .Lbefore_table_offsets]     # +17
        movsxd  rax, dword ptr [rdx + rdi*4]    # +24
        add     rax, rdx                        # +28
        jmp     rax                             # +31
.Lbefore0: mov  eax, 1                          # +33
        ret
.Lbefore1: mov  eax, 2                          # +39
        ret
.Lbefore2: mov  eax, 3                          # +45
        ret
.Lbefore3: mov  eax, 4                          # +51
        ret
.Lbefore_default: xor eax, eax                  # +57
        ret
        .size   bound_before, .-bound_before

        .section .rodata
        .p2align 2
.Lbefore_table_offsets:
        .long   .Lbefore0-.Lbefore_table_offsets, .Lbefore1-.Lbefore_table_offsets
        .long   .Lbefore2-.Lbefore_table_offsets, .Lbefore3-.Lbefore_table_offsets
