// Assertion failures: report through the installed callback, then abort.
#include "cmn_assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cmn_error.h"

static void default_callback(const char *file, int line, cmn_assertiontype_t type,
                             const char *cond);

cmn_assertioncallback_t cmn_assertion_failed_cb = default_callback;

// Null until a flag is registered; until then each failed check goes to the callback.
static const volatile sig_atomic_t *signal_flag = nullptr;

void cmn_write_text(int fd, const char *text) {
    size_t len = std::strlen(text);
    while (len > 0) {
        // write may take only part of the text, so the loop advances by what was taken. An error
        // or a zero result ends it silently, and the rest of the text is dropped.
        ssize_t n = write(fd, text, len);
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void cmn_write_number(int fd, unsigned long value) {
    // Digits come out lowest first, so they are stored backwards from the end: 305 stores '5',
    // '0', '3' and p stops at the '3'. 24 octets hold the 20 digits of the largest 64-bit value
    // and the terminator.
    char digits[24];
    char *p = digits + sizeof(digits);
    *--p = '\0';
    // The test comes last so that 0 still yields one digit.
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    cmn_write_text(fd, p);
}

// The report of a check that failed inside a signal handler: write(2)
// only, no formatting that could take a lock or allocate.
static void report_in_handler(const char *file, int line, cmn_assertiontype_t type,
                              const char *cond) {
    const char *kind = cmn_assertion_typetotext(type);
    cmn_write_text(2, file != nullptr ? file : "?");
    cmn_write_text(2, ":");
    // A negative line is written as 0, because converted to unsigned it would print as a huge
    // number.
    cmn_write_number(2, line < 0 ? 0ul : static_cast<unsigned long>(line));
    cmn_write_text(2, ": ");
    cmn_write_text(2, kind != nullptr ? kind : "(null)");
    cmn_write_text(2, "(");
    cmn_write_text(2, cond != nullptr ? cond : "");
    cmn_write_text(2, ") failed in a signal handler\n");
}

void cmn_assertion_failed(const char *file, int line, cmn_assertiontype_t type, const char *cond) {
    if (signal_flag != nullptr && *signal_flag != 0)
        report_in_handler(file, line, type, cond);
    else
        cmn_assertion_failed_cb(file, line, type, cond);
    // Reached even when the callback returns, which keeps the noreturn promise of the declaration.
    abort();
}

void cmn_assertion_set_signal_flag(const volatile sig_atomic_t *flag) { signal_flag = flag; }

void cmn_assertion_setcallback(cmn_assertioncallback_t cb) {
    cmn_assertion_failed_cb = cb != nullptr ? cb : default_callback;
}

const char *cmn_assertion_typetotext(cmn_assertiontype_t type) {
    switch (type) {
    case CMN_ASSERTIONTYPE_REQUIRE: return "REQUIRE";
    case CMN_ASSERTIONTYPE_ENSURE: return "ENSURE";
    case CMN_ASSERTIONTYPE_INSIST: return "INSIST";
    case CMN_ASSERTIONTYPE_INVARIANT: return "INVARIANT";
    // Both reporters test for this null and print "(null)" in its place.
    default: return nullptr;
    }
}

// One line on standard error ("file:line: KIND(cond) failed." without a
// back trace), then one line per frame when a back trace is available.
static void default_callback(const char *file, int line, cmn_assertiontype_t type,
                             const char *cond) {
    enum { BACKTRACE_MAXFRAME = 128 };
    void *tracebuf[BACKTRACE_MAXFRAME];
    int nframes = 0;
    const char *logsuffix = ".";
    // Fetched before the line is printed because the result picks its ending, "failed." or
    // "failed, back trace". cmn_backtrace_gettrace reports that it is not implemented, so the line
    // ends in "failed." and the frame loop is skipped.
    cmn_result_t result = cmn_backtrace_gettrace(tracebuf, BACKTRACE_MAXFRAME, &nframes);
    if (result == CMN_R_SUCCESS && nframes > 0) logsuffix = ", back trace";

    const char *kind = cmn_assertion_typetotext(type);
    fprintf(stderr, "%s:%d: %s(%s) %s%s\n", file, line, kind != nullptr ? kind : "(null)", cond,
            cmn_msgcat_get(cmn_msgcat, CMN_MSGSET_GENERAL, CMN_MSG_FAILED, "failed"), logsuffix);
    if (result == CMN_R_SUCCESS) {
        for (int i = 0; i < nframes; i++) {
            // Set to null afresh for each frame, since cmn_backtrace_getsymbol refuses a symbol
            // pointer that is already set.
            const char *fname = nullptr;
            unsigned long offset = 0;
            if (cmn_backtrace_getsymbol(tracebuf[i], &fname, &offset) == CMN_R_SUCCESS)
                fprintf(stderr, "#%d %p in %s()+0x%lx\n", i, tracebuf[i], fname, offset);
            else
                fprintf(stderr, "#%d %p in ??\n", i, tracebuf[i]);
        }
    }
    fflush(stderr);
}
