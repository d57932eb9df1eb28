// Result codes, error reporting, error texts and the message catalogue of
// the platform layer.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "ntp_types.h"

// Result codes of the cmn functions.
typedef unsigned int cmn_result_t;
#define CMN_R_SUCCESS 0
#define CMN_R_OUT_OF_MEMORY 1
#define CMN_R_NOT_FOUND 23
#define CMN_R_FAILURE 25
#define CMN_R_NOT_IMPLEMENTED 27
#define CMN_R_NO_MORE 29
#define CMN_R_UNEXPECTED 34
#define CMN_R_IGNORE 36
#define CMN_R_MASK_NOT_CONTIGUOUS 37
#define CMN_R_RANGE 41

// --- error callbacks
typedef void (*cmn_errorcallback_t)(const char *file, int line, const char *format,
                                    va_list args);

// Install the unexpected-error / fatal-error callback; NULL reinstalls the
// default (which writes to standard error).
void cmn_error_setunexpected(cmn_errorcallback_t cb);
void cmn_error_setfatal(cmn_errorcallback_t cb);

// Report an error the program survives: the callback runs, then it returns.
void cmn_error_unexpected(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Report a fatal error: the callback runs, then abort().
[[noreturn]] void cmn_error_fatal(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// cmn_error_fatal with "RUNTIME_CHECK(%s) failed".
[[noreturn]] void cmn_error_runtimecheck(const char *file, int line, const char *expression);

#define RUNTIME_CHECK(cond) \
    ((void)((cond) ? 0 : (cmn_error_runtimecheck(__FILE__, __LINE__, #cond), 0)))

#define UNEXPECTED_ERROR(...) cmn_error_unexpected(__FILE__, __LINE__, __VA_ARGS__)
#define FATAL_ERROR(...) cmn_error_fatal(__FILE__, __LINE__, __VA_ARGS__)

// --- error texts
// The system's text for an error number, cut to fit and always terminated
// ("Unknown error: %u" where the system has none). A nested call (from a
// signal handler, say) is a fatal runtime check.
void cmn__strerror(int num, char *buf, size_t bufsize);

// --- message catalogue: every lookup yields its default text.
#define CMN_MSGCAT_MAGIC 0x4D436174U  // "MCat"
struct cmn_msgcat {
    u_int32 magic;
};
typedef struct cmn_msgcat cmn_msgcat_t;
#define CMN_MSGCAT_VALID(m) ((m) != NULL && (m)->magic == CMN_MSGCAT_MAGIC)

// The process-wide catalogue; NULL unless cmn_lib_initmsgcat ran.
extern cmn_msgcat_t *cmn_msgcat;

// Allocates a handle (no file is read); *catp must be NULL; NULL stored on
// allocation failure.
void cmn_msgcat_open(const char *name, cmn_msgcat_t **catp);
// Frees the handle and stores NULL.
void cmn_msgcat_close(cmn_msgcat_t **catp);
// Returns default_text (set and message numbers must be above 0).
const char *cmn_msgcat_get(cmn_msgcat_t *msgcat, int msgset, int msg, const char *default_text);
// Opens "libcmn.cat" into cmn_msgcat, once per process.
void cmn_lib_initmsgcat(void);

// Catalogue set and message numbers of the layer's general texts.
#define CMN_MSGSET_GENERAL 1
#define CMN_MSG_FAILED 101
#define CMN_MSG_FATALERROR 110

// --- back traces: none on this platform; the symbol table is empty.
struct cmn_backtrace_symmap {
    void *addr;
    const char *symbol;
};
extern const int cmn__backtrace_nsymbols;
extern const struct cmn_backtrace_symmap cmn__backtrace_symtable[];

// CMN_R_FAILURE for a NULL array or count pointer, else CMN_R_NOT_IMPLEMENTED.
cmn_result_t cmn_backtrace_gettrace(void **addrs, int maxaddrs, int *nframes);
// The symbol covering addr and the offset from it: CMN_R_SUCCESS,
// CMN_R_NOT_FOUND, or CMN_R_FAILURE for bad out-pointers (*symbolp must be NULL).
cmn_result_t cmn_backtrace_getsymbol(const void *addr, const char **symbolp,
                                     unsigned long *offsetp);
// Entry `index` of the table: CMN_R_SUCCESS or CMN_R_RANGE.
cmn_result_t cmn_backtrace_getsymbolfromindex(int index, const void **addrp,
                                              const char **symbolp);
