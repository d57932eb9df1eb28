// The configuration scanner: turns the startup file (with the files it
// includes) or a remote configuration text into the grammar's tokens.
//
// It keeps the include stack, the line and column of every lexeme (for the
// syntax messages), the keyword table, the classification of words into
// integers, unsigned integers, doubles, strings and keywords, and the
// follow-by rule that makes the words after some keywords plain strings.
// Main thread only; one text is scanned at a time.
#pragma once

#include <cstdio>
#include <string>

#include "remote_config.h"

#define MAXINCLUDELEVEL 5  // include levels above the main file
#define MAX_LEXEME 1024    // characters in one lexeme

// One open input: a file, or a remote text (no stream).
struct config_input_file {
    std::string fname;      // file name, or "remote config from <sender>"
    FILE *fpi = nullptr;    // the stream; NULL for remote text
    int line_no = 1;        // current position
    int col_no = 1;
    int prev_line_col_no = 0;   // column at which the previous line ended (-1 after use)
    int prev_token_line_no = 0; // where the most recent lexeme began
    int prev_token_col_no = 0;
    int err_line_no = 0;        // position of the most recent syntax error
    int err_col_no = 0;
    int pushback = -1;          // a character given back, -1 none
};

// Include stack: slot 0 the main file, 1..5 included files.
extern config_input_file *fp[MAXINCLUDELEVEL + 1];
extern int curr_include_level;  // active slot; -1 once every file is closed
extern config_input_file *ip_file;  // the active input
extern int input_from_file;     // 1 reading files, 0 scanning remote_config
extern int old_config_style;    // 1: newline ends a command; 0 (simulate): ';'
extern int follow_mode;         // follow-by class set by the last keyword or '='
extern char yytext[MAX_LEXEME + 1];
extern const char special_chars[];  // "{}(),;|="

// Opens path into a new record (line 1, column 1, its own copy of the name);
// NULL when the file cannot be opened.
config_input_file *F_OPEN(const char *path, const char *mode);
// Closes the stream; frees the record when that succeeded. The fclose result.
int FCLOSE(config_input_file *stream);

// Makes rec the active input for the remote text in remote_config, named
// "remote config from <sender>" (at most 127 characters), and clears
// input_from_file. The caller keeps rec alive for the parse.
void lex_begin_remote(config_input_file *rec, const char *sender);

// The next token code (0 at the end of input); sets yylval.
int yylex(void);
// Keyword text of a token code, "(keyword not found)" when it has none.
const char *keyword(int token);
// The token's symbol name ("T_Server", "$end", "'='"); "$undefined" for
// codes the grammar does not know.
const char *token_name(int token);
// A newly allocated copy of str, in double quotes when, written bare where
// the scanner's follow-by class is `follow` (keyword_follow_class of the
// keyword before it), it would not scan back as the same one string token:
// it holds a blank, a quote or a "#"; in the normal class (0) also a
// special character, a leading "-", or text that reads as a keyword or a
// number. Not when it begins with a quote, "-4" or "-6".
char *quote_if_needed_in(const char *str, int follow);
// The same in the normal class.
char *quote_if_needed(const char *str);
// The follow-by class of a keyword token: 0 the next word is classified
// normally, 1 it is a string, 2 every word to the end of the command is.
int keyword_follow_class(int token);

// --- for the grammar's actions
// The includefile statement: opens name (taken over) as the next level.
void lex_include_file(char *name);
// The end statement: in file input closes every level and ends the input.
void lex_end_input(void);
// Start line and column of the most recent lexeme.
int lex_lexeme_line(void);
int lex_lexeme_col(void);
// Remote text: the most recent lexeme's column with msg into the error text
// (counted). Does nothing for file input.
void lex_remote_error(const char *msg);
// Called by yyparse when a parse starts and ends.
void lex_parse_start(void);
void lex_parse_end(void);

// Tests: closes open inputs and restores the initial state.
void config_scanner_reset(void);
