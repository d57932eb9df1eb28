// The text half of a mode 6 configuration request: copy the text into
// remote_config, log it with passwords masked, apply it and build the reply.
#include <cstring>
#include <string>

#include "config_apply.h"
#include "config_scanner.h"
#include "logging.h"
#include "remote_config.h"
#include "socktoa.h"

// The scanner's lexeme rules, enough to find the value after "pw": blanks
// separate lexemes, a newline ends a statement, "#" starts a comment to the
// end of the line, '"' quotes up to the next '"' or the end of the line, and
// outside follow-by mode the special characters stand alone. After "crypto"
// the words are keywords; the one after "pw" is a plain string (specials
// included), which is what gets masked.
std::string mask_config_secrets(const std::string &text) {
    static const char specials[] = "{}(),;|=";
    std::string out;
    size_t i = 0, n = text.size();
    bool crypto_stmt = false, first = true, mask_next = false;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
    };
    while (i < n) {
        char c = text[i];
        if (c == '\n') {
            crypto_stmt = false, first = true, mask_next = false;
            out += c, i++;
            continue;
        }
        if (blank(c)) {
            out += c, i++;
            continue;
        }
        if (!mask_next && std::strchr(specials, c) != nullptr && c != '\0') {
            out += c, i++;
            first = false;
            continue;
        }
        // one lexeme, from i to j
        size_t j = i;
        std::string word;
        bool comment = false, quoted = false;
        while (j < n) {
            char d = text[j];
            if (d == '#') {
                comment = true;
                break;
            }
            if (d == '\n' || blank(d) || (!mask_next && std::strchr(specials, d) != nullptr))
                break;
            if (d == '"') {
                quoted = true;
                j++;
                while (j < n && text[j] != '"' && text[j] != '\n') word += text[j++];
                if (j < n && text[j] == '"') j++;
                break;
            }
            word += d;
            j++;
        }
        if (mask_next && !word.empty()) {
            out += "****";
            mask_next = false;
        } else {
            out.append(text, i, j - i);
            if (!quoted && first && word == "crypto") crypto_stmt = true;
            if (!quoted && crypto_stmt && word == "pw") mask_next = true;
            if (!word.empty()) first = false;
        }
        i = j;
        if (comment) {
            size_t e = text.find('\n', i);
            if (e == std::string::npos) e = n;
            out.append(text, i, e - i);
            i = e;
        }
    }
    return out;
}

std::string config_remote_text(const char *text, size_t len, sockaddr_u *addr) {
    const size_t room = MAXLINE - 2;  // the added newline and the NUL
    remote_config_reset();
    const void *nul = std::memchr(text, '\0', len);
    if (nul != nullptr) len = static_cast<const char *>(nul) - text;
    std::string who = socktoa(addr);
    if (len > room) {
        input_from_file = 0;  // the refusal goes to the requester
        config_refusal(LOG_NOTICE, "configuration text longer than %lu octets, ignored",
                       static_cast<u_long>(room));
        input_from_file = 1;
        std::string reply(remote_config.err_msg, remote_config.err_pos);
        if (remote_config.no_errors)
            msyslog(LOG_NOTICE, "%d error in %s config", remote_config.no_errors, who.c_str());
        return reply;
    }
    std::memcpy(remote_config.buffer, text, len);
    if (len > 0 && remote_config.buffer[len - 1] != '\n') remote_config.buffer[len++] = '\n';
    remote_config.buffer[len] = '\0';
    remote_config.pos = 0;
    remote_config.err_pos = 0;
    remote_config.no_errors = 0;

    std::string shown = mask_config_secrets(std::string(remote_config.buffer, len));
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    msyslog(LOG_NOTICE, "%s config: %s", who.c_str(), shown.c_str());
    if (debug >= 1) mprintf("Got Remote Configuration Command: %s\n", shown.c_str());

    config_remotely(addr);

    if (remote_config.no_errors == 0) {
        std::strcpy(remote_config.err_msg, "Config Succeeded");
        remote_config.err_pos = static_cast<int>(std::strlen(remote_config.err_msg));
    }
    std::string reply(remote_config.err_msg, remote_config.err_pos);
    if (debug >= 1) mprintf("Reply: %s\n", reply.c_str());
    if (remote_config.no_errors)
        msyslog(LOG_NOTICE, "%d error in %s config", remote_config.no_errors, who.c_str());
    return reply;
}
