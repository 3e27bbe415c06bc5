/* The C-style allocation routines of the module, for what the statically linked
 * C++ runtime allocates itself (exception objects, its emergency pool). The
 * module's version script keeps them local, so the loading process keeps its
 * own malloc.
 *
 * When the host heap answers null, a small reserve inside the module answers
 * instead. The runtime carves its emergency pool for exceptions from malloc
 * once, at load: if the host was short of memory then, the pool is empty, and
 * without the reserve a later std::bad_alloc could not be thrown at all and the
 * runtime would end the host's process. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

void *qalloc(size_t size);
void qfree(void *p);
void *qrealloc(void *p, size_t size);
void *qcalloc(size_t n, size_t size);

/* A thrown std::bad_alloc takes one block of about 130 bytes; a few may be in
 * flight at once while handlers unwind. */
enum { RESERVE_SLOTS = 32, RESERVE_SLOT_SIZE = 512 };

static _Alignas(16) unsigned char reserve[RESERVE_SLOTS][RESERVE_SLOT_SIZE];
static unsigned char reserve_used[RESERVE_SLOTS];

static int in_reserve(const void *p) {
  const uintptr_t at = (uintptr_t)p;
  const uintptr_t base = (uintptr_t)reserve;
  return at >= base && at < base + sizeof reserve;
}

static size_t reserve_slot(const void *p) {
  return ((uintptr_t)p - (uintptr_t)reserve) / RESERVE_SLOT_SIZE;
}

static void *from_reserve(size_t size) {
  if (size > RESERVE_SLOT_SIZE)
    return NULL;
  for (size_t i = 0; i < RESERVE_SLOTS; ++i)
    if (!__atomic_exchange_n(&reserve_used[i], 1, __ATOMIC_ACQUIRE))
      return reserve[i];
  return NULL;
}

void *malloc(size_t size) {
  void *p = qalloc(size);
  return p != NULL ? p : from_reserve(size);
}

void free(void *p) {
  if (in_reserve(p))
    __atomic_store_n(&reserve_used[reserve_slot(p)], 0, __ATOMIC_RELEASE);
  else
    qfree(p);
}

void *realloc(void *p, size_t size) {
  if (!in_reserve(p))
    return qrealloc(p, size);
  void *moved = malloc(size);
  if (moved != NULL) {
    memcpy(moved, p, size < RESERVE_SLOT_SIZE ? size : RESERVE_SLOT_SIZE);
    free(p);
  }
  return moved;
}

void *calloc(size_t n, size_t size) {
  void *p = qcalloc(n, size);
  if (p != NULL || (size != 0 && n > SIZE_MAX / size))
    return p;
  p = from_reserve(n * size);
  if (p != NULL)
    memset(p, 0, n * size);
  return p;
}
