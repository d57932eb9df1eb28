// Remote configuration: one configuration line (":config"), a file of them
// ("config-from-file"), and saving the daemon's configuration. Every
// request is authenticated; the daemon's replies are printed as they come.
#include <cstdlib>
#include <cstring>
#include <string>

#include "interp.h"
#include "logging.h"
#include "ophandlers.h"
#include "transport.h"

// Longest file line sent, without its line end: a line and its newline fit
// one read of 511 characters.
static constexpr size_t MAX_CONFIG_LINE = 510;

void saveconfig(parsed_command *pcmd, FILE *fp)
{
    const char *filename = pcmd->argval[0].string;
    u_short rstatus;
    size_t rsize;
    const char *rdata;
    // The length passed leaves out the terminating zero. The reply is likewise handled by its
    // length, with "%.*s", so it needs no terminator. On a failed query nothing is written to fp.
    if (doquery(CTL_OP_SAVECONFIG, 0, 1, std::strlen(filename), filename, &rstatus, &rsize,
                &rdata) != 0)
        return;
    if (rsize == 0)
        std::fputs("(no response message, curiously)", fp);
    else
        std::fprintf(fp, "%.*s", static_cast<int>(rsize), rdata);
}

// The column of a reply that begins "column %d syntax error", or -1.
static long syntax_error_column(const std::string &reply)
{
    static const char head[] = "column ";
    static const char tail[] = " syntax error";
    if (reply.compare(0, sizeof(head) - 1, head) != 0)
        return -1;
    // The sizes of head and tail include their terminating zero, hence the - 1. Once head has
    // matched, at cannot pass the end of reply, which keeps the later compare in range.
    size_t at = sizeof(head) - 1;
    size_t digits = 0;
    long col = 0;
    // Nine digits at most keep col below 10^9, within a 32-bit long. A tenth digit is left unread,
    // so the tail does not match and the result is -1. "column 12 syntax error" gives 12.
    while (at < reply.size() && reply[at] >= '0' && reply[at] <= '9' && digits < 9) {
        col = col * 10 + (reply[at++] - '0');
        digits++;
    }
    if (digits == 0 || reply.compare(at, sizeof(tail) - 1, tail) != 0)
        return -1;
    return col;
}

void config(parsed_command *pcmd, FILE *fp)
{
    (void)fp;
    const char *cfgcmd = pcmd->argval[0].string;
    if (debug > 2)
        std::fprintf(interp_stderr, "In Config\nKeyword = %s\nCommand = %s\n", pcmd->keyword,
                     cfgcmd);
    u_short rstatus;
    size_t rsize;
    const char *rdata;
    if (doquery(CTL_OP_CONFIGURE, 0, 1, std::strlen(cfgcmd), cfgcmd, &rstatus, &rsize, &rdata) !=
        0)
        return;

    // One trailing newline is dropped because the final print adds its own.
    std::string reply(rdata, rsize);
    if (!reply.empty() && reply.back() == '\n')
        reply.pop_back();
    FILE *out = interp_stdout;
    const long col = syntax_error_column(reply);
    // A column one past the end of the command is allowed, for an error found at its end. Larger
    // columns get no marker, but the reply is printed either way.
    if (col >= 0 && col <= static_cast<long>(std::strlen(cfgcmd)) + 1) {
        if (interactive)
            std::fprintf(out, "%s", std::string(std::strlen(interp->prompt) + 8, '_').c_str());
        else
            std::fprintf(out, "%s\n", cfgcmd);
        for (long i = 1; i < col; i++)
            std::fputc('_', out);
        std::fputs("^\n", out);
    }
    std::fprintf(out, "%s\n", reply.c_str());
}

void config_from_file(parsed_command *pcmd, FILE *fp)
{
    (void)fp;
    const char *filename = pcmd->argval[0].string;
    FILE *out = interp_stdout;
    if (debug > 2)
        std::fprintf(interp_stderr, "In Config\nKeyword = %s\nFilename = %s\n", pcmd->keyword,
                     filename);
    FILE *config_fd = std::fopen(filename, "r");
    if (config_fd == nullptr) {
        std::fprintf(out, "ERROR!! Couldn't open file: %s\n", filename);
        return;
    }
    std::fputs("Sending configuration file, one line at a time.\n", out);

    char *line = nullptr;
    size_t cap = 0;
    ssize_t got;
    int line_no = 0;
    bool stopped = false;
    // The interrupt is tested before the read, so no further line is taken once it is set.
    // Failures inside leave by break, not return, so that the buffer getline allocated and the
    // file are released below.
    while (!interrupted && (got = getline(&line, &cap, config_fd)) != -1) {
        line_no++;
        std::string text(line, static_cast<size_t>(got));
        const bool has_newline = !text.empty() && text.back() == '\n';
        if (text.size() - (has_newline ? 1 : 0) > MAX_CONFIG_LINE) {
            std::fprintf(out, "Line No: %d longer than %zu characters, not sent\n", line_no,
                         MAX_CONFIG_LINE);
            std::fputs("Subsequent lines not sent.\n", out);
            stopped = true;
            break;
        }
        // A last line without a newline gets one, so that what is sent has a uniform form. The
        // progress output also relies on it to end its own line.
        if (!text.empty() && !has_newline)
            text += '\n';

        u_short rstatus;
        size_t rsize = 0;
        const char *rdata = nullptr;
        int res = -1;
        // Up to three tries, ending at the first success. As res starts at -1, an interrupt before
        // the first try is reported as a failed query.
        for (int tries = 0; tries < 3 && res != 0 && !interrupted; tries++)
            res = doquery(CTL_OP_CONFIGURE, 0, 1, text.size(), text.data(), &rstatus, &rsize,
                          &rdata);
        if (res != 0) {
            std::fprintf(out, "Line No: %d query failed: %s", line_no, text.c_str());
            std::fputs("Subsequent lines not sent.\n", out);
            stopped = true;
            break;
        }
        // The newline goes first, then the carriage return before it: "ok\r\n" shrinks from 4 to
        // 2. The reply is printed in mid-line, where a line end would split the output.
        if (rsize > 0 && rdata[rsize - 1] == '\n')
            rsize--;
        if (rsize > 0 && rdata[rsize - 1] == '\r')
            rsize--;
        std::fprintf(out, "Line No: %d %.*s: %s", line_no, static_cast<int>(rsize), rdata,
                     text.c_str());
    }
    std::free(line);
    std::fclose(config_fd);
    // Printed just when the end of the file was reached without a refused line, a failed query or
    // an interrupt.
    if (!stopped && !interrupted)
        std::fputs("Done sending file\n", out);
}
