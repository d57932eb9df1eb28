// Test-only driving of the configuration parser: parse a file or a remote
// text into the tree history the way the daemon's start-up and mode 6
// configure request do (without applying anything), and save the history.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "alloc.h"
#include "config_parser.hpp"
#include "config_scanner.h"
#include "config_tree.h"
#include "logging.h"
#include "remote_config.h"

namespace cfgtest {

// Back to a clean parser state: no trees, no open inputs, no errors.
inline void reset_all() {
    config_scanner_reset();
    config_tree_reset();
    remote_config_reset();
}

// Messages go to the terminal, without time stamp or process id.
inline void plain_logging() {
    syslogit = 0;
    msyslog_include_timestamp = 0;
    msyslog_term_pid = 0;
    debug = 0;
}

// Parses a file as the startup configuration; the tree goes to the
// history. Returns yyparse's result, or -1 when the file cannot be opened.
inline int parse_file(const std::string &path, time_t stamp = 0, int *level_after = nullptr) {
    init_syntax_tree(&cfgt);
    curr_include_level = 0;
    input_from_file = 1;
    fp[0] = F_OPEN(path.c_str(), "r");
    if (fp[0] == nullptr) return -1;
    ip_file = fp[0];
    int rc = yyparse();
    if (level_after != nullptr) *level_after = curr_include_level;
    cfgt.source.attr = 0;
    cfgt.source.type = T_String;
    cfgt.source.value.s = estrdup(path.c_str());
    cfgt.timestamp = stamp;
    cfgt_to_history();
    for (; curr_include_level >= 0; curr_include_level--) {
        if (fp[curr_include_level] != nullptr) FCLOSE(fp[curr_include_level]);
        fp[curr_include_level] = nullptr;
    }
    curr_include_level = 0;
    ip_file = nullptr;
    return rc;
}

// Parses text as a remote configuration from sender. The text is cut to
// leave room for the added newline and NUL, as the mode 6 server does.
inline int parse_remote(const std::string &text, const char *sender = "127.0.0.1",
                        time_t stamp = 0) {
    remote_config_reset();
    size_t len = text.size() < MAXLINE - 2 ? text.size() : MAXLINE - 2;
    std::memcpy(remote_config.buffer, text.data(), len);
    if (len > 0 && remote_config.buffer[len - 1] != '\n') remote_config.buffer[len++] = '\n';
    remote_config.buffer[len] = '\0';
    config_input_file rec;
    init_syntax_tree(&cfgt);
    lex_begin_remote(&rec, sender);
    int rc = yyparse();
    cfgt.source.attr = 1;
    cfgt.source.type = T_String;
    cfgt.source.value.s = estrdup(sender);
    cfgt.timestamp = stamp;
    cfgt_to_history();
    input_from_file = 1;
    ip_file = nullptr;
    return rc;
}

// The saved text of every tree of the history.
inline std::string saved(int comment = 0) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&buf, &size);
    if (mem == nullptr) return "<open_memstream failed>";
    dump_all_config_trees(mem, comment);
    std::fclose(mem);
    std::string out(buf, size);
    std::free(buf);
    return out;
}

// A temporary file holding text; removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string &text, const char *suffix = ".conf") {
        char tmpl[] = "/tmp/config-test-XXXXXX";
        int fd = mkstemp(tmpl);
        base_ = tmpl;
        path_ = base_ + suffix;
        if (fd >= 0) close(fd);
        FILE *f = std::fopen(path_.c_str(), "w");
        if (f != nullptr) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    ~TempFile() {
        unlink(path_.c_str());
        unlink(base_.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string base_, path_;
};

// Parses text as a startup file and returns the saved text (comment 0).
inline std::string file_to_saved(const std::string &text, int *rc = nullptr) {
    reset_all();
    TempFile f(text);
    int r = parse_file(f.path());
    if (rc != nullptr) *rc = r;
    return saved(0);
}

}  // namespace cfgtest
