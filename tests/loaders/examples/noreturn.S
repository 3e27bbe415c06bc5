# A small call graph for the search of routines that never return: named
# ones, chains, traps, an endless loop, a tail jump, recursion and mutual
# recursion. Linked with -nostdlib, never run.
        .intel_syntax noprefix
        .text

        .globl  entry
        .type   entry, @function
entry:  call    die
        .size   entry, .-entry

        .globl  abort
        .type   abort, @function
abort:  hlt                     # known by its name
        .size   abort, .-abort

        .globl  die
        .type   die, @function
die:    push    rbx
        call    abort
        .size   die, .-die

        .globl  die_either
        .type   die_either, @function
die_either:
        test    edi, edi
        je      1f
        call    die
1:      call    abort
        .size   die_either, .-die_either

        .globl  trap
        .type   trap, @function
trap:   cmp     edi, 3
        ja      1f
        ud2
1:      int3
        .size   trap, .-trap

        .globl  spin
        .type   spin, @function
spin:   add     eax, 1
        jmp     spin
        .size   spin, .-spin

        .globl  tail_to_die
        .type   tail_to_die, @function
tail_to_die:
        mov     edi, 1
        jmp     die
        .size   tail_to_die, .-tail_to_die

        .globl  countdown        # returns only from its own call: never
        .type   countdown, @function
countdown:
        test    edi, edi
        je      1f
        dec     edi
        call    countdown
        ret
1:      call    die
        .size   countdown, .-countdown

        .globl  ping             # ping and pong return only through each other
        .type   ping, @function
ping:   test    edi, edi
        je      1f
        call    pong
        ret
1:      call    die_either
        .size   ping, .-ping

        .globl  pong
        .type   pong, @function
pong:   dec     edi
        call    ping
        ret
        .size   pong, .-pong

        .globl  sometimes        # one path returns
        .type   sometimes, @function
sometimes:
        test    edi, edi
        je      1f
        call    die
1:      ret
        .size   sometimes, .-sometimes

        .globl  recurses_and_returns
        .type   recurses_and_returns, @function
recurses_and_returns:
        test    edi, edi
        je      1f
        dec     edi
        call    recurses_and_returns
        call    die
1:      ret
        .size   recurses_and_returns, .-recurses_and_returns

        .globl  after_die        # a call that never returns ends the caller's flow
        .type   after_die, @function
after_die:
        call    tail_to_die
        add     eax, 1
        ret
        .size   after_die, .-after_die

        .globl  unknown_jump     # an unresolved jump may return
        .type   unknown_jump, @function
unknown_jump:
        jmp     rdi
        .size   unknown_jump, .-unknown_jump
