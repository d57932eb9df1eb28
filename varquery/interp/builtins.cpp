// The built-in commands both query programs share (see builtins.h).
#include "builtins.h"

#include <cstring>
#include <sys/socket.h>

#include "exit_hook.h"
#include "keys.h"
#include "logging.h"
#include "query_transport.h"

// Carries out the commands that show or change the query settings: timeout, delay, host, key ID,
// key type, password and debug level. Most handlers follow one pattern: with nargs 0 they print
// the current value, otherwise they check the argument and store it in a shared variable that
// later requests use. passwd builds on keyid and keytype, because it files the password under the
// ID and type set at that moment. host and version go through the running profile, so interp must
// be set first. ip_version_arg and yes_no_setting are helpers that a program's own converter and
// commands can call.
int ip_version_arg(const char *str, command_arg *argp)
{
    if (std::strcmp(str, "-4") == 0) {
        argp->ival = 4;
    } else if (std::strcmp(str, "-6") == 0) {
        argp->ival = 6;
    } else {
        std::fputs("***Version must be either 4 or 6\n", interp_stderr);
        return 0;
    }
    return 1;
}

// One millisecond as an l_fp fraction (2^32 / 1000, truncated).
static constexpr u_int32 FRAC_PER_MS = 4294967;

void timeout(parsed_command *pcmd, FILE *fp)
{
    struct timeval *tv = &tvout;
    if (pcmd->nargs == 0) {
        int val = static_cast<int>(tv->tv_sec * 1000 + tv->tv_usec / 1000);
        std::fprintf(fp, "primary timeout %d ms\n", val);
        return;
    }
    unsigned long long ms = pcmd->argval[0].uval;
    tv->tv_sec = static_cast<time_t>(ms / 1000);
    // The remainder becomes microseconds: 2500 ms is stored as 2 s and 500000 us.
    tv->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
}

void auth_delay(parsed_command *pcmd, FILE *fp)
{
    l_fp *delay = &delay_time;
    if (pcmd->nargs == 0) {
        l_fp d = *delay;
        // A negative delay is negated on the copy first, so that seconds and fraction can be read
        // as a plain magnitude; the sign is printed separately.
        const bool neg = L_ISNEG(&d);
        if (neg)
            L_NEG(&d);
        unsigned long ms = static_cast<unsigned long>(d.l_ui) * 1000 + d.l_uf / FRAC_PER_MS;
        std::fprintf(fp, "delay %s%lu ms\n", neg ? "-" : "", ms);
        return;
    }
    long long val = pcmd->argval[0].ival;
    const bool neg = val < 0;
    // Subtracting from unsigned zero gives the magnitude even for the most negative long long,
    // which a signed negation could not represent.
    unsigned long long mag =
        neg ? 0ULL - static_cast<unsigned long long>(val) : static_cast<unsigned long long>(val);
    delay->l_ui = static_cast<u_int32>(mag / 1000);
    // The largest product, 999 * 4294967 = 4290672033, still fits in 32 bits. 1500 ms gives 1 s
    // and 500 * 4294967, which the display above divides back to exactly 500.
    delay->l_uf = static_cast<u_int32>((mag % 1000) * FRAC_PER_MS);
    if (neg)
        L_NEG(delay);
}

// The host that stays open after a failed change.
static void host_remains(FILE *fp)
{
    const char *cur = current_host();
    if (cur != nullptr)
        std::fprintf(fp, "current host remains %s\n", cur);
    else
        std::fputs("still no current host\n", fp);
}

void host(parsed_command *pcmd, FILE *fp)
{
    // Reset on every call, so that a family chosen by an earlier "host -6" does not carry over to
    // this one.
    ai_fam_templ = ai_fam_default;
    if (pcmd->nargs == 0) {
        const char *cur = current_host();
        if (cur != nullptr)
            std::fprintf(fp, "current host is %s\n", cur);
        else
            std::fputs("no current host\n", fp);
        return;
    }

    size_t i = 0;
    // Only with two arguments is the first one a family switch; a single argument is taken as the
    // host name, with i left at 0.
    if (pcmd->nargs == 2) {
        const char *fam = pcmd->argval[0].string;
        if (std::strcmp(fam, "-4") == 0) {
            ai_fam_templ = AF_INET;
        } else if (std::strcmp(fam, "-6") == 0) {
            ai_fam_templ = AF_INET6;
        } else {
            host_remains(fp);
            return;
        }
        i = 1;
    }
    if (interp->openhost(pcmd->argval[i].string, ai_fam_templ))
        std::fprintf(fp, "current host set to %s\n", current_host());
    else
        host_remains(fp);
}

void passwd(parsed_command *pcmd, FILE *fp)
{
    // The ID is asked for only while none is set. It is kept afterwards, so the next passwd goes
    // straight to the password.
    if (info_auth_keyid == 0) {
        unsigned long id = getkeyid("Keyid: ");
        if (interrupted)
            return;
        if (id == 0) {
            std::fputs("Keyid must be defined\n", fp);
            return;
        }
        info_auth_keyid = static_cast<keyid_t>(id);
    }
    // typed is set only for a password read at the prompt, and marks a buffer to be overwritten
    // with zeros after use.
    char *typed = nullptr;
    const char *pass;
    if (pcmd->nargs >= 1) {
        pass = pcmd->argval[0].string;
    } else {
        typed = getpass_keytype(info_auth_keytype);
        pass = typed;
        if (interrupted) {
            std::memset(typed, 0, std::strlen(typed));
            return;
        }
    }
    if (pass[0] == '\0') {
        std::fputs("Password unchanged\n", fp);
        return;
    }
    // pass may be the same buffer as typed, so the key has to be stored before that buffer is
    // cleared.
    authusekey(info_auth_keyid, info_auth_keytype, reinterpret_cast<const u_char *>(pass));
    authtrust(info_auth_keyid, 1);
    if (typed != nullptr)
        std::memset(typed, 0, std::strlen(typed));
}

// Words must match in full: "y" draws the "What?" and leaves the flag alone.
void yes_no_setting(parsed_command *pcmd, FILE *fp, int *flag, const char *on_text,
                    const char *off_text)
{
    if (pcmd->nargs == 0) {
        std::fputs(*flag ? on_text : off_text, fp);
        return;
    }
    const char *word = pcmd->argval[0].string;
    if (std::strcmp(word, "yes") == 0)
        *flag = 1;
    else if (std::strcmp(word, "no") == 0)
        *flag = 0;
    else
        std::fputs("What?\n", interp_stderr);
}

void hostnames(parsed_command *pcmd, FILE *fp)
{
    yes_no_setting(pcmd, fp, &showhostnames, "hostnames being shown\n",
                   "hostnames not being shown\n");
}

void setdebug(parsed_command *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        std::fprintf(fp, "debug level is %d\n", debug);
        return;
    }
    const char *word = pcmd->argval[0].string;
    if (std::strcmp(word, "no") == 0) {
        debug = 0;
    } else if (std::strcmp(word, "more") == 0) {
        debug++;
    } else if (std::strcmp(word, "less") == 0) {
        debug--;
    } else {
        // An unknown word returns here, before the line that reports a new level.
        std::fputs("What?\n", fp);
        return;
    }
    std::fprintf(fp, "debug level set to %d\n", debug);
}

void quit(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    (void)fp;
    closehost();
    // Buffered output is written out before lib_exit ends the run.
    std::fflush(interp_stdout);
    lib_exit(0);
}

void keyid(parsed_command *pcmd, FILE *fp)
{
    keyid_t *id = &info_auth_keyid;
    if (pcmd->nargs == 0) {
        if (*id == 0)
            std::fputs("no keyid defined\n", fp);
        else
            std::fprintf(fp, "keyid is %lu\n", static_cast<unsigned long>(*id));
        return;
    }
    unsigned long long n = pcmd->argval[0].uval;
    // Checked before the cast to keyid_t can shorten the number. 0 passes and makes the ID
    // undefined again, so passwd will ask for one.
    if (n > NTP_MAXKEY) {
        std::fputs("Invalid key identifier\n", fp);
        return;
    }
    *id = static_cast<keyid_t>(n);
}

void version(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    // The profile holds the address of the version pointer, so the text is looked up when the
    // command runs.
    std::fprintf(fp, "%s\n", *interp->version);
}

void keytype(parsed_command *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        std::fprintf(fp, "keytype is %s with %lu octet digests\n", keytype_name(info_auth_keytype),
                     static_cast<unsigned long>(info_auth_hashlen));
        return;
    }
    // The length goes to a local first, so type and digest length change together or, for an
    // unknown name, not at all.
    size_t digest_len = 0;
    int type = keytype_from_text(pcmd->argval[0].string, &digest_len);
    if (type == 0) {
        std::fprintf(fp, "keytype must be 'md5'%s\n", " or a digest type provided by OpenSSL");
        return;
    }
    info_auth_keytype = type;
    info_auth_hashlen = digest_len;
}
