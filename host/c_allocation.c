/* The C-style allocation routines of the module, for what the statically linked
 * C++ runtime allocates itself (exception objects, its emergency pool). The
 * module's version script keeps them local, so the loading process keeps its
 * own malloc. */
#include <stddef.h>

void *qalloc(size_t size);
void qfree(void *p);
void *qrealloc(void *p, size_t size);
void *qcalloc(size_t n, size_t size);

void *malloc(size_t size) { return qalloc(size); }
void free(void *p) { qfree(p); }
void *realloc(void *p, size_t size) { return qrealloc(p, size); }
void *calloc(size_t n, size_t size) { return qcalloc(n, size); }
