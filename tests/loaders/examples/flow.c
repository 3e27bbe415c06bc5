/* Control-flow shapes that the chart builder must recognise: jump tables,
   calls that never return, and padding between blocks. */
#include <stdio.h>
#include <stdlib.h>

/* Ten dense cases: a jump table of ten distinct targets. */
__attribute__((noinline)) int dense_switch(int op, int x)
{
    switch (op) {
    case 0: return x + 11;
    case 1: return x * 3;
    case 2: return x - 7;
    case 3: return x << 2;
    case 4: return x ^ 0x55;
    case 5: return x / 3;
    case 6: return x % 5;
    case 7: return ~x;
    case 8: return x * x;
    case 9: return -x * 9;
    default: return 0;
    }
}

/* Gaps at 3, 6 and 10 are filled with the default: nine cases plus the
   default give ten distinct targets. */
__attribute__((noinline)) int sparse_switch(unsigned op, int x)
{
    switch (op) {
    case 0: return x + 101;
    case 1: return x * 13;
    case 2: return x - 17;
    case 4: return x << 5;
    case 5: return x ^ 0x5a;
    case 7: return x / 7;
    case 8: return x % 11;
    case 9: return ~x + 3;
    case 11: return x * x + 1;
    default: return -1;
    }
}

/* abort() ends its block; the code after the call is reached only by the jump. */
__attribute__((noinline)) int checked_double(int x)
{
    if (x < 0)
        abort();
    return x * 2;
}

__attribute__((noinline)) void fail_with(const char *what)
{
    fprintf(stderr, "fail: %s\n", what);
    exit(3);
}

/* Loops whose heads are aligned: the padding before a head reached only by a
   jump is never executed. */
__attribute__((noinline)) long sum_until(const int *values, int n, int stop)
{
    long total = 0;
    for (int i = 0; i < n; ++i) {
        if (values[i] == stop)
            break;
        for (int j = 0; j < values[i]; ++j)
            total += j ^ i;
    }
    return total;
}

int main(int argc, char **argv)
{
    int values[] = {3, 1, 4, 1, 5, 9, 2, 6};
    if (argc > 5)
        fail_with(argv[1]);
    long r = dense_switch(argc, argc) + sparse_switch((unsigned)argc, argc) +
             checked_double(argc) + sum_until(values, 8, argc);
    printf("%ld\n", r);
    return 0;
}

/* A tail call through a pointer: an indirect jump that is no jump table. */
__attribute__((noinline)) int call_through(int (*f)(int), int x)
{
    return f(x + 1);
}
