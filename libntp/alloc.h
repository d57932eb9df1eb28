// Allocation that never fails to the caller: on failure it logs
// "fatal out of memory (%lu bytes)" and ends the program with status 1
// (through lib_exit, exit_hook.h).
#pragma once

#include <cstddef>

#include "exit_hook.h"

// Resize ptr (or allocate when NULL) to newsz octets (0 gives 1 octet). With
// zero_init and newsz > priorsz, octets priorsz..newsz-1 are zeroed.
void *ereallocz(void *ptr, size_t newsz, size_t priorsz, int zero_init);
// ereallocz(NULL, size, 0, FALSE).
void *emalloc(size_t size);
// ereallocz(NULL, size, 0, TRUE).
inline void *emalloc_zero(size_t size) { return ereallocz(nullptr, size, 0, 1); }
// A copy of str (terminating zero included).
char *estrdup_impl(const char *str);
#define estrdup(s) estrdup_impl(s)

// Tests: replace the allocator underneath (realloc semantics); NULL
// restores realloc. Returns the one it replaces.
typedef void *(*alloc_realloc_fn)(void *ptr, size_t size);
alloc_realloc_fn set_alloc_realloc(alloc_realloc_fn fn);
