# Hand-laid i386 PIC shapes with known offsets; linked as a shared object with
# -nostdlib, never run. The routines named never to return are left undefined,
# so that each has a GOT slot.
        .intel_syntax noprefix
        .text

        .globl  __x86.get_pc_thunk.bx
        .hidden __x86.get_pc_thunk.bx
        .type   __x86.get_pc_thunk.bx, @function
__x86.get_pc_thunk.bx:
        mov     ebx, [esp]
        ret
        .size   __x86.get_pc_thunk.bx, .-__x86.get_pc_thunk.bx

        .globl  __x86.get_pc_thunk.di
        .hidden __x86.get_pc_thunk.di
        .type   __x86.get_pc_thunk.di, @function
__x86.get_pc_thunk.di:
        mov     edi, [esp]
        ret
        .size   __x86.get_pc_thunk.di, .-__x86.get_pc_thunk.di

        # ebx holds the GOT base: the call reads std::terminate's slot.
        .globl  got_call
        .type   got_call, @function
got_call:
        push    ebx                                     # +0   block 0 ends at the call
        call    __x86.get_pc_thunk.bx                   # +1
        add     ebx, OFFSET _GLOBAL_OFFSET_TABLE_       # +6
        call    [ebx+_ZSt9terminatev@GOT]               # +12
        pop     ebx                                     # +18  never reached
        ret
        .size   got_call, .-got_call

        # The GOT base copied to another register.
        .globl  copied_got
        .type   copied_got, @function
copied_got:
        push    ebx                                     # +0   block 0 ends at the call
        push    esi                                     # +1
        call    __x86.get_pc_thunk.bx                   # +2
        add     ebx, OFFSET _GLOBAL_OFFSET_TABLE_       # +7
        mov     esi, ebx                                # +13
        call    [esi+__stack_chk_fail@GOT]              # +15
        pop     esi                                     # +21  never reached
        pop     ebx
        ret
        .size   copied_got, .-copied_got

        # The GOT base from the return address that a call to the next
        # instruction pushed.
        .globl  popped_got
        .type   popped_got, @function
popped_got:
        call    1f                                      # +0   block 0 ends at the last call
1:      pop     ecx                                     # +5
        add     ecx, OFFSET _GLOBAL_OFFSET_TABLE_+(.-1b)        # +6
        call    [ecx+__cxa_pure_virtual@GOT]            # +12
        ret                                             # +18  never reached
        .size   popped_got, .-popped_got

        # A virtual call: eax holds a vtable, whatever the displacement.
        .globl  virtual_call
        .type   virtual_call, @function
virtual_call:
        mov     eax, [esp+4]                            # +0   block 0, one block
        mov     eax, [eax]                              # +4
        call    [eax+_ZSt9terminatev@GOT]               # +6
        ret                                             # +12
        .size   virtual_call, .-virtual_call

        .globl  helper
        .hidden helper
        .type   helper, @function
helper: ret
        .size   helper, .-helper

        # eax held the GOT base until a call clobbered it.
        .globl  clobbered_got
        .type   clobbered_got, @function
clobbered_got:
        call    __x86.get_pc_thunk.bx                   # +0   block 0, one block
        add     ebx, OFFSET _GLOBAL_OFFSET_TABLE_       # +5
        mov     eax, ebx                                # +11
        call    helper                                  # +13
        call    [eax+_ZSt9terminatev@GOT]               # +18
        ret                                             # +24
        .size   clobbered_got, .-clobbered_got

        # The bound compared in memory, the entry read from there again; the
        # entries are offsets from the GOT base that edi holds.
        .globl  memory_bound
        .type   memory_bound, @function
memory_bound:
        push    edi                                     # +0   block 0
        call    __x86.get_pc_thunk.di                   # +1
        add     edi, OFFSET _GLOBAL_OFFSET_TABLE_       # +6
        mov     edx, [esp+8]                            # +12
        cmp     dword ptr [edx+0x30], 2                 # +16
        ja      .Lbound_default                         # +20
        mov     eax, [edx+0x30]                         # +22  block 1: three targets
        mov     ecx, [edi+eax*4+.Lbound_table@GOTOFF]   # +25
        add     ecx, edi                                # +32
        jmp     ecx                                     # +34
.Lbound0:
        mov     eax, 40                                 # +36  block 2
        pop     edi
        ret
.Lbound1:
        mov     eax, 41                                 # +43  block 3
        pop     edi
        ret
.Lbound2:
        mov     eax, 42                                 # +50  block 4
        pop     edi
        ret
.Lbound_default:
        xor     eax, eax                                # +57  block 5
        pop     edi
        ret                                             # +60
        .size   memory_bound, .-memory_bound

        # A tail jump through an import's GOT slot, and one through a slot
        # that no known base names.
        .globl  import_tail
        .type   import_tail, @function
import_tail:
        call    __x86.get_pc_thunk.bx                   # +0
        add     ebx, OFFSET _GLOBAL_OFFSET_TABLE_       # +5
        jmp     [ebx+_ZSt9terminatev@GOT]               # +11
        .size   import_tail, .-import_tail

        .globl  unknown_tail
        .type   unknown_tail, @function
unknown_tail:
        mov     eax, [esp+4]                            # +0
        jmp     [eax+8]                                 # +4
        .size   unknown_tail, .-unknown_tail

        .section .rodata
        .p2align 2
.Lbound_table:
        .long   .Lbound0@GOTOFF, .Lbound1@GOTOFF, .Lbound2@GOTOFF

        # glibc's printf by GCC: the GOT base spilled to the frame, reloaded
        # after calls, a character classed by a table of bytes through a
        # bias (`lea eax, [ecx-0x20]; cmp eax, 2`), and a table of offsets from
        # a label. Each function below sets up its call before this tail.
        .macro  spill_dispatch name
        add     esp, 8
        mov     edx, [esp+0x8]                          # the GOT base, reloaded
        mov     ecx, [esp+0x20]                         # the argument
        lea     eax, [ecx-0x20]
        cmp     eax, 2
        ja      .L\name\()_default
        movzx   eax, byte ptr [ecx+edx+.L\name\()_classes@GOTOFF-0x20]
        lea     ecx, [edx+.L\name\()_table@GOTOFF]
        mov     eax, [ecx+eax*4]
        lea     edx, [edx+.L\name\()_base@GOTOFF]
        add     eax, edx
        jmp     eax
.L\name\()_base:
        mov     eax, 1
        add     esp, 0x18
        pop     ebx
        ret
.L\name\()_1:
        mov     eax, 2
        add     esp, 0x18
        pop     ebx
        ret
.L\name\()_default:
        xor     eax, eax
        add     esp, 0x18
        pop     ebx
        ret
        .size   \name, .-\name
        .section .rodata
.L\name\()_classes:
        .byte   0, 1, 0
        .p2align 2
.L\name\()_table:
        .long   0, .L\name\()_1-.L\name\()_base
        .text
        .endm

        .macro  spill_prologue name
        .globl  \name
        .type   \name, @function
\name:
        push    ebx                                     # +0
        call    __x86.get_pc_thunk.bx                   # +1
        add     ebx, OFFSET _GLOBAL_OFFSET_TABLE_       # +6
        sub     esp, 0x18                               # +12
        mov     [esp+0x8], ebx                          # +15  the GOT base spilled
        .endm

        .text
        # The arguments pushed: the callee owns them, not the spill above.
        spill_prologue spilled_got
        push    1                                       # +19
        push    2                                       # +21
        call    helper                                  # +23
        spill_dispatch spilled_got                      # +28

        # The spill's address taken: the callee may write it.
        spill_prologue escaped_spill
        lea     eax, [esp+0x4]                          # +19
        push    eax                                     # +23
        push    2                                       # +24
        call    helper                                  # +26
        spill_dispatch escaped_spill                    # +31

        # The arguments stored, not pushed: they may lie anywhere above the
        # stack pointer, the spill among them.
        spill_prologue argument_spill
        mov     dword ptr [esp], 2                      # +19
        sub     esp, 8                                  # +26
        call    helper                                  # +29
        spill_dispatch argument_spill                   # +34
