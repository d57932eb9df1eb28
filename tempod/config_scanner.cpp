// Configuration scanner: reading characters from the include stack or the
// remote text, cutting lexemes, and classifying them into tokens.
#include "config_scanner.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "config_keyword_table.h"
#include "config_parser.hpp"
#include "exit_hook.h"
#include "init_lib.h"
#include "logging.h"

// The grammar's token codes are the list's codes.
#define CFG_TOKEN(code, sym, word, cls) static_assert(sym == code, #sym " has code " #code);
#include "config_keywords.def"
#undef CFG_TOKEN

// Turns characters into grammar tokens, read from a stack of open files or from the text in
// remote_config, as input_from_file selects. Each yylex call skips blanks, gathers one lexeme in
// yytext, classifies it and leaves the value in yylval. get_next_char and push_back_char keep line
// and column in the active config_input_file. follow_mode and old_config_style carry over from one
// token to the next, so lex_parse_start has to run before the first token and ip_file has to be
// set by then. The include and end statements change the stack between tokens through
// lex_include_file and lex_end_input.
REMOTE_CONFIG_INFO remote_config;

config_input_file *fp[MAXINCLUDELEVEL + 1];
int curr_include_level;
config_input_file *ip_file;
int input_from_file = 1;
int old_config_style = 1;
int follow_mode;
char yytext[MAX_LEXEME + 1];
const char special_chars[] = "{}(),;|=";

// After the end statement: one T_EOC still to give, then end of input.
static int end_eoc_pending;
// The last token returned (the lexeme after "pw" is not shown in traces).
static int last_token;
// Stands in for ip_file once the end statement has closed every input.
static config_input_file closed_input;

// Indexed by token code minus FIRST_TOKEN_CODE, so config_keywords.def has to list its codes in
// ascending order without gaps. The static_asserts above compare each symbol with its code but do
// not check the order.
static const char *const symbol_names[KEYWORD_TEXTS] = {
#define CFG_TOKEN(code, sym, word, cls) #sym,
#include "config_keywords.def"
#undef CFG_TOKEN
};

// --- remote_config

void remote_config_append_error(int column, const char *msg) {
    // err_pos is the offset at which the text ends, so each message is appended to the earlier
    // ones; a negative offset counts as an empty text.
    int used = remote_config.err_pos;
    if (used < 0) used = 0;
    if (used < MAXLINE - 1) {
        size_t room = MAXLINE - used;
        int n = std::snprintf(remote_config.err_msg + used, room, "column %d %s", column, msg);
        // snprintf returns the untruncated length. With 10 octets of room and a message of 25,
        // used grows by 9, which leaves err_pos on the closing NUL and inside err_msg.
        if (n > 0) used += (size_t)n < room ? n : (int)room - 1;
        remote_config.err_pos = used;
    }
    // Counted even when the text had no room left, because config_remote_text reports success when
    // this count is 0.
    remote_config.no_errors++;
}

void remote_config_reset(void) {
    // Clears text, positions and error count in one step, which requires the structure to stay
    // plain data without constructors.
    std::memset(&remote_config, 0, sizeof(remote_config));
}

// --- inputs

config_input_file *F_OPEN(const char *path, const char *mode) {
    config_input_file *rec = new config_input_file;
    rec->fname = path;
    rec->fpi = std::fopen(path, mode);
    if (rec->fpi == nullptr) {
        delete rec;
        return nullptr;
    }
    return rec;
}

int FCLOSE(config_input_file *stream) {
    // A record without a stream counts as closed successfully and is freed.
    int rc = stream->fpi != nullptr ? std::fclose(stream->fpi) : 0;
    if (rc == 0) delete stream;
    return rc;
}

// Resets position and pushback through a fresh record, but leaves remote_config.pos alone: the
// caller has to fill the buffer and set pos before the first token is read.
void lex_begin_remote(config_input_file *rec, const char *sender) {
    char name[128];
    std::snprintf(name, sizeof(name), "remote config from %s", sender);
    *rec = config_input_file();
    rec->fname = name;
    ip_file = rec;
    input_from_file = 0;
}

// A newline is a blank here too. Where it ends a command, callers have to test is_eoc as well, or
// the end of the statement would be skipped.
static bool is_blank(int ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

static bool is_eoc(int ch) {
    return old_config_style ? ch == '\n' : ch == ';';
}

static bool is_special(int ch) {
    // The range test comes first because strchr would find the closing NUL for 0, and EOF is
    // negative.
    return ch > 0 && ch < 128 && std::strchr(special_chars, ch) != nullptr;
}

// The next character of the active input, EOF at its end.
static int get_next_char(config_input_file *in) {
    int ch;
    // The character given back goes first and is counted again below, since push_back_char took it
    // out of the position.
    if (in->pushback >= 0) {
        ch = in->pushback;
        in->pushback = -1;
    } else if (input_from_file) {
        if (in->fpi == nullptr) return EOF;
        // Octets from 128 up are dropped from files without advancing the column. Remote text
        // keeps them.
        do
            ch = std::getc(in->fpi);
        while (ch != EOF && ch >= 128);
        if (ch == EOF) return EOF;
    } else {
        if (remote_config.pos < 0 || remote_config.pos >= MAXLINE) return EOF;
        ch = (unsigned char)remote_config.buffer[remote_config.pos];
        // pos stays on the NUL, so further reads report the end again.
        if (ch == '\0') return EOF;
        remote_config.pos++;
    }
    in->col_no++;
    if (ch == '\n') {
        // Remembers where the line ended so that push_back_char can undo the newline. A newline
        // read at column 20 stores 21, and giving it back yields line - 1, column 20.
        in->prev_line_col_no = in->col_no;
        in->line_no++;
        in->col_no = 1;
    }
    return ch;
}

// Gives a character back; the next read delivers it again.
static void push_back_char(config_input_file *in, int ch) {
    // One newline can be undone this way, and pushback holds a single character, so a read has to
    // come between two calls.
    if (ch == '\n') {
        in->col_no = in->prev_line_col_no;
        in->prev_line_col_no = -1;
        in->line_no--;
    }
    in->col_no--;
    in->pushback = ch;
}

// --- keyword table

const char *keyword(int token) {
    if (token < FIRST_TOKEN_CODE || token > LAST_TOKEN_CODE) return "(keyword not found)";
    const char *text = keyword_text[token - FIRST_TOKEN_CODE];
    return *text != '\0' ? text : "(keyword not found)";
}

// Special characters not listed here, such as ',' or ';', come out as "$undefined".
const char *token_name(int token) {
    switch (token) {
    case 0: return "$end";
    case 256: return "error";
    case '=': return "'='";
    case '(': return "'('";
    case ')': return "')'";
    case '{': return "'{'";
    case '}': return "'}'";
    default: break;
    }
    if (token >= FIRST_TOKEN_CODE && token <= LAST_TOKEN_CODE)
        return symbol_names[token - FIRST_TOKEN_CODE];
    return "$undefined";
}

// The keyword code of a lexeme (setting follow_mode from it), or 0.
static int is_keyword(const char *lexeme, int *pfollowedby) {
    // Walks the trie: SS_OTHER moves along the alternatives for one position until the character
    // fits, then SS_MATCH goes down to the next position. State 0 on either path means that no
    // keyword fits.
    int s = sst_start;
    for (size_t i = 0; lexeme[i] != '\0'; i++) {
        int ch = (unsigned char)lexeme[i];
        while (s != 0 && SS_CH(sst[s]) != ch) s = SS_OTHER(sst[s]);
        if (s == 0) return 0;
        if (lexeme[i + 1] == '\0') {
            // The lexeme ended inside a longer keyword. *pfollowedby keeps its old value, as in
            // the other failing cases, so an ordinary word does not disturb follow_mode.
            if (SS_FB(sst[s]) == FOLLBY_NON_ACCEPTING) return 0;
            *pfollowedby = SS_FB(sst[s]);
            // The accepting state's index is the token code, so no further lookup is needed.
            return s;
        }
        s = SS_MATCH(sst[s]);
    }
    // Reached only for an empty lexeme; any other one returns in the loop at its last character at
    // the latest.
    return 0;
}

// --- classification

static bool is_digit(int ch) { return ch >= '0' && ch <= '9'; }
static bool is_xdigit(int ch) {
    return is_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Optional '-' then decimal digits only (a lone '-' qualifies); without a
// sign at most 2147483647.
static bool is_integer(const char *s) {
    bool neg = *s == '-';
    const char *p = neg ? s + 1 : s;
    for (const char *q = p; *q; q++)
        if (!is_digit((unsigned char)*q)) return false;
    // Negative numbers pass whatever their size; yylex checks their range after strtol and also
    // refuses the lone '-'.
    if (neg) return true;
    if (*p == '\0') return false;
    while (*p == '0' && p[1] != '\0') p++;  // leading zeros do not count
    size_t len = std::strlen(p);
    // Strings of equal length compare like numbers: "2147483647" passes, "2147483648" does not and
    // goes on to is_u_int.
    return len < 10 || (len == 10 && std::strcmp(p, "2147483647") <= 0);
}

// "0x"/"0X" and hexadecimal digits (possibly none), or decimal digits only.
static bool is_u_int(const char *s) {
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (const char *q = s + 2; *q; q++)
            if (!is_xdigit((unsigned char)*q)) return false;
        return true;
    }
    if (*s == '\0') return false;
    for (const char *q = s; *q; q++)
        if (!is_digit((unsigned char)*q)) return false;
    return true;
}

// [+-] digits [. digits] (one digit at least) [eE [+-] digits*].
static bool is_double(const char *s) {
    const char *p = s;
    int digits = 0;
    if (*p == '+' || *p == '-') p++;
    while (is_digit((unsigned char)*p)) p++, digits++;
    if (*p == '.') {
        p++;
        while (is_digit((unsigned char)*p)) p++, digits++;
    }
    if (digits == 0) return false;
    if (*p == 'e' || *p == 'E') {
        p++;
        if (*p == '+' || *p == '-') p++;
        while (is_digit((unsigned char)*p)) p++;
    }
    return *p == '\0';
}

// Would str, written bare where the scanner's follow-by class is `follow`,
// scan back as this one string token? Never when it holds a blank, a
// quote or a comment sign (the lexeme would end or change there). In the
// normal class (0) also not when it holds a special character, begins with
// '-' or reads as a keyword or a number; after a keyword that makes the
// next word (1) or every word (2) a string, those are strings already. A
// string that begins with "-4" or "-6" scans as that flag even in quotes,
// and is left bare.
static bool needs_quotes(const char *str, int follow) {
    if (str[0] == '"') return false;  // quoted already
    if (str[0] == '-' && (str[1] == '4' || str[1] == '6')) return false;
    for (const char *p = str; *p; p++) {
        int ch = (unsigned char)*p;
        if (is_blank(ch) || ch == '"' || ch == '#') return true;
        if (follow == 0 && is_special(ch)) return true;
    }
    if (follow != 0) return false;
    if (str[0] == '-') return true;
    // A local variable takes the class, so that testing a string for the writer leaves the
    // scanner's follow_mode unchanged.
    int followed_by = 0;
    if (is_keyword(str, &followed_by) != 0) return true;
    return is_integer(str) || is_u_int(str) || is_double(str);
}

char *quote_if_needed_in(const char *str, int follow) {
    if (!needs_quotes(str, follow)) return estrdup(str);
    // Two quotes and the NUL. Either way the result is a new allocation that the caller frees.
    size_t len = std::strlen(str) + 3;
    char *quoted = static_cast<char *>(emalloc(len));
    std::snprintf(quoted, len, "\"%s\"", str);
    return quoted;
}

char *quote_if_needed(const char *str) { return quote_if_needed_in(str, 0); }

int keyword_follow_class(int token) {
    const char *text = keyword(token);
    int followed_by = 0;
    if (is_keyword(text, &followed_by) == 0) return 0;
    return followed_by;
}

// A lexeme that cannot become a token: from a file the daemon ends, from a
// remote text the parse ends (token value 0, end of input).
static int lex_fatal(void) {
    // The exit applies to files only; a remote request with a bad lexeme must not stop the daemon.
    if (input_from_file) lib_exit(1);
    yylval.Integer = 0;
    return 0;
}

static bool all_blank(const char *s) {
    for (; *s; s++)
        if (!is_blank((unsigned char)*s)) return false;
    return true;
}

static int finish_token(int token) {
    if (debug > 3) {
        // last_token still holds the token before this one, so it has to be read before the
        // assignment below; otherwise the word after "pw" would appear in the trace.
        if (token == T_EOC)
            mprintf("\t<end of command>\n");
        else
            mprintf("yylex: lexeme '%s' -> %s\n", last_token == T_Pw ? "****" : yytext,
                    token_name(token));
    }
    last_token = token;
    return token;
}

int yylex(void) {
    // lex_end_input has closed the files: one T_EOC completes the end statement, and the calls
    // after it return 0.
    if (input_from_file && curr_include_level < 0) {
        yytext[0] = '\0';
        if (end_eoc_pending) {
            end_eoc_pending = 0;
            yylval.Integer = T_EOC;
            return finish_token(T_EOC);
        }
        return 0;
    }
    if (ip_file == nullptr) return 0;

    bool quoted = false;
    for (;;) {
        config_input_file *in = ip_file;
        int ch;
        do
            ch = get_next_char(in);
        while (ch != EOF && is_blank(ch) && !is_eoc(ch));

        if (ch == EOF) {
            yytext[0] = '\0';
            // The end of the main file or of a remote text ends the input. An included file is
            // popped instead, and the T_EOC closes its last statement before the including file
            // continues.
            if (!input_from_file || curr_include_level <= 0) return 0;
            FCLOSE(fp[curr_include_level]);
            fp[curr_include_level] = nullptr;
            ip_file = fp[--curr_include_level];
            yylval.Integer = T_EOC;
            return finish_token(T_EOC);
        }
        if (is_eoc(ch)) {
            // Ends a follow-by class of 2, which otherwise makes each further word a string.
            follow_mode = 0;
            yytext[0] = (char)ch;
            yytext[1] = '\0';
            yylval.Integer = T_EOC;
            return finish_token(T_EOC);
        }
        if (follow_mode == 0 && is_special(ch)) {
            yytext[0] = (char)ch;
            yytext[1] = '\0';
            // The value after '=' is one plain string in the normal style; in the simulate style
            // it is classified like other words.
            if (ch == '=' && old_config_style) follow_mode = 1;
            yylval.Integer = ch;
            return finish_token(ch);
        }

        // a lexeme
        push_back_char(in, ch);
        // With the first character given back, the position is again the start of the lexeme,
        // which is what syntax messages report.
        in->prev_token_line_no = in->line_no;
        in->prev_token_col_no = in->col_no;
        size_t i = 0;
        bool too_long = false;
        auto store = [&](int c) {
            // 1024 characters fit; the 1025th marks the lexeme as too long rather than cutting it
            // silently.
            if (i >= MAX_LEXEME) {
                too_long = true;
                return;
            }
            yytext[i++] = (char)c;
        };
        for (;;) {
            ch = get_next_char(in);
            // A '#' also ends a lexeme in mid-word: abc#x yields abc. The newline that ends the
            // comment is given back below, so it still ends the statement.
            if (ch == '#') {  // a comment to the end of the line
                do
                    ch = get_next_char(in);
                while (ch != '\n' && ch != EOF);
                break;
            }
            if (ch == EOF || is_blank(ch) || is_eoc(ch) || (follow_mode == 0 && is_special(ch)))
                break;
            // Quoted text joins what stands directly before it, so ab"c d" is the single lexeme
            // "abc d". The closing quote ends the lexeme, as does the end of the line.
            if (ch == '"') {
                quoted = true;
                for (;;) {
                    ch = get_next_char(in);
                    if (ch == '"') {
                        ch = get_next_char(in);
                        break;
                    }
                    if (ch == '\n' || ch == EOF) break;
                    store(ch);
                    if (too_long) break;
                }
                break;
            }
            store(ch);
            if (too_long) break;
        }
        if (too_long) {
            yytext[MAX_LEXEME] = '\0';
            msyslog(LOG_ERR, "configuration item on line %d longer than limit of %lu, began with '%.50s'",
                    in->line_no, (u_long)MAX_LEXEME, yytext);
            return lex_fatal();
        }
        // At the end of input a newline is given back, so a last line without one still ends its
        // command. EOF itself could not be stored, since -1 means no pushback.
        push_back_char(in, ch == EOF ? '\n' : ch);
        yytext[i] = '\0';
        if (i == 0) continue;  // nothing but a comment or empty quotes

        int token;
        if (follow_mode != 0 || quoted) {
            if (yytext[0] == '-' && yytext[1] == '4') {
                token = T_Ipv4_flag;
            } else if (yytext[0] == '-' && yytext[1] == '6') {
                token = T_Ipv6_flag;
            } else {
                // Class 1 covers one word. The -4 and -6 flags do not use it up, so the address
                // after such a flag is still taken as a string.
                if (follow_mode == 1) follow_mode = 0;
                token = T_String;
            }
        } else if ((token = is_keyword(yytext, &follow_mode)) != 0) {
            // In the simulate style the special characters after this keyword have to stand alone,
            // which a follow-by class would prevent.
            if (!old_config_style && token == T_Server) follow_mode = 0;
        } else if (is_integer(yytext)) {
            errno = 0;
            char *end;
            long v = std::strtol(yytext, &end, 10);
            // The classes are tried from narrow to wide: 5 is an integer, 2147483648 and 0x10 are
            // unsigned, 1.5 is a double. Only negative numbers can still be out of range here.
            if (errno != 0 || end == yytext || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
                msyslog(LOG_ERR, "Integer cannot be represented: %s", yytext);
                return lex_fatal();
            }
            yylval.Integer = (int)v;
            return finish_token(T_Integer);
        } else if (is_u_int(yytext)) {
            bool hex = yytext[0] == '0' && (yytext[1] == 'x' || yytext[1] == 'X');
            const char *digits = hex ? yytext + 2 : yytext;
            errno = 0;
            char *end;
            unsigned long v = std::strtoul(digits, &end, hex ? 16 : 10);
            // "0x" without digits passed is_u_int and is refused here. The comparison with
            // UINT32_MAX matters where unsigned long has 64 bits.
            if (errno != 0 || *digits == '\0' || *end != '\0' || v > UINT32_MAX) {
                msyslog(LOG_ERR, "U_int cannot be represented: %s", yytext);
                return lex_fatal();
            }
            yylval.U_int = (u_int)v;
            return finish_token(T_U_int);
        } else if (is_double(yytext)) {
            errno = 0;
            double v = std::strtod(yytext, nullptr);
            // Only overflow is fatal; a value too small to represent is used as strtod returns it.
            if (errno == ERANGE && std::fabs(v) == HUGE_VAL) {
                msyslog(LOG_ERR, "Double too large to represent: %s", yytext);
                return lex_fatal();
            }
            yylval.Double = v;
            return finish_token(T_Double);
        } else {
            token = T_String;
        }

        if (token == T_String) {
            // Happens for quoted blanks such as " ", which count as the end of the command.
            if (all_blank(yytext)) {
                yylval.Integer = T_EOC;
                return finish_token(T_EOC);
            }
            // The grammar gets its own copy, because the next lexeme overwrites yytext.
            yylval.String = estrdup(yytext);
            return finish_token(T_String);
        }
        yylval.Integer = token;
        return finish_token(token);
    }
}

// --- the grammar's side

void lex_include_file(char *name) {
    if (!input_from_file) {
        yyerror("remote includefile ignored");
        std::free(name);
        return;
    }
    // The main file is level 0, so five nested files may be open. A refused or unreadable file is
    // reported, and scanning goes on in the current one.
    if (curr_include_level >= MAXINCLUDELEVEL) {
        std::fprintf(stderr, "getconfig: Maximum include file level exceeded.\n");
        msyslog(LOG_ERR, "getconfig: Maximum include file level exceeded.");
        std::free(name);
        return;
    }
    const char *path = FindConfig(name);
    config_input_file *rec = F_OPEN(path, "r");
    if (rec == nullptr) {
        std::fprintf(stderr, "getconfig: Couldn't open <%s>\n", path);
        msyslog(LOG_ERR, "getconfig: Couldn't open <%s>", path);
    } else {
        fp[++curr_include_level] = rec;
        ip_file = rec;
    }
    std::free(name);
}

void lex_end_input(void) {
    if (!input_from_file || curr_include_level < 0) return;
    // Keeps name and position after the records are freed, so ip_file stays valid for messages
    // about the end statement.
    if (ip_file != nullptr) closed_input = *ip_file;
    closed_input.fpi = nullptr;
    closed_input.pushback = -1;
    while (curr_include_level >= 0) {
        config_input_file *rec = fp[curr_include_level];
        if (rec != nullptr) FCLOSE(rec);
        fp[curr_include_level--] = nullptr;
    }
    ip_file = &closed_input;
    end_eoc_pending = 1;
}

int lex_lexeme_line(void) { return ip_file ? ip_file->prev_token_line_no : 0; }
int lex_lexeme_col(void) { return ip_file ? ip_file->prev_token_col_no : 0; }

void lex_remote_error(const char *msg) {
    if (!input_from_file) remote_config_append_error(lex_lexeme_col(), msg);
}

void lex_parse_start(void) {
    follow_mode = 0;
    old_config_style = 1;
    end_eoc_pending = 0;
    last_token = 0;
}

void lex_parse_end(void) {
    // The record belongs to the caller of lex_begin_remote and may be gone after the parse.
    if (!input_from_file) ip_file = nullptr;
    follow_mode = 0;
    old_config_style = 1;
}

void config_scanner_reset(void) {
    for (int i = MAXINCLUDELEVEL; i >= 0; i--) {
        if (fp[i] != nullptr) FCLOSE(fp[i]);
        fp[i] = nullptr;
    }
    curr_include_level = 0;
    ip_file = nullptr;
    input_from_file = 1;
    old_config_style = 1;
    follow_mode = 0;
    end_eoc_pending = 0;
    last_token = 0;
    yytext[0] = '\0';
    closed_input = config_input_file();
}
