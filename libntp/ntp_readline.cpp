// Plain command-line reader (see ntp_readline.h).
#include "ntp_readline.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"

char *lineedit_prompt = nullptr;
int ntp_readline_initted = 0;

// The interrupt flag the reader watches at a prompt (see ntp_readline_watch).
static volatile sig_atomic_t *watched_flag = nullptr;
static int watched_signal = 0;

void ntp_readline_watch(volatile sig_atomic_t *flag, int sig)
{
    watched_flag = flag;
    watched_signal = sig;
}

// Waits until standard input can be read, with the watched signal blocked
// except inside ppoll, so that an interrupt that comes just after the prompt
// was written (before the read starts) still ends the wait. False when the
// wait was interrupted. Input already in stdin's buffer needs no wait.
static bool wait_for_input(void)
{
    if (watched_flag == nullptr || stdin->_IO_read_ptr < stdin->_IO_read_end)
        return true;
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, watched_signal);
    sigprocmask(SIG_BLOCK, &block, &old);
    bool ready = *watched_flag == 0;
    if (ready) {
        sigset_t during = old;
        sigdelset(&during, watched_signal);
        pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        int n;
        while ((n = ppoll(&pfd, 1, nullptr, &during)) < 0 && errno == EINTR && *watched_flag == 0) {
        }
        ready = n >= 0 || errno != EINTR;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ready;
}

int ntp_readline_init(const char *prompt)
{
    if (prompt != nullptr) {
        std::free(lineedit_prompt);
        lineedit_prompt = estrdup(prompt);
    }
    ntp_readline_initted = 1;
    return 1;
}

void ntp_readline_uninit(void)
{
    std::free(lineedit_prompt);
    lineedit_prompt = nullptr;
    ntp_readline_initted = 0;
}

char *ntp_readline(int *pcount)
{
    if (!ntp_readline_initted)
        return nullptr;

    *pcount = 0;
    if (lineedit_prompt != nullptr) {
        fputs(lineedit_prompt, stderr);
        fflush(stderr);
    }

    if (lineedit_prompt != nullptr && !wait_for_input()) {
        *pcount = NTP_READLINE_INTERRUPTED;
        fputc('\n', stderr);
        return nullptr;
    }

    char line_buf[512];
    errno = 0;
    const char *line = fgets(line_buf, sizeof(line_buf), stdin);
    if (line == nullptr || line_buf[0] == '\0') {
        if (line == nullptr && ferror(stdin) && errno == EINTR) {
            clearerr(stdin);
            *pcount = NTP_READLINE_INTERRUPTED;
        }
        fputc('\n', stderr);
        return nullptr;
    }
    *pcount = static_cast<int>(std::strlen(line_buf));
    return estrdup(line_buf);
}
