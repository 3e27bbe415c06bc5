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
