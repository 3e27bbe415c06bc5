/* A PE32+ without a C library: the routines that keep a frame get .pdata
   entries, the leaf one is found only through its call. */
static int scale(int x) { return x * 3 + 1; }

__attribute__((noinline)) int sum_scaled(const int *values, int count) {
  int sum = 0;
  for (int i = 0; i < count; ++i)
    sum += scale(values[i]);
  return sum;
}

__attribute__((noinline)) static int four_from(int n) {
  int values[4] = {n, n + 1, n + 2, n + 3};
  return sum_scaled(values, 4);
}

int mainCRTStartup(void) { return four_from(5); }
