// Configuration scanner: keyword table, word classification, lexeme
// cutting, positions and the include stack.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config_harness.h"
#include "config_keyword_table.h"

namespace {

using cfgtest::TempFile;

// Feeds configuration text to the scanner, flattens the resulting tokens into one string and
// compares that with the expected one. The text comes in either through the remote buffer or
// through a temporary startup file; both paths then call yylex until it returns 0 and turn each
// token into text before the next call overwrites yylval. The scanner keeps its state in globals
// such as ip_file, fp, remote_config and follow_mode, so a scan starts with a reset, and the input
// source must be set before lex_parse_start. The include tests run the whole parser over files in
// a temporary directory and look at the commands it saved.
struct KeywordRow {
    int code;
    const char *sym;
    const char *word;
    int follby;
};
// The rows come from the same definition list for every token, with #sym turning the symbol into
// text. A row whose word is null is a token without a keyword, and the tests skip it.
const KeywordRow kRows[] = {
#define CFG_TOKEN(code, sym, word, cls) {code, #sym, word, cls},
#include "config_keywords.def"
#undef CFG_TOKEN
};

// One token as text: its symbol name and, for values, ":" and the value.
std::string describe(int token) {
    std::string s = token_name(token);
    char buf[64];
    switch (token) {
    case T_Integer: std::snprintf(buf, sizeof(buf), ":%d", yylval.Integer); s += buf; break;
    case T_U_int: std::snprintf(buf, sizeof(buf), ":%u", yylval.U_int); s += buf; break;
    // Seventeen significant digits are enough to tell any two doubles apart, and the Python script
    // below prints with the same format.
    case T_Double: std::snprintf(buf, sizeof(buf), ":%.17g", yylval.Double); s += buf; break;
    // The string is heap memory that passes to the caller of yylex, so it is freed here once
    // copied. Describing the same token twice would free it twice.
    case T_String:
        s += ":";
        s += yylval.String;
        std::free(yylval.String);
        break;
    default: break;
    }
    return s;
}

struct Scan {
    std::string tokens;              // tokens joined by blanks
    std::vector<std::string> where;  // "line:column" of each lexeme-bearing token
};

Scan drain(bool record_where = true) {
    Scan out;
    // The bound keeps a scanner that fails to reach its end from hanging the test; the cut token
    // list then shows up as a mismatch.
    for (int n = 0; n < 2000; n++) {
        int token = yylex();
        // Zero stands for the end of input, and also for a number in remote text that could not be
        // converted, so a short token list can mean either.
        if (token == 0) break;
        if (!out.tokens.empty()) out.tokens += " ";
        out.tokens += describe(token);
        // T_EOC has no lexeme and so no position of its own. The position belongs to the token
        // just returned and has to be read before the next yylex call.
        if (record_where && token != T_EOC && ip_file != nullptr)
            out.where.push_back(std::to_string(ip_file->prev_token_line_no) + ":" +
                                std::to_string(ip_file->prev_token_col_no));
    }
    return out;
}

// Scans raw text as a remote configuration (no newline added).
Scan lex_remote(const std::string &text) {
    cfgtest::reset_all();
    // No terminator is copied along, so the zero byte that ends the text must already be in the
    // buffer after the reset. Text beyond MAXLINE - 1 bytes is dropped without notice.
    std::memcpy(remote_config.buffer, text.data(), std::min(text.size(), size_t(MAXLINE - 1)));
    config_input_file rec;
    lex_begin_remote(&rec, "192.0.2.7");
    lex_parse_start();
    Scan s = drain();
    // Switches back to file input and clears ip_file, because rec is a local whose address was
    // handed to the scanner and is gone after the return.
    input_from_file = 1;
    ip_file = nullptr;
    return s;
}

// Scans text as the startup file.
Scan lex_file(const std::string &text) {
    cfgtest::reset_all();
    TempFile f(text);
    // Slot 0 is the bottom of the include stack. ip_file and curr_include_level have to agree with
    // it before the parse starts.
    fp[0] = F_OPEN(f.path().c_str(), "r");
    EXPECT_NE(fp[0], nullptr);
    ip_file = fp[0];
    curr_include_level = 0;
    lex_parse_start();
    Scan s = drain();
    config_scanner_reset();
    return s;
}

// Resets on both sides of a test, since the scanner's globals would otherwise carry over from one
// test into the next.
class ConfigScanner : public ::testing::Test {
protected:
    void SetUp() override {
        cfgtest::plain_logging();
        cfgtest::reset_all();
    }
    void TearDown() override { cfgtest::reset_all(); }
};

TEST_F(ConfigScanner, EveryKeywordGivesItsCodeAndClass) {
    int words = 0;
    for (const KeywordRow &r : kRows) {
        if (r.word == nullptr) continue;
        words++;
        // The trailing blank ends the word without ending the command, so the keyword is the sole
        // token. Text that stops right after a letter, such as "server x" in CutsLexemes, gives a
        // T_EOC as well.
        Scan s = lex_remote(std::string(r.word) + " ");
        // the keyword, then whatever its class makes of nothing: end of input
        EXPECT_EQ(s.tokens, r.sym) << r.word;
        // follow_mode still holds what this keyword set, because no further token came after it.
        EXPECT_EQ(follow_mode, r.follby) << r.word;
        EXPECT_STREQ(keyword(r.code), r.word);
        EXPECT_STREQ(token_name(r.code), r.sym);
    }
    // A fixed count, so that a keyword added to or lost from the list is noticed; it has to change
    // along with the list.
    EXPECT_EQ(words, 177);
}

// An accepting state has the same number as the token code of its word: T_Server is 398, so state
// 398 is where "server" ends. Scanning can then use the state reached as the token itself.
TEST_F(ConfigScanner, TrieHoldsExactlyTheKeywordCodesAsAcceptingStates) {
    std::set<int> codes, accepting;
    for (const KeywordRow &r : kRows)
        if (r.word != nullptr) codes.insert(r.code);
    int used = 0;
    // State 0 means no link, so it must stay empty.
    EXPECT_EQ(sst[0], 0u);
    for (int i = 1; i < SST_COUNT; i++) {
        if (sst[i] == 0) continue;
        used++;
        if (SS_FB(sst[i]) != FOLLBY_NON_ACCEPTING) accepting.insert(i);
        // Both links stay inside the table, so following them cannot index past its end.
        EXPECT_LT(SS_MATCH(sst[i]), SST_COUNT);
        EXPECT_LT(SS_OTHER(sst[i]), SST_COUNT);
    }
    // This count and the start state below pin the layout of the table and change whenever the
    // keyword set does.
    EXPECT_EQ(used, 824);
    EXPECT_EQ(accepting, codes);
    EXPECT_EQ(sst_start, 822);
}

TEST_F(ConfigScanner, KeywordsMatchWholeAndCaseSensitively) {
    // The first word stops at a state inside "server", the second and fourth run past the end of a
    // keyword, and the third differs in case. None of them may fall back to the keyword it
    // resembles.
    EXPECT_EQ(lex_remote("serve servers Server server_offsetx\n").tokens,
              "T_String:serve T_String:servers T_String:Server T_String:server_offsetx T_EOC");
    // Codes without a word give a fixed text instead of a null pointer, so the result can be
    // printed directly.
    EXPECT_STREQ(keyword(287), "(keyword not found)");
    EXPECT_STREQ(keyword(444), "(keyword not found)");
    EXPECT_STREQ(keyword(257), "(keyword not found)");
    EXPECT_STREQ(token_name(398), "T_Server");
    EXPECT_STREQ(token_name(444), "$undefined");
    EXPECT_STREQ(token_name(0), "$end");
    EXPECT_STREQ(token_name(','), "$undefined");
    EXPECT_STREQ(token_name('='), "'='");
}

// Classification: the same words from a file and from a remote text.
TEST_F(ConfigScanner, ClassifiesNumbersAndWords) {
    // Decimal digits give T_Integer up to 2147483647 and T_U_int from there to 4294967295. The
    // value decides and not the length, so 0002147483647 is still T_Integer, and a leading zero
    // does not mean octal: 010 is 10. A plus sign, point or exponent makes a double, and an
    // exponent without digits counts as none, so "1e" is 1. After server, the first two characters
    // of "-4x" are enough for the address family flag.
    struct Row {
        const char *text, *tokens;
    } rows[] = {
        {"010", "T_Integer:10"},
        {"0x10", "T_U_int:16"},
        {"0XfF", "T_U_int:255"},
        {"2147483647", "T_Integer:2147483647"},
        {"2147483648", "T_U_int:2147483648"},
        {"0002147483647", "T_Integer:2147483647"},
        {"4294967295", "T_U_int:4294967295"},
        {"-2147483648", "T_Integer:-2147483648"},
        {"-4", "T_Ipv4_flag"},
        {"-6", "T_Ipv6_flag"},
        {"-40", "T_Integer:-40"},
        {"server -4x", "T_Server T_Ipv4_flag"},
        {"server -6", "T_Server T_Ipv6_flag"},
        {"+5", "T_Double:5"},
        {"1e", "T_Double:1"},
        {"1E+", "T_Double:1"},
        {".5", "T_Double:0.5"},
        {"5.", "T_Double:5"},
        {"-0.25e1", "T_Double:-2.5"},
        {"1e-400", "T_Double:0"},
        {"1.2.3", "T_String:1.2.3"},
        {"+", "T_String:+"},
        {"0x1p3", "T_String:0x1p3"},
        {"inf", "T_String:inf"},
        {"1e5x", "T_String:1e5x"},
    };
    for (const Row &r : rows) {
        std::string expect = std::string(r.tokens) + " T_EOC";
        EXPECT_EQ(lex_file(std::string(r.text) + "\n").tokens, expect) << "file: " << r.text;
        EXPECT_EQ(lex_remote(std::string(r.text) + "\n").tokens, expect) << "remote: " << r.text;
    }
}

// A number that does not convert ends a remote parse (token value 0) and
// logs why; the words before it were delivered.
TEST_F(ConfigScanner, UnrepresentableNumbersEndRemoteText) {
    // The limits are passed by one: 4294967296 and 0x100000000 are both 2 to the power 32, and
    // -2147483649 is one below the smallest int. "0x" and "-" have the form of a number but no
    // digits, so they fail too instead of becoming strings.
    struct Row {
        const char *text, *message;
    } rows[] = {
        {"4294967296", "U_int cannot be represented: 4294967296"},
        {"99999999999999999999999", "U_int cannot be represented: 99999999999999999999999"},
        {"0x", "U_int cannot be represented: 0x"},
        {"0x100000000", "U_int cannot be represented: 0x100000000"},
        {"-2147483649", "Integer cannot be represented: -2147483649"},
        {"-", "Integer cannot be represented: -"},
        {"1e400", "Double too large to represent: 1e400"},
        {"-1e400", "Double too large to represent: -1e400"},
    };
    for (const Row &r : rows) {
        testing::internal::CaptureStderr();
        // The words after the number, on its own line and on the next, would add T_Server tokens
        // if scanning went on.
        Scan s = lex_remote(std::string("tos ") + r.text + " server\nserver\n");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.tokens, "T_Tos") << r.text;
        EXPECT_EQ(yylval.Integer, 0);
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
    }
}

TEST_F(ConfigScanner, UnrepresentableNumberInAFileEndsTheDaemon) {
    const char *texts[] = {"4294967296", "-2147483649", "0x", "-", "1e999"};
    for (const char *t : texts) {
        // The scan runs in a child process, so its exit leaves this process and the remaining
        // texts untouched. The pattern has two alternatives because doubles are reported in
        // different words from integers.
        EXPECT_EXIT(lex_file(std::string("tos ") + t + "\n"), testing::ExitedWithCode(1),
                    "cannot be represented|too large to represent")
            << t;
    }
}

TEST_F(ConfigScanner, CutsLexemes) {
    // A # outside quotes drops the rest of the line but not its T_EOC. A closing quote ends the
    // lexeme, so "a b"c gives two strings, while a quote opened inside a word joins it, so ab"c d"
    // gives one. A newline closes an open quote. Empty quotes give no token, yet they make the
    // next word a string: default after them is no longer T_Default. After setvar, a=b stays
    // whole, but an = standing alone is its own token. After logconfig, everything up to the end
    // of the line is a string, even server and 5.
    struct Row {
        std::string text, tokens;
    } rows[] = {
        {"server 192.0.2.1#comment iburst\n", "T_Server T_String:192.0.2.1 T_EOC"},
        {"abc#def\n", "T_String:abc T_EOC"},
        {"# only a comment\nserver\n", "T_EOC T_Server T_EOC"},
        {"restrict \"\" default\n", "T_Restrict T_String:default T_EOC"},
        {"restrict default\n", "T_Restrict T_Default T_EOC"},
        {"\"   \"\n", "T_EOC T_EOC"},
        {"server x", "T_Server T_String:x T_EOC"},
        {"setvar a=b\n", "T_Setvar T_String:a=b T_EOC"},
        {"setvar a = b c\n", "T_Setvar T_String:a '=' T_String:b T_String:c T_EOC"},
        {"logconfig =syncall +clockstatus server 5\n",
         "T_Logconfig T_String:=syncall T_String:+clockstatus T_String:server T_String:5 T_EOC"},
        {"pidfile \"a b\"c\n", "T_Pidfile T_String:a b T_String:c T_EOC"},
        {"pidfile ab\"c d\"\n", "T_Pidfile T_String:abc d T_EOC"},
        {"pidfile \"open\nserver\n", "T_Pidfile T_String:open T_EOC T_Server T_EOC"},
        {"pidfile \"open", "T_Pidfile T_String:open T_EOC"},
        {"pidfile \"x#y\"\n", "T_Pidfile T_String:x#y T_EOC"},
        {"trustedkey (1 ... 2),|;\n",
         "T_Trustedkey '(' T_Integer:1 T_Ellipsis T_Integer:2 ')' $undefined $undefined "
         "$undefined T_EOC"},
        {"setvar x={}\n", "T_Setvar T_String:x={} T_EOC"},
        {"\t  server\t\n\n", "T_Server T_EOC T_EOC"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(lex_file(r.text).tokens, r.tokens) << "file: " << r.text;
        EXPECT_EQ(lex_remote(r.text).tokens, r.tokens) << "remote: " << r.text;
    }
}

TEST_F(ConfigScanner, HighBytesAreSkippedInFilesAndKeptInRemoteText) {
    // Without the high byte the first word reads "ttl", which is a keyword, and the second is the
    // number 1. Kept in remote text, the same bytes turn both words into plain strings.
    EXPECT_EQ(lex_file("t\xe9tl 1\xff\n").tokens, "T_Ttl T_Integer:1 T_EOC");
    EXPECT_EQ(lex_remote("t\xe9tl 1\xff\n").tokens, "T_String:t\xe9tl T_String:1\xff T_EOC");
}

TEST_F(ConfigScanner, NulEndsRemoteText) {
    // The length is given because a constructor taking just the literal would stop at the embedded
    // zero: 8 characters, the zero, 8 more and the newline make 18.
    std::string text("server a\0server b\n", 18);
    Scan s = lex_remote(text);
    EXPECT_EQ(s.tokens, "T_Server T_String:a T_EOC");
    // Index 8 is the zero byte itself, so the read position stops on it and does not move past.
    EXPECT_EQ(remote_config.pos, 8);
    EXPECT_EQ(yylex(), 0);  // and stays there
}

TEST_F(ConfigScanner, CountsLinesAndColumnsFromOne) {
    const char *text = "server a\n  peer\tbc\n\n x";
    Scan f = lex_file(text);
    Scan r = lex_remote(text);
    std::vector<std::string> expect = {"1:1", "1:8", "2:3", "2:8", "4:2"};
    EXPECT_EQ(f.where, expect);
    EXPECT_EQ(r.where, expect);
}

TEST_F(ConfigScanner, LexemeLengthLimit) {
    // Exactly at the limit, so this length is still accepted; the 1025 characters below are not.
    std::string max(1024, 'a');
    EXPECT_EQ(lex_file(max + "\n").tokens, "T_String:" + max + " T_EOC");
    EXPECT_EQ(lex_remote(max.substr(0, 1000) + "\n").tokens,
              "T_String:" + max.substr(0, 1000) + " T_EOC");
    // 1020 letters and the four characters of " b c" make 1024, so the quotes do not count towards
    // the limit.
    std::string quoted_max = "\"" + std::string(1020, 'q') + " b c\"\n";
    EXPECT_EQ(lex_file(quoted_max).tokens,
              "T_String:" + std::string(1020, 'q') + " b c T_EOC");

    // The message shows the first 50 characters of the item, not the whole of it.
    std::string expect_msg = "configuration item on line 1 longer than limit of 1024, began with '" +
                             std::string(50, 'a') + "'";
    EXPECT_EXIT(lex_file(max + "a\n"), testing::ExitedWithCode(1), expect_msg);
    EXPECT_EXIT(lex_file("\"" + max + "a\"\n"), testing::ExitedWithCode(1), expect_msg);
}

// Quotes where a bare word would not scan back as the same one string:
// by the follow-by class of the keyword before it (0 classified, 1 string).
TEST_F(ConfigScanner, QuotesOnlyWhenNeeded) {
    // Blanks, tabs, # and quotes call for quoting in either class. Words that look like keywords
    // or numbers, and characters such as = or {, need it only where the word would be classified.
    // Text that starts with a quote comes back unchanged, and so does the empty string, since
    // empty quotes would give no token.
    struct Row {
        const char *in, *classified, *string;
    } rows[] = {
        {"plain", "plain", "plain"},
        {"A B", "\"A B\"", "\"A B\""},
        {"tab\there", "\"tab\there\"", "\"tab\there\""},
        {"hash#", "\"hash#\"", "\"hash#\""},
        {"in\"ner", "\"in\"ner\"", "\"in\"ner\""},
        {"a=b", "\"a=b\"", "a=b"},
        {"x{", "\"x{\"", "x{"},
        {"a;b", "\"a;b\"", "a;b"},
        {"server", "\"server\"", "server"},
        {"17", "\"17\"", "17"},
        {"0x1f", "\"0x1f\"", "0x1f"},
        {"6e5536", "\"6e5536\"", "6e5536"},
        {"-", "\"-\"", "-"},
        {"-x", "\"-x\"", "-x"},
        {"-4x", "-4x", "-4x"},  // the flag, even in quotes
        {"\"already", "\"already", "\"already"},
        {"192.0.2.1", "192.0.2.1", "192.0.2.1"},
        {"", "", ""},
    };
    for (const Row &r : rows) {
        // The result is heap memory that the caller frees, also when the text came back unchanged.
        char *q = quote_if_needed(r.in);
        EXPECT_STREQ(q, r.classified) << r.in;
        std::free(q);
        q = quote_if_needed_in(r.in, 1);
        EXPECT_STREQ(q, r.string) << r.in;
        std::free(q);
    }
    // Class 1 makes the next word a string, class 2 does so up to the end of the command, and
    // class 0 leaves the words to be classified.
    EXPECT_EQ(keyword_follow_class(T_Server), 1);
    EXPECT_EQ(keyword_follow_class(T_Logconfig), 2);
    EXPECT_EQ(keyword_follow_class(T_Restrict), 0);
}

TEST_F(ConfigScanner, DebugTraceHidesThePassword) {
    debug = 4;
    testing::internal::CaptureStdout();
    Scan s = lex_remote("crypto pw secret host h\n");
    std::string out = testing::internal::GetCapturedStdout();
    debug = 0;
    EXPECT_EQ(s.tokens, "T_Crypto T_Pw T_String:secret T_Host T_String:h T_EOC");
    // Masking affects the trace alone: the token still carries the real value, as the check above
    // shows. It covers the string after pw, and the one after host is printed in full again.
    EXPECT_EQ(out,
              "yylex: lexeme 'crypto' -> T_Crypto\n"
              "yylex: lexeme 'pw' -> T_Pw\n"
              "yylex: lexeme '****' -> T_String\n"
              "yylex: lexeme 'host' -> T_Host\n"
              "yylex: lexeme 'h' -> T_String\n"
              "\t<end of command>\n");
    EXPECT_EQ(out.find("secret"), std::string::npos);
}

// Python's int() and float() decide a generated batch of number lexemes
// independently of the scanner.
TEST_F(ConfigScanner, NumberClassesAgreeWithPython) {
    // A fixed seed gives the same batch on each run, so a lexeme that fails can be reproduced.
    std::mt19937 rng(20261221);
    const std::string alphabet = "0123456789-+.eExX";
    auto pick = [&](const std::string &from) { return from[rng() % from.size()]; };
    // The list starts with values on or near the limits, which random digits would rarely hit.
    std::vector<std::string> lexemes = {"0",          "00",         "2147483647", "2147483648",
                                        "4294967295", "-2147483648", "0x0",        "0xFFFFFFFF",
                                        "1e308",      "1.7976931348623157e308",    "4.9e-324",
                                        "123456789012345678901234567890.5e-3"};
    while (lexemes.size() < 600) {
        std::string s;
        int kind = rng() % 4;
        int len = 1 + rng() % 12;
        if (kind == 0) {  // decimal integers, signed
            if (rng() % 2) s += '-';
            for (int i = 0; i < len; i++) s += pick("0123456789");
        } else if (kind == 1) {  // hexadecimal
            s = rng() % 2 ? "0x" : "0X";
            // Zero to nine digits: none gives the bare prefix, which must fail, and nine can
            // exceed 32 bits.
            for (int i = 0; i < len % 10; i++) s += pick("0123456789abcdefABCDEF");
        } else if (kind == 2) {  // doubles
            if (rng() % 3 == 0) s += pick("+-");
            // len is at most 12, so len % 5 and len % 4 are not both 0 and the mantissa has at
            // least one digit. A len of 5, for example, gives none before the point and one after
            // it.
            for (int i = 0; i < len % 5; i++) s += pick("0123456789");
            if (rng() % 2) s += '.';
            for (int i = 0; i < len % 4; i++) s += pick("0123456789");
            if (rng() % 2) {
                s += pick("eE");
                if (rng() % 2) s += pick("+-");
                // The bound is drawn anew on each pass, which gives zero to three digits. Large
                // exponents overflow to the error case, and a missing one tests the bare "e".
                for (int i = 0; i < int(rng() % 4); i++) s += pick("0123456789");
            }
        } else {  // noise
            for (int i = 0; i < len; i++) s += pick(alphabet);
        }
        // The scanner makes flags of these two, while the script's rules would call them integers.
        if (s == "-4" || s == "-6" || s.empty()) continue;
        lexemes.push_back(s);
    }

    TempFile in([&] {
        std::string t;
        for (const auto &l : lexemes) t += l + "\n";
        return t;
    }(), ".txt");
    // The patterns are tried in the order integer, unsigned, double, string, and the order
    // matters: a lone "-" matches the integer form and fails there instead of ending up as a
    // string. float() rejects an exponent without digits, so that part is cut off first. The
    // script prints one line per lexeme, errors included, so that the results line up by index.
    const char *script = R"PY(
import re, sys
for line in open(sys.argv[1]):
    s = line.rstrip("\n")
    if re.fullmatch(r"-?[0-9]*", s) and (s.startswith("-") or int(s) <= 2**31 - 1):
        try:
            v = int(s)
        except ValueError:
            print("error"); continue
        print("T_Integer:%d" % v if -2**31 <= v else "error")
    elif re.fullmatch(r"0[xX][0-9a-fA-F]*|[0-9]+", s):
        base = 16 if s[:2] in ("0x", "0X") else 10
        digits = s[2:] if base == 16 else s
        if digits == "":
            print("error"); continue
        v = int(digits, base)
        print("T_U_int:%d" % v if v <= 2**32 - 1 else "error")
    elif re.fullmatch(r"[+-]?(?=\.?[0-9])[0-9]*(\.[0-9]*)?([eE][+-]?[0-9]*)?", s):
        t = re.sub(r"[eE][+-]?$", "", s)
        v = float(t)
        print("T_Double:%.17g" % v if v not in (float("inf"), float("-inf")) else "error")
    else:
        print("T_String:" + s)
)PY";
    TempFile py(script, ".py");
    FILE *p = popen(("/usr/bin/python3 " + py.path() + " " + in.path()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> expect;
    char buf[512];
    // A line has to fit in the buffer, since a longer one would be split and upset the count.
    while (std::fgets(buf, sizeof(buf), p)) {
        std::string l(buf);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        expect.push_back(l);
    }
    // A missing interpreter or a script that failed shows up here as a non-zero status, before any
    // results are compared.
    ASSERT_EQ(pclose(p), 0);
    // The loop below indexes expect by lexeme, so unequal sizes must stop the test.
    ASSERT_EQ(expect.size(), lexemes.size());

    int errors = 0;
    // Keeps the messages for rejected numbers out of the test output; the captured text is dropped
    // after the loop.
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < lexemes.size(); i++) {
        Scan s = lex_remote(lexemes[i] + "\n");
        // Cuts off the six characters of " T_EOC" that the newline added. No tokens at all means
        // that the number was rejected.
        std::string got = s.tokens.empty() ? "error" : s.tokens.substr(0, s.tokens.size() - 6);
        if (got == "error") errors++;
        EXPECT_EQ(got, expect[i]) << "lexeme " << lexemes[i];
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GT(errors, 0);  // the batch reaches the error paths too
}

// --- include files

class ConfigInclude : public ConfigScanner {
protected:
    void SetUp() override {
        ConfigScanner::SetUp();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/config-include-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        ConfigScanner::TearDown();
    }
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // parse opens the file.
        std::ofstream(path) << text;
        return path;
    }
    std::string dir;
};

TEST_F(ConfigInclude, ReadsFiveLevelsAndRefusesTheSixth) {
    std::string next = write("f6", "server s6\n");
    // Built from the innermost file outwards, because a file needs the path of the one it
    // includes. The main file is level 0 and f1 to f5 are levels 1 to 5, so f6 is the one refused.
    for (int level = 5; level >= 1; level--) {
        char name[8], text[256];
        std::snprintf(name, sizeof(name), "f%d", level);
        std::snprintf(text, sizeof(text), "includefile %s\nserver s%d\n", next.c_str(), level);
        next = write(name, text);
    }
    std::string main = write("main", "includefile " + next + "\nserver s0\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(cfgtest::parse_file(main), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // An include line comes before the server line in its file, so the deepest file that was
    // opened is saved first. s6 is missing, and the files around it are still read to their end.
    EXPECT_EQ(cfgtest::saved(),
              "server s5\nserver s4\nserver s3\nserver s2\nserver s1\nserver s0\n");
    EXPECT_EQ(err,
              "getconfig: Maximum include file level exceeded.\n"
              "getconfig: Maximum include file level exceeded.\n");  // terminal and log
}

TEST_F(ConfigInclude, SelfIncludeStopsAtLevelFive) {
    std::string self = dir + "/self";
    write("self", "includefile " + self + "\nserver x\n");
    testing::internal::CaptureStderr();
    cfgtest::parse_file(self);
    std::string err = testing::internal::GetCapturedStderr();
    std::string six;
    // Six copies are read: the file itself at level 0 and five nested ones. The innermost include
    // is refused, but the line after it still counts.
    for (int i = 0; i < 6; i++) six += "server x\n";
    EXPECT_EQ(cfgtest::saved(), six);
    EXPECT_NE(err.find("Maximum include file level exceeded"), std::string::npos);
}

TEST_F(ConfigInclude, MissingFileIsReportedAndSkipped) {
    std::string missing = dir + "/missing";
    // The rest of the line after the missing name is parsed as a command of its own, so server b
    // is kept.
    std::string main = write("main", "server a\nincludefile " + missing + " server b\nserver c\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfgtest::parse_file(main), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfgtest::saved(), "server a\nserver b\nserver c\n");
    std::string msg = "getconfig: Couldn't open <" + missing + ">\n";
    // The message appears twice, as it does for the level limit.
    EXPECT_EQ(err, msg + msg);
}

TEST_F(ConfigInclude, IncludedFileFollowsItsLine) {
    // The last line counts as complete at the end of the file, so in2 does not run together with
    // m2.
    std::string inc = write("inc", "server in1\nserver in2");  // no final newline
    std::string main = write("main", "server m1\nincludefile " + inc + "\nserver m2\n");
    EXPECT_EQ(cfgtest::parse_file(main), 0);
    EXPECT_EQ(cfgtest::saved(), "server m1\nserver in1\nserver in2\nserver m2\n");
}

TEST_F(ConfigInclude, EndClosesEveryLevel) {
    // Neither the words after end on its line nor the lines below it are saved, and the including
    // file is not resumed, so m2 is missing as well.
    std::string inc = write("inc", "server in1\nend server ignored\nserver never\n");
    std::string main = write("main", "server m1\nincludefile " + inc + "\nserver m2\n");
    int level = 0;
    EXPECT_EQ(cfgtest::parse_file(main, 0, &level), 0);
    // The level drops below 0 once the startup file itself is closed, which is also why fp[0] is
    // null.
    EXPECT_EQ(level, -1);
    EXPECT_EQ(cfgtest::saved(), "server m1\nserver in1\n");
    EXPECT_EQ(fp[0], nullptr);
}

TEST_F(ConfigInclude, EndInRemoteTextHasNoEffect) {
    // The line after end is still applied and no error is counted, unlike in a file.
    EXPECT_EQ(cfgtest::parse_remote("server a\nend\nserver b\n"), 0);
    EXPECT_EQ(cfgtest::saved(), "server a\nserver b\n");
    EXPECT_EQ(remote_config.no_errors, 0);
}

TEST_F(ConfigInclude, RemoteIncludefileIsRefused) {
    std::string inc = write("inc", "server in\n");
    testing::internal::CaptureStderr();
    cfgtest::parse_remote("includefile " + inc + "\nserver a\n");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfgtest::saved(), "server a\n");
    EXPECT_EQ(remote_config.no_errors, 1);
    // "includefile " takes 12 columns, so the refused name starts at column 13. The command on the
    // next line is still applied.
    EXPECT_EQ(std::string(remote_config.err_msg),
              "column 13 remote includefile ignored");
}

}  // namespace
