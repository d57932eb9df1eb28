// Mode 6 variable text: items, decoders and the raw and cooked printers
// (see values.h).
#include "values.h"

#include <cstring>
#include <string>

#include "calendar.h"
#include "interp.h"
#include "names.h"
#include "numtoa.h"
#include "parse.h"
#include "socktoa.h"
#include "transport.h"

// Splits the text of a mode 6 reply into name and value items, decodes the values and prints them
// either nearly as received or in a form chosen by variable name. The cooked path takes one item
// at a time, looks up its format, decodes the value and passes the result to a writer that wraps
// lines; values that fail to decode are shown in visible form with a question mark. The item
// reader and the writer keep static state, so an item must be used before the next is read, and a
// listing must be started before its first item and ended after its last.
int rawmode = 0;

const variable_format cookedvars[16] = {
    {"leap", LP},      {"reach", OC},      {"refid", RF},      {"reftime", TS},
    {"clock", TS},     {"org", TS},        {"rec", TS},        {"xmt", TS},
    {"flash", FX},     {"srcadr", HA},     {"peeradr", HA},    {"dstadr", NA},
    {"filtdelay", AR}, {"filtoffset", AR}, {"filtdisp", AR},   {"filterror", AR},
};

// The index is the bit number in the flash value, so the order must not change. Bits beyond the
// last name show up in the hex number alone.
static const char *const tstflagnames[] = {
    "pkt_dup",     "pkt_bogus",   "pkt_unsync", "pkt_denied", "pkt_auth",
    "pkt_stratum", "pkt_header",  "pkt_autokey", "pkt_crypto", "peer_stratum",
    "peer_dist",   "peer_loop",   "peer_unreach",
};

// The C locale's classes, whatever the locale.
static bool is_white(u_char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Both limits include the closing zero, so the longest name is 255 characters and the longest
// value 2047.
static constexpr size_t NAME_LEN = 256;
static constexpr size_t VALUE_LEN = 2048;

// Reads one item and moves datap and datalen past it. Returns 1 with name and value in static
// buffers that the next call overwrites, the value being null for an item without "=". Returns 0
// at the end of the data and also for a malformed or overlong item; datap and datalen then stay as
// they were.
int nextvar(size_t *datalen, const char **datap, char **vname, char **vvalue)
{
    static char name[NAME_LEN];
    static char value[VALUE_LEN];

    const char *cp = *datap;
    const char *const cpend = cp + *datalen;

    // Skips commas and white space together, so empty items and the line ends left by the previous
    // call disappear here.
    while (cp < cpend && (*cp == ',' || is_white(static_cast<u_char>(*cp))))
        cp++;
    if (cp >= cpend)
        return 0;

    const char *np = cp;
    while (cp < cpend && *cp != ',' && *cp != '=' && *cp != '\r' && *cp != '\n')
        cp++;
    size_t len = static_cast<size_t>(cp - np);
    while (len > 0 && is_white(static_cast<u_char>(np[len - 1])))
        len--;
    // An overlong name is refused rather than cut, as a cut name could match another variable.
    if (len > NAME_LEN - 1)
        return 0;
    std::memcpy(name, np, len);
    name[len] = '\0';
    *vname = name;

    // The name ended without "=", so the item has no value. One separator is consumed to make
    // progress.
    if (cp >= cpend || *cp == ',' || *cp == '\r' || *cp == '\n') {
        if (cp < cpend)
            cp++;
        *datap = cp;
        *datalen = static_cast<size_t>(cpend - cp);
        *vvalue = nullptr;
        return 1;
    }

    cp++;  // the "="
    while (cp < cpend && (*cp == ' ' || *cp == '\t'))
        cp++;
    // np stays on the opening quote, so a quoted value is returned with its quotes, which decodets
    // relies on. Commas inside the quotes do not end the value.
    np = cp;
    if (cp < cpend && *cp == '"') {
        cp++;
        while (cp < cpend && *cp != '"')
            cp++;
        if (cp >= cpend)
            return 0;  // no closing quote
        cp++;
        // After the closing quote only the end, a comma or a carriage return may follow; "a"x is
        // refused.
        if (cp < cpend && *cp != ',' && *cp != '\r')
            return 0;
    } else {
        while (cp < cpend && *cp != ',' && *cp != '\r')
            cp++;
    }
    len = static_cast<size_t>(cp - np);
    if (len > VALUE_LEN - 1)
        return 0;
    while (len > 0 && is_white(static_cast<u_char>(np[len - 1])))
        len--;
    std::memcpy(value, np, len);
    value[len] = '\0';
    *vvalue = value;

    // A comma is consumed, while a carriage return is left for the next call to skip as white
    // space.
    if (cp < cpend && *cp == ',')
        cp++;
    *datap = cp;
    *datalen = static_cast<size_t>(cpend - cp);
    return 1;
}

// Exact, case-sensitive match. Names not in the table get PADDING, which cookedprint shows as
// received.
int varfmt(const char *varname)
{
    for (const variable_format &v : cookedvars)
        if (std::strcmp(v.name, varname) == 0)
            return v.fmt;
    return PADDING;
}

// Reads the number in names of the form stem.number: "addr.12" with stem "addr" gives 12. Returns
// -1 for another stem, for no digits, or for anything after them.
long item_index(const char *name, const char *stem)
{
    const size_t len = std::strlen(stem);
    if (std::strncmp(name, stem, len) != 0 || name[len] != '.')
        return -1;
    const char *cp = name + len + 1;
    if (!is_digit(*cp))
        return -1;
    long idx = 0;
    for (; is_digit(*cp); cp++) {
        idx = idx * 10 + (*cp - '0');
        // Checked at each digit, so a long run of digits is refused before idx can grow much
        // beyond 32 bits.
        if (idx > 0xffffffffL)
            return -1;
    }
    return *cp == '\0' ? idx : -1;
}

// --- the wrapped writer

static size_t out_chars;
// Characters on the current line, which decides the wrapping; out_chars covers the whole listing
// and tells whether a separator or a final newline is due.
static size_t out_linecount;

// Must come before the first output of a listing, or the counts of the previous one would put a
// separator in front.
void startoutput(void)
{
    out_chars = 0;
    out_linecount = 0;
}

void output(FILE *fp, const char *name, const char *value)
{
    const size_t len = std::strlen(name) + std::strlen(value);
    if (out_chars != 0) {
        // The 3 covers ", " and "=". With 40 characters on the line, an item of 29 ends at 72 and
        // stays; one of 30 moves to the next line. An item too long for any line is still written
        // whole.
        if (out_linecount + len + 3 > 72) {
            std::fputs(",\n", fp);
            out_linecount = 0;
        } else {
            std::fputs(", ", fp);
            out_linecount += 2;
        }
    }
    std::fputs(name, fp);
    std::fputc('=', fp);
    std::fputs(value, fp);
    out_chars += len + 1;
    out_linecount += len + 1;
}

void endoutput(FILE *fp)
{
    if (out_chars != 0)
        std::fputc('\n', fp);
}

// Prints up to 8 values in columns. Blanks make up for names shorter than 11 characters, so
// "filtdelay" gets 2 and the first columns of several arrays line up.
void outputarr(FILE *fp, const char *name, int narr, const l_fp *lfp)
{
    char buf[128];
    size_t n = 0;
    for (size_t i = std::strlen(name); i < 11; i++)
        buf[n++] = ' ';
    for (int i = 0; i < narr && i < 8; i++) {
        if (i != 0)
            buf[n++] = ' ';
        // Each text is both padded and cut to 7 characters, so the buffer holds at most 11 + 8 * 7
        // + 7 = 74 characters plus the zero.
        n += static_cast<size_t>(std::snprintf(buf + n, sizeof(buf) - n, "%7.7s",
                                                mfptoms(lfp[i].l_ui, lfp[i].l_uf, 2)));
    }
    buf[n] = '\0';
    output(fp, name, buf);
}

// Gives the hex value and the names of the bits set: 5 becomes "05 pkt_dup, pkt_unsync", and 0
// becomes "00 ok". Six static buffers are used in turn, so a result lasts until the sixth call
// after it. Text beyond 79 characters is cut.
const char *tstflags(unsigned long val)
{
    static char bufs[6][80];
    static int next;
    char *buf = bufs[next];
    next = (next + 1) % 6;

    char hex[24];
    std::snprintf(hex, sizeof(hex), "%02lx", val);
    std::string text = hex;
    if (val == 0) {
        text += " ok";
    } else {
        const char *sep = " ";
        for (size_t i = 0; i < sizeof(tstflagnames) / sizeof(tstflagnames[0]); i++) {
            if (val & (1UL << i)) {
                text += sep;
                text += tstflagnames[i];
                sep = ", ";
            }
        }
    }
    std::snprintf(buf, sizeof(bufs[0]), "%s", text.c_str());
    return buf;
}

// --- decoders

int rtdatetolfp(const char *str, l_fp *lfp)
{
    const char *cp = str;
    // A leading "-" stands for no time and gives the zero timestamp; the rest is not looked at.
    if (*cp == '-') {
        lfp->l_ui = lfp->l_uf = 0;
        return 1;
    }
    // Takes one or two digits, so "7" and "07" are the same. A third digit is left in place and
    // fails the separator check that follows.
    auto two_digits = [&cp](int *v) {
        if (!is_digit(*cp))
            return false;
        *v = *cp++ - '0';
        if (is_digit(*cp))
            *v = *v * 10 + (*cp++ - '0');
        return true;
    };

    int day, hour, minute, second;
    if (!two_digits(&day) || *cp++ != '-')
        return 0;
    int month = -1;
    for (int m = 0; m < 12; m++) {
        // strncmp stops at the closing zero, so a short text cannot be read past its end, and a
        // match proves that the 3 characters skipped below exist.
        if (std::strncmp(cp, months[m], 3) == 0) {
            month = m;
            break;
        }
    }
    if (month < 0)
        return 0;
    cp += 3;
    if (*cp++ != '-' || !is_digit(*cp))
        return 0;
    int year = 0;
    for (int i = 0; i < 4 && is_digit(*cp); i++)
        year = year * 10 + (*cp++ - '0');
    // Year 0 also means no time, and returns before the time of day is parsed.
    if (year == 0) {
        lfp->l_ui = lfp->l_uf = 0;
        return 1;
    }
    // The short-circuit order matters: cp moves on only after the part before it matched, so it
    // never passes the closing zero. Text after the seconds is refused.
    if (*cp++ != ' ' || !two_digits(&hour) || *cp++ != ':' || !two_digits(&minute) ||
        *cp++ != ':' || !two_digits(&second) || *cp != '\0')
        return 0;
    // the ranges caltontp accepts
    if (day > 32 || hour > 24 || minute > 60 || second > 60)
        return 0;
    // Short years pivot at 72: 71 becomes 2071 and 72 becomes 1972. Years from 100 up are taken as
    // written.
    if (year < 72)
        year += 2000;
    if (year < 100)
        year += 1900;

    struct calendar cal {};
    cal.year = static_cast<u_short>(year);
    cal.yearday = 0;
    // The month names are counted from 0, the calendar from 1.
    cal.month = static_cast<u_char>(month + 1);
    cal.monthday = static_cast<u_char>(day);
    cal.hour = static_cast<u_char>(hour);
    cal.minute = static_cast<u_char>(minute);
    cal.second = static_cast<u_char>(second);
    lfp->l_ui = caltontp(&cal);
    lfp->l_uf = 0;
    return 1;
}

// Chooses the decoder by the first characters: "0x" or a letter A to F means hex, a quote means a
// date. Anything else is tried as a decimal number first and then as a date.
int decodets(const char *str, l_fp *lfp)
{
    if (str[0] == '0' && (str[1] == 'x' || str[1] == 'X'))
        return hextolfp(str + 2, lfp);
    if (str[0] == '"') {
        // Takes the text between the quotes, at most 29 characters. A longer text is cut and left
        // for rtdatetolfp to judge.
        char buf[30];
        size_t b = 0;
        for (const char *cp = str + 1; *cp != '"' && *cp != '\0' && b < sizeof(buf) - 1; cp++)
            buf[b++] = *cp;
        buf[b] = '\0';
        return rtdatetolfp(buf, lfp);
    }
    if ((str[0] >= 'A' && str[0] <= 'F') || (str[0] >= 'a' && str[0] <= 'f'))
        return hextolfp(str, lfp);
    if (atolfp(str, lfp))
        return 1;
    return rtdatetolfp(str, lfp);
}

int decodetime(const char *str, l_fp *lfp) { return mstolfp(str, lfp); }

// A leading 0 selects the base: "0x10" goes to hextoint as "10" and "010" to octtoint, while "10"
// is read as a signed decimal. val is written here only on success.
int decodeint(const char *str, long *val)
{
    if (str[0] == '0') {
        unsigned long u;
        int ok = (str[1] == 'x' || str[1] == 'X') ? hextoint(str + 2, &u) : octtoint(str, &u);
        if (ok)
            *val = static_cast<long>(u);
        return ok;
    }
    return atoint(str, val);
}

int decodeuint(const char *str, unsigned long *val)
{
    if (str[0] == '0') {
        if (str[1] == 'x' || str[1] == 'X')
            return hextoint(str + 2, val);
        return octtoint(str, val);
    }
    return atouint(str, val);
}

// Decodes up to 8 values separated by white space and ignores what follows the eighth. An empty
// text succeeds with a count of 0.
int decodearr(const char *cp, int *narr, l_fp *lfparr)
{
    constexpr size_t ELEMENT_LEN = 59;
    l_fp vals[8];
    int n = 0;
    while (is_white(static_cast<u_char>(*cp)))
        cp++;
    while (n < 8 && *cp != '\0') {
        char buf[ELEMENT_LEN + 1];
        size_t b = 0;
        while (*cp != '\0' && !is_white(static_cast<u_char>(*cp))) {
            // An element of 60 or more characters fails the whole array instead of being split in
            // two.
            if (b >= ELEMENT_LEN)
                return 0;
            buf[b++] = *cp++;
        }
        buf[b] = '\0';
        if (!decodetime(buf, &vals[n]))
            return 0;
        n++;
        while (is_white(static_cast<u_char>(*cp)))
            cp++;
    }
    // Copied out after the last element has decoded, so a failure leaves the caller's array and
    // count untouched.
    for (int i = 0; i < n; i++)
        lfparr[i] = vals[i];
    *narr = n;
    return 1;
}

// --- visible forms

// The visible form of one octet into form (at most 4 characters and a
// zero); returns its length.
static size_t visible(u_char c, char *form)
{
    size_t n = 0;
    // The high bit turns into an "M-" prefix and the other seven bits are then shown as usual:
    // 0x81 gives "M-^A" and 0xff gives "M-^?", the longest forms.
    if (c & 0x80) {
        form[n++] = 'M';
        form[n++] = '-';
        c &= 0x7f;
    }
    if (c < ' ') {
        form[n++] = '^';
        form[n++] = static_cast<char>(c + '@');
    } else if (c == 0x7f) {
        form[n++] = '^';
        form[n++] = '?';
    } else {
        form[n++] = static_cast<char>(c);
    }
    form[n] = '\0';
    return n;
}

// Converts up to in_octets characters, or up to the first zero, into visible form. The result is
// always closed with a zero unless out_octets is 0, in which case out is not written. A null input
// gives an empty text.
char *atoascii(const char *in, size_t in_octets, char *out, size_t out_octets)
{
    if (out_octets == 0)
        return out;
    size_t o = 0;
    if (in != nullptr) {
        for (size_t i = 0; i < in_octets && in[i] != '\0'; i++) {
            char form[5];
            size_t flen = visible(static_cast<u_char>(in[i]), form);
            // A form is written whole or not at all, and one octet is kept back for the closing
            // zero.
            if (o + flen >= out_octets)
                break;
            std::memcpy(out + o, form, flen);
            o += flen;
        }
    }
    out[o] = '\0';
    return out;
}

// Goes by length alone, so a zero octet does not end the text but prints as "^@".
void makeascii(size_t length, const char *data, FILE *fp)
{
    for (size_t i = 0; i < length; i++) {
        char form[5];
        visible(static_cast<u_char>(data[i]), form);
        std::fputs(form, fp);
    }
}

void asciize(size_t length, const char *data, FILE *fp)
{
    makeascii(length, data, fp);
    std::fputc('\n', fp);
}

// --- printers

void rawprint(int datatype, size_t length, const char *data, int status, int quiet, FILE *fp)
{
    (void)datatype;
    if (!quiet)
        std::fprintf(fp, "status=0x%04x,\n", static_cast<unsigned>(status));
    for (size_t i = 0; i < length; i++) {
        const u_char c = static_cast<u_char>(data[i]);
        if (c == '\r') {
            // A carriage return that is not followed by a newline, including one at the very end,
            // is shown as "^M".
            if (i + 1 < length && data[i + 1] == '\n')
                continue;  // the line end as a newline alone
            makeascii(1, data + i, fp);
        } else if (is_white(c) || (c >= 0x20 && c < 0x7f)) {
            std::fputc(c, fp);
        } else {
            makeascii(1, data + i, fp);
        }
    }
}

// Prints the items through the wrapped writer. The switch either prints a decoded value at once,
// or sets shown or output_raw for the common code after it.
void cookedprint(int datatype, size_t length, const char *data, int status, int quiet, FILE *fp)
{
    if (!quiet)
        std::fprintf(fp, "status=%04x %s,\n", static_cast<unsigned>(status),
                     statustoa(datatype, status));
    startoutput();
    char *name;
    char *value;
    // name and value live in nextvar's static buffers, so an item is finished before the next
    // call. A malformed item ends the listing just as the end of the data does.
    while (nextvar(&length, &data, &name, &value)) {
        const int fmt = varfmt(name);
        char output_raw = 0;  // '*' as received, '?' undecodable
        const char *shown = nullptr;  // a short reference id, in visible form
        l_fp lfp;
        unsigned long uval;
        sockaddr_u hval;
        // the address forms take values of fewer than 80 characters only
        auto address = [&] { return value != nullptr && decodenetnum(value, &hval); };
        switch (fmt) {
        case PADDING:
            output_raw = '*';
            break;
        case TS:
            if (value == nullptr || !decodets(value, &lfp))
                output_raw = '?';
            else
                output(fp, name, prettydate(&lfp));
            break;
        case HA:
        case NA:
            if (!address())
                output_raw = '?';
            else
                output(fp, name, fmt == HA ? nntohost(&hval) : socktoa(&hval));
            break;
        case RF:
            // The address form is tried first; what does not decode as an address and has at most
            // four characters counts as a short identifier. Clock addresses are printed by
            // refnumtoa instead of as plain numbers.
            if (address()) {
                const bool refclock =
                    IS_IPV4(&hval) && (SRCADR(&hval) & 0xffff0000u) == 0x7f7f0000u;
                output(fp, name, refclock ? refnumtoa(&hval) : socktoa(&hval));
            } else if (value != nullptr && std::strlen(value) <= 4) {
                shown = value;
            } else {
                output_raw = '?';
            }
            break;
        case LP:
            // Shown as two binary digits, so 2 prints as "10"; values above 3 do not fit and count
            // as undecodable.
            if (value == nullptr || !decodeuint(value, &uval) || uval > 3) {
                output_raw = '?';
            } else {
                char b[3] = {(uval & 2) ? '1' : '0', (uval & 1) ? '1' : '0', '\0'};
                output(fp, name, b);
            }
            break;
        case OC:
            if (value == nullptr || !decodeuint(value, &uval)) {
                output_raw = '?';
            } else {
                char b[24];
                // Octal with at least three digits: 255 prints as "377" and 1 as "001".
                std::snprintf(b, sizeof(b), "%03lo", uval);
                output(fp, name, b);
            }
            break;
        case AR: {
            l_fp lfparr[8];
            int narr;
            if (value == nullptr || !decodearr(value, &narr, lfparr))
                output_raw = '?';
            else
                outputarr(fp, name, narr, lfparr);
            break;
        }
        case FX:
            if (value == nullptr || !decodeuint(value, &uval))
                output_raw = '?';
            else
                output(fp, name, tstflags(uval));
            break;
        default:
            std::fprintf(interp_stderr, "Internal error in cookedprint, %s=%s, fmt %d\n", name,
                         value != nullptr ? value : "", fmt);
            output_raw = '?';
            break;
        }
        if (shown != nullptr) {
            char bv[32];
            // Four characters take at most 4 * 4 = 16 in visible form, well within bv.
            output(fp, name, atoascii(shown, 4, bv, sizeof(bv)));
        } else if (output_raw != 0) {
            char bn[2 * NAME_LEN];
            char bv[2 * VALUE_LEN];
            atoascii(name, NAME_LEN, bn, sizeof(bn));
            // The size is given as one less than bv has, which leaves room for the "?" appended
            // below. An item without a value becomes an empty text and prints as "name=".
            atoascii(value, VALUE_LEN, bv, sizeof(bv) - 1);
            if (output_raw != '*')
                std::strcat(bv, "?");
            output(fp, bn, bv);
        }
    }
    endoutput(fp);
}

// rawmode picks the printer for the whole reply; both get the same data and status, and quiet
// suppresses the status line in either.
void printvars(size_t length, const char *data, int status, int sttype, int quiet, FILE *fp)
{
    if (rawmode)
        rawprint(sttype, length, data, status, quiet, fp);
    else
        cookedprint(sttype, length, data, status, quiet, fp);
}
