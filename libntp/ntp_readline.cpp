// Plain command-line reader (see ntp_readline.h).
#include "ntp_readline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"

char *lineedit_prompt = nullptr;
int ntp_readline_initted = 0;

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
