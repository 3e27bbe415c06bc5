/* The bundled example of vantro-sim: one function per loop shape, each kept
   apart (noinline) and kept in shape (volatile where the compiler would fold
   or rotate the loop away). Built with the system gcc at -O1, with symbols. */
#include <stdio.h>

volatile int sink;

/* A counting loop: a test and an increment around a body with a branch. */
__attribute__((noinline)) int count_up(const int *values, int n)
{
    int total = 0;
    for (int i = 0; i < n; ++i) {
        if (values[i] & 1) {
            total += values[i];
            sink = i;
        }
    }
    return total;
}

/* Nested loops: the inner loop's blocks are part of the outer one's component,
   so a cursor anywhere in the nest paints the whole nest. */
__attribute__((noinline)) long nested(int rows, int cols)
{
    long total = 0;
    for (int r = 0; r < rows; ++r) {
        sink = r;
        for (int c = 0; c < cols; ++c)
            total += (long)r * c + sink;
        sink = (int)total;
    }
    return total;
}

/* A self-loop: one block that jumps back to its own start. */
__attribute__((noinline)) unsigned long string_length(const char *s)
{
    const char *p = s;
    while (*p)
        ++p;
    return (unsigned long)(p - s);
}

/* A loop with an early exit: the exit path is not part of the loop. */
__attribute__((noinline)) int find_first(const int *values, int n, int wanted)
{
    int i;
    for (i = 0; i < n; ++i) {
        if (values[i] == wanted) {
            sink = i;
            goto found;
        }
        sink = values[i];
    }
    return -1;
found:
    return i * 2 + sink;
}

/* An irreducible loop: two entries, "a" and "b", reached from outside. */
__attribute__((noinline)) int two_entries(int n, int start_in_b)
{
    volatile int x = 0;
    if (start_in_b)
        goto b;
a:
    x = x + 1;
    if (x > n)
        goto out;
b:
    x = x + 3;
    if (x < n * 4)
        goto a;
out:
    return x;
}

/* No loop at all. */
__attribute__((noinline)) int no_loop(int a, int b)
{
    if (a > b)
        return a - b + sink;
    return b * 3 - a;
}

int main(int argc, char **argv)
{
    int values[] = {3, 1, 4, 1, 5, 9, 2, 6};
    (void)argv;
    long r = count_up(values, 8) + nested(argc + 2, argc + 3) + (long)string_length("vantro") +
             find_first(values, 8, argc + 4) + two_entries(argc * 10, argc & 1) + no_loop(argc, 2);
    printf("%ld\n", r);
    return 0;
}
