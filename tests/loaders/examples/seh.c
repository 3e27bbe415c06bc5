/* A PE32+ without a C library whose guarded call has an __except block with a
   loop: only the C-specific handler's scope table leads to it. */
int __C_specific_handler(void *record, void *frame, void *context, void *dispatch) {
  (void)record; (void)frame; (void)context; (void)dispatch;
  return 1;
}

volatile int weights[8] = {1, 2, 3, 4, 5, 6, 7, 8};

__attribute__((noinline)) int risky(volatile int *p) { return *p; }

__attribute__((noinline)) int guarded(volatile int *p, int n) {
  int total = 0;
  __try {
    total = risky(p);
  } __except (1) {
    for (int i = 0; i < n; ++i)
      total += weights[i & 7];
  }
  return total;
}

int mainCRTStartup(void) { return guarded((volatile int *)0, 7); }
