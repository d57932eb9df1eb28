// The symmetric key file: one key per line, "keyno type key", "#" comments.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#include "keys.h"
#include "keys_digest.h"
#include "logging.h"

namespace {

constexpr size_t LINE_BUF = 512;  // 511 characters of a line are parsed
constexpr size_t MAX_LITERAL = 20;
constexpr size_t MAX_HEX_DIGITS = 40;

struct file_close {
    void operator()(FILE *fp) const { std::fclose(fp); }
};

// Read one line: its first LINE_BUF - 1 octets into buf (NUL-terminated, the
// newline dropped); the rest of an over-long line is discarded. False at the
// end of the file when nothing was read.
bool read_line(FILE *fp, char *buf)
{
    size_t used = 0;
    int c;
    bool any = false;
    while ((c = std::getc(fp)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (used < LINE_BUF - 1)
            buf[used++] = static_cast<char>(c);
    }
    buf[used] = '\0';
    return any;
}

// The next token: spaces and tabs are skipped; it ends at NUL, tab, newline,
// space or "#", which is overwritten with NUL. After a space or tab the
// cursor moves past it; otherwise it stays on the NUL. None when empty.
char *nexttok(char **str)
{
    char *cp = *str;
    while (*cp == ' ' || *cp == '\t')
        cp++;
    char *start = cp;
    while (*cp != '\0' && *cp != '\n' && *cp != ' ' && *cp != '\t' && *cp != '#')
        cp++;
    if (start == cp) {
        *cp = '\0';
        *str = cp;
        return nullptr;
    }
    if (*cp == ' ' || *cp == '\t') {
        *cp++ = '\0';
    } else {
        *cp = '\0';
    }
    *str = cp;
    return start;
}

// Decimal digits only, read without wrapping (saturates past 65535).
bool key_number(const char *token, u_long *value)
{
    u_long v = 0;
    for (const char *p = token; *p != '\0'; p++) {
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
        if (v <= NTP_MAXKEY)
            v = v * 10 + static_cast<u_long>(*p - '0');
    }
    *value = v;
    return true;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void read_key_line(char *line)
{
    char *cursor = line;
    char *token = nexttok(&cursor);
    if (token == nullptr)
        return;

    u_long number;
    if (!key_number(token, &number) || number == 0) {
        msyslog(LOG_ERR, "authreadkeys: cannot change key %s", token);
        return;
    }
    if (number > NTP_MAXKEY) {
        msyslog(LOG_ERR, "authreadkeys: key %s > %d reserved for Autokey", token, NTP_MAXKEY);
        return;
    }
    int keyno = static_cast<int>(number);

    token = nexttok(&cursor);
    if (token == nullptr) {
        msyslog(LOG_ERR, "authreadkeys: no key type for key %d", keyno);
        return;
    }
    int keytype = keys_nid_from_name(token);
    if (keytype == 0) {
        msyslog(LOG_ERR, "authreadkeys: invalid type for key %d", keyno);
        return;
    }
    unsigned size;
    if (keys_digest(keytype, &size) == nullptr) {
        msyslog(LOG_ERR, "authreadkeys: no algorithm for key %d", keyno);
        return;
    }
    if (size > KEYS_MAX_DIGEST) {
        keys_report_too_big(keytype, size);
        return;
    }

    token = nexttok(&cursor);
    if (token == nullptr) {
        msyslog(LOG_ERR, "authreadkeys: no key for key %d", keyno);
        return;
    }
    size_t len = std::strlen(token);
    if (len <= MAX_LITERAL) {
        MD5auth_setkey(static_cast<keyid_t>(keyno), keytype,
                       reinterpret_cast<const u_char *>(token), static_cast<int>(len));
        return;
    }
    u_char secret[MAX_HEX_DIGITS / 2];
    size_t digits = len < MAX_HEX_DIGITS ? len : MAX_HEX_DIGITS;
    size_t octets = digits / 2;
    for (size_t i = 0; i < digits; i++) {
        if (hexval(token[i]) < 0) {
            msyslog(LOG_ERR, "authreadkeys: invalid hex digit for key %d", keyno);
            OPENSSL_cleanse(secret, sizeof(secret));
            return;
        }
    }
    for (size_t j = 0; j < octets; j++)
        secret[j] = static_cast<u_char>((hexval(token[2 * j]) << 4) | hexval(token[2 * j + 1]));
    MD5auth_setkey(static_cast<keyid_t>(keyno), keytype, secret, static_cast<int>(octets));
    OPENSSL_cleanse(secret, sizeof(secret));
}

} // namespace

bool authreadkeys(const char *file)
{
    std::unique_ptr<FILE, file_close> fp(std::fopen(file, "r"));
    if (!fp) {
        msyslog(LOG_ERR, "authreadkeys: file %s: %m", file);
        return false;
    }
    INIT_SSL();
    auth_delkeys();

    char buf[LINE_BUF];
    while (read_line(fp.get(), buf))
        read_key_line(buf);
    OPENSSL_cleanse(buf, sizeof(buf));
    return true;
}
