// Error reporting, error texts, the message catalogue and back traces of
// the platform layer.
#include "cmn_error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmn_assert.h"

// --- error callbacks

static void default_unexpected_callback(const char *file, int line, const char *format,
                                        va_list args) __attribute__((format(printf, 3, 0)));
// The 0 in the attribute says the arguments come as a va_list, so the compiler checks the format
// string alone.
static void default_fatal_callback(const char *file, int line, const char *format,
                                   va_list args) __attribute__((format(printf, 3, 0)));

static cmn_errorcallback_t unexpected_callback = default_unexpected_callback;
static cmn_errorcallback_t fatal_callback = default_fatal_callback;

void cmn_error_setunexpected(cmn_errorcallback_t cb) {
    unexpected_callback = cb != nullptr ? cb : default_unexpected_callback;
}

void cmn_error_setfatal(cmn_errorcallback_t cb) {
    fatal_callback = cb != nullptr ? cb : default_fatal_callback;
}

void cmn_error_unexpected(const char *file, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    unexpected_callback(file, line, format, args);
    va_end(args);
}

void cmn_error_fatal(const char *file, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    fatal_callback(file, line, format, args);
    va_end(args);
    // A fatal callback that returns does not keep the process alive.
    abort();
}

// Goes through the fatal callback, so an installed one receives the failed expression as a format
// argument.
void cmn_error_runtimecheck(const char *file, int line, const char *expression) {
    cmn_error_fatal(file, line, "RUNTIME_CHECK(%s) %s", expression,
                    cmn_msgcat_get(cmn_msgcat, CMN_MSGSET_GENERAL, CMN_MSG_FAILED, "failed"));
}

static void default_unexpected_callback(const char *file, int line, const char *format,
                                        va_list args) {
    fprintf(stderr, "%s:%d: ", file, line);
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    fflush(stderr);
}

static void default_fatal_callback(const char *file, int line, const char *format,
                                   va_list args) {
    fprintf(stderr, "%s:%d: %s: ", file, line,
            cmn_msgcat_get(cmn_msgcat, CMN_MSGSET_GENERAL, CMN_MSG_FATALERROR, "fatal error"));
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    fflush(stderr);
}

// --- error texts

// Detects a nested call (a signal handler interrupting a call under way).
static int cmn_strerror_lock;
static bool cmn_strerror_once;

static void init_lock(void) {
    cmn_strerror_lock = 0;
}

// Writes the text for num into buf, cut to bufsize with its terminator. buf must not be null. The
// call is not reentrant: the counter has to be 0 on entry and is back at 0 on return.
void cmn__strerror(int num, char *buf, size_t bufsize) {
    REQUIRE(buf != nullptr);
    if (!cmn_strerror_once) {
        init_lock();
        cmn_strerror_once = true;
    }
    // The increment is part of the checked expression. An outermost call sees 0; a call that
    // interrupts it sees 1 and ends in the fatal error path.
    RUNTIME_CHECK(cmn_strerror_lock++ == 0);

    // strerrordesc_np has no text for a number the system does not know,
    // where strerror would make one up.
    const char *msg = strerrordesc_np(num);
    // The fallback prints the number as unsigned, so an unknown -1 reads "Unknown error:
    // 4294967295".
    if (msg != nullptr)
        snprintf(buf, bufsize, "%s", msg);
    else
        snprintf(buf, bufsize, "Unknown error: %u", static_cast<u_int32>(num));

    RUNTIME_CHECK(--cmn_strerror_lock == 0);
}

// --- message catalogue

cmn_msgcat_t *cmn_msgcat = nullptr;

// The name is only checked; no file is read. *catp must be null on entry, so an open catalogue
// cannot be overwritten and leaked. If memory runs out it stays null, which cmn_msgcat_get
// accepts, so callers carry on with their default texts.
void cmn_msgcat_open(const char *name, cmn_msgcat_t **catp) {
    REQUIRE(name != nullptr);
    REQUIRE(catp != nullptr && *catp == nullptr);
    auto *msgcat = static_cast<cmn_msgcat_t *>(malloc(sizeof(cmn_msgcat_t)));
    if (msgcat == nullptr) {
        *catp = nullptr;
        return;
    }
    msgcat->magic = CMN_MSGCAT_MAGIC;
    *catp = msgcat;
}

// A null catalogue is accepted and the caller's pointer is cleared, so closing twice through the
// same pointer does nothing the second time.
void cmn_msgcat_close(cmn_msgcat_t **catp) {
    REQUIRE(catp != nullptr);
    cmn_msgcat_t *msgcat = *catp;
    REQUIRE(msgcat == nullptr || CMN_MSGCAT_VALID(msgcat));
    if (msgcat != nullptr) {
        msgcat->magic = 0;
        free(msgcat);
    }
    *catp = nullptr;
}

// Returns the caller's own default_text pointer, not a copy, whatever the set and message numbers
// are. Those must still be positive, and the catalogue null or valid.
const char *cmn_msgcat_get(cmn_msgcat_t *msgcat, int msgset, int msg, const char *default_text) {
    REQUIRE(msgcat == nullptr || CMN_MSGCAT_VALID(msgcat));
    REQUIRE(msgset > 0);
    REQUIRE(msg > 0);
    REQUIRE(default_text != nullptr);
    return default_text;
}

static void open_msgcat(void) {
    cmn_msgcat_open("libcmn.cat", &cmn_msgcat);
}

void cmn_lib_initmsgcat(void) {
    static bool done = false;
    if (!done) {
        // Set before the open, so a failed open is not tried again. A second open after a success
        // would fail the check that *catp is null.
        done = true;
        open_msgcat();
    }
}

// --- back traces

const int cmn__backtrace_nsymbols = 0;
// The null entry only fills the array; the symbol count of 0 keeps lookups from reading it.
const struct cmn_backtrace_symmap cmn__backtrace_symtable[] = {{nullptr, nullptr}};

// *nframes is never written, so callers must set it beforehand.
cmn_result_t cmn_backtrace_gettrace(void **addrs, int maxaddrs, int *nframes) {
    (void)maxaddrs;
    if (addrs == nullptr || nframes == nullptr) return CMN_R_FAILURE;
    return CMN_R_NOT_IMPLEMENTED;
}

cmn_result_t cmn_backtrace_getsymbol(const void *addr, const char **symbolp,
                                     unsigned long *offsetp) {
    // The caller must pass *symbolp as null; a pointer left from an earlier lookup is refused.
    if (symbolp == nullptr || *symbolp != nullptr || offsetp == nullptr) return CMN_R_FAILURE;
    // With a count of 0 each valid lookup ends here. The search below needs a table sorted by
    // ascending address.
    if (cmn__backtrace_nsymbols < 1) return CMN_R_NOT_FOUND;

    // Binary search for the last entry at or below addr.
    const char *a = static_cast<const char *>(addr);
    // With entries at 100, 200 and 300 and addr 250, mid 1 fits and becomes found, then mid 2 is
    // too high and ends the search. The result is the entry at 200 with offset 50.
    int lo = 0, hi = cmn__backtrace_nsymbols - 1, found = -1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (static_cast<const char *>(cmn__backtrace_symtable[mid].addr) <= a) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    // addr lies below the first entry, so no symbol can contain it.
    if (found < 0) return CMN_R_NOT_FOUND;
    *symbolp = cmn__backtrace_symtable[found].symbol;
    *offsetp = static_cast<unsigned long>(
        a - static_cast<const char *>(cmn__backtrace_symtable[found].addr));
    return CMN_R_SUCCESS;
}

// Both outputs must be null on entry and stay so when the index is out of range, as each index is
// while the count is 0.
cmn_result_t cmn_backtrace_getsymbolfromindex(int index, const void **addrp,
                                              const char **symbolp) {
    REQUIRE(addrp != nullptr && *addrp == nullptr);
    REQUIRE(symbolp != nullptr && *symbolp == nullptr);
    if (index < 0 || index >= cmn__backtrace_nsymbols) return CMN_R_RANGE;
    *addrp = cmn__backtrace_symtable[index].addr;
    *symbolp = cmn__backtrace_symtable[index].symbol;
    return CMN_R_SUCCESS;
}
