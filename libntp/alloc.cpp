// Allocation that ends the program instead of failing.
#include "alloc.h"

#include <cstdlib>
#include <cstring>

#include "iosignal.h"
#include "logging.h"

// Memory requests here end in ereallocz, which calls a replaceable realloc-style function and, on
// null, logs and calls lib_exit, so callers need no null check.
static void *plain_realloc(void *ptr, size_t size) {
    return realloc(ptr, size);
}

static alloc_realloc_fn alloc_realloc = plain_realloc;

alloc_realloc_fn set_alloc_realloc(alloc_realloc_fn fn) {
    alloc_realloc_fn old = alloc_realloc;
    alloc_realloc = fn != nullptr ? fn : plain_realloc;
    return old;
}

void *ereallocz(void *ptr, size_t newsz, size_t priorsz, int zero_init) {
    REQUIRE_NOT_IN_SIGIO_HANDLER("emalloc");
    // realloc may answer a size of 0 with null, which the test below would take for exhausted
    // memory.
    size_t allocsz = newsz != 0 ? newsz : 1;
    void *mem = alloc_realloc(ptr, allocsz);
    if (mem == nullptr) {
        msyslog_term = TRUE;
        msyslog(LOG_ERR, "fatal out of memory (%lu bytes)", static_cast<unsigned long>(newsz));
        lib_exit(1);
    }
    // Only the grown part is cleared: priorsz 8 and newsz 12 zero octets 8 to 11 and keep the
    // first 8.
    if (zero_init && newsz > priorsz) memset(static_cast<char *>(mem) + priorsz, 0, newsz - priorsz);
    return mem;
}

void *emalloc(size_t size) {
    return ereallocz(nullptr, size, 0, FALSE);
}

char *estrdup_impl(const char *str) {
    size_t bytes = strlen(str) + 1;
    char *copy = static_cast<char *>(ereallocz(nullptr, bytes, 0, FALSE));
    memcpy(copy, str, bytes);
    return copy;
}
