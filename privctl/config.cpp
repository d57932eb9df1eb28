// privctl's configuration requests (see config.h). Every item builder
// below starts again from the command's words, so that a request retried
// at implementation 2 is checked and built by that implementation's rules.
#include "config.h"

#include <cstring>

#include "commands.h"
#include "displays.h"
#include "names.h"
#include "parse.h"
#include "records.h"
#include "socktoa.h"
#include "transport.h"

namespace {

constexpr u_short DEFAULT_TRAP_PORT = 18447;
constexpr u_short RESM_NTPONLY = 0x2000;  // the match flag "ntpport"

// Peer configuration flags.
constexpr u_char CONF_FLAG_AUTHENABLE = 0x1;
constexpr u_char CONF_FLAG_PREFER = 0x2;
constexpr u_char CONF_FLAG_BURST = 0x4;
constexpr u_char CONF_FLAG_IBURST = 0x8;

constexpr int MINPOLL = 3, MAXPOLL = 17;

// The words of enable and disable.
const bittab sys_flag_names[] = {
    {0x40, "auth"},   {0x01, "bclient"}, {0x80, "calibrate"}, {0x08, "kernel"},
    {0x10, "monitor"}, {0x04, "ntp"},    {0x02, "pps"},       {0x20, "stats"},
};

// The counter groups of reset.
const bittab sreset[] = {
    {0x01, "allpeers"}, {0x02, "io"},   {0x04, "sys"}, {0x08, "mem"},
    {0x10, "timer"},    {0x20, "auth"}, {0x40, "ctl"},
};

// The row count N is deduced from the array, so these tables need no closing row. The comparison
// is exact and case-sensitive, and a null result is how callers learn that a word is unknown.
template <size_t N>
const bittab *find_name(const bittab (&rows)[N], const char *word)
{
    for (const bittab &row : rows)
        if (std::strcmp(row.string, word) == 0)
            return &row;
    return nullptr;
}

// The same lookup for the restriction tables, which are chosen at run time and so carry their own
// row count instead of having it deduced.
const bittab *find_name(const res_flag_table &tab, const char *word)
{
    for (size_t i = 0; i < tab.count; i++)
        if (std::strcmp(tab.rows[i].string, word) == 0)
            return &tab.rows[i];
    return nullptr;
}

// True (after the message) when an IPv6 address cannot go to the server.
bool ipv6_refused(const sockaddr_u *addr, int impl)
{
    // Only implementation 2 is refused here. The builders call this with the implementation they
    // are building for, so an IPv6 address can pass on the first try and be refused when the
    // request is retried.
    if (IS_IPV6(addr) && impl == IMPL_XNTPD_OLD) {
        std::fputs("***Server doesn't understand IPv6 addresses\n", interp_stderr);
        return true;
    }
    return false;
}

// True (after the message) when two addresses of one item differ in family.
bool families_mixed(const sockaddr_u *a, const sockaddr_u *b)
{
    if (AF(a) != AF(b)) {
        std::fputs("***Cannot mix IPv4 and IPv6 addresses\n", interp_stderr);
        return true;
    }
    return false;
}

// The 16 octets are already in network order, so they are copied as they stand, while IPv4
// addresses go through put_be32.
void put_addr6(u_char *p, const sockaddr_u *addr) { std::memcpy(p, &SOCK_ADDR6(addr), 16); }

// The request, signed, with the fallback to implementation 2; "done!" on
// success. Its result.
int change(int reqcode, item_builder build, const void *ctx, size_t esize, FILE *fp)
{
    // The call needs these three outputs, but nothing reads them afterwards: for a change request
    // only the result code counts. That code is returned so that doconfig can tell a format error
    // from other failures.
    size_t items, itemsize;
    const char *data;
    const int res = query_with_fallback(reqcode, 1, build, ctx, &items, &itemsize, &data, 0, esize);
    if (res == INFO_OKAY)
        std::fputs("done!\n", fp);
    return res;
}

// What an item builder needs besides the implementation.
struct words {
    const parsed_command *pcmd;
    FILE *fp;
};

// ---- associations

struct conf_words {
    const parsed_command *pcmd;
    FILE *fp;
    u_char hmode;
    // Set for addrefclock. It makes conf_item start at meaning::mode, and the words "keyid" and
    // "version" then fall through to the number branch, where they are refused.
    bool refclock;  // the first bare number is the clock's mode, no keyid or version words
    // Set by doconfig between its two attempts. It overrides the size that the implementation
    // would select and also rules out IPv6.
    bool oldest;    // the 16-octet item
};

// What the next bare number stands for. A keyword sets it and a number uses it up. With none, a
// further bare number is an error.
enum class meaning { keyid, version, minpoll, maxpoll, mode, none };

bool conf_item(int impl, const void *ctx, request_items *items)
{
    const conf_words &c = *static_cast<const conf_words *>(ctx);
    const parsed_command *pcmd = c.pcmd;
    // These values hold for whatever the command does not mention: version 3 and poll exponents 6
    // to 10. They are set afresh on each call, so a retry does not inherit anything from the
    // attempt before it.
    long keyid = 0, version = 3, minpoll = 6, maxpoll = 10, mode = 0;
    u_char flags = 0;
    // Bare numbers have a fixed order at the start. For a peer, "5 4 minpoll 4" gives key 5, then
    // version 4, after which a number needs a keyword before it, so minpoll becomes 4. For a clock
    // the first bare number is the mode and no second one may follow.
    meaning next = c.refclock ? meaning::mode : meaning::keyid;

    // the first word refused ends the command
    for (size_t i = 1; i < pcmd->nargs; i++) {
        const char *word = pcmd->argval[i].string;
        if (std::strcmp(word, "prefer") == 0) {
            flags |= CONF_FLAG_PREFER;
        } else if (std::strcmp(word, "burst") == 0) {
            flags |= CONF_FLAG_BURST;
        } else if (std::strcmp(word, "iburst") == 0) {
            flags |= CONF_FLAG_IBURST;
        } else if (!c.refclock && std::strcmp(word, "keyid") == 0) {
            next = meaning::keyid;
        } else if (!c.refclock && std::strcmp(word, "version") == 0) {
            next = meaning::version;
        } else if (std::strcmp(word, "minpoll") == 0) {
            next = meaning::minpoll;
        } else if (std::strcmp(word, "maxpoll") == 0) {
            next = meaning::maxpoll;
        } else {
            long val;
            // A negative number gets past this test even when no number is expected, so that it
            // reaches the more exact message below. The mode is limited here, 255 passing and 256
            // being refused, because it is later cut to one octet. The other values have their own
            // range checks after the loop.
            if (!atoint(word, &val) || (val >= 0 && next == meaning::none) ||
                (next == meaning::mode && val > 0xff)) {  // a mode goes into one octet
                std::fprintf(c.fp, "*** '%s' not understood\n", word);
                return false;
            }
            if (val < 0) {
                std::fprintf(interp_stderr, "*** Value '%s' should be unsigned\n", word);
                return false;
            }
            switch (next) {
            // A key id is followed by the version without any keyword, so "keyid 5 4" means the
            // same as "5 4". The other meanings end the run of bare numbers.
            case meaning::keyid: keyid = val; next = meaning::version; break;
            case meaning::version: version = val; next = meaning::none; break;
            case meaning::minpoll: minpoll = val; next = meaning::none; break;
            case meaning::maxpoll: maxpoll = val; next = meaning::none; break;
            case meaning::mode: mode = val; next = meaning::none; break;
            case meaning::none: break;
            }
        }
    }
    // Range errors are collected rather than returned at once, so a command with both a bad
    // version and bad poll values gets both messages before it is dropped.
    bool ok = true;
    // Key 0 means no key: the flag stays clear, and the key field is sent as 0.
    if (keyid != 0)
        flags |= CONF_FLAG_AUTHENABLE;
    if (version < 1 || version > 4) {
        std::fprintf(c.fp, "***invalid version number: %u\n", static_cast<unsigned>(version));
        ok = false;
    }
    // The limits are tested together with the defaults, so one word alone can fail. "minpoll 12"
    // is refused because maxpoll is still 10, while "minpoll 12 maxpoll 12" passes.
    if (minpoll < MINPOLL || minpoll > MAXPOLL || maxpoll < MINPOLL || maxpoll > MAXPOLL ||
        minpoll > maxpoll) {
        std::fprintf(c.fp, "***min/max-poll must be within %d..%d\n", MINPOLL, MAXPOLL);
        ok = false;
    }
    if (!ok)
        return false;

    const sockaddr_u *addr = &pcmd->argval[0].netnum;
    // the oldest item has no room for an IPv6 address either
    if (ipv6_refused(addr, c.oldest ? IMPL_XNTPD_OLD : impl))
        return false;
    u_char *p = items->data;
    items->count = 1;
    // The three sizes are prefixes of one layout. The fields up to the key id fill octets 0 to 15,
    // which is the whole oldest item, and the IPv6 flag at 144 begins just where the
    // implementation 2 item ends. The field writes below therefore suit all sizes, provided IPv6
    // was refused for the two shorter ones.
    items->size = c.oldest ? CONF_LEN_OLDEST : impl == IMPL_XNTPD_OLD ? CONF_LEN_V2 : CONF_LEN;
    if (IS_IPV6(addr)) {
        put_be32(p + 144, 1);
        put_addr6(p + 152, addr);
    } else {
        put_be32(p, SRCADR(addr));
    }
    p[4] = c.hmode;
    p[5] = static_cast<u_char>(version);
    p[6] = static_cast<u_char>(minpoll);
    p[7] = static_cast<u_char>(maxpoll);
    p[8] = flags;
    p[9] = static_cast<u_char>(mode);
    put_be32(p + 12, static_cast<u_int32>(keyid));
    return true;
}

void doconfig(parsed_command *pcmd, FILE *fp, u_char hmode, bool refclock)
{
    // Not const, because the second attempt changes the oldest member. change reads it through the
    // context pointer, so conf_item parses all the words again and builds the short item.
    conf_words c{pcmd, fp, hmode, refclock, false};
    // Only a format error leads to the second attempt. Success and every other failure end the
    // command here.
    if (change(REQ_CONFIG, conf_item, &c, CONF_LEN, fp) != INFO_ERR_FMT)
        return;
    std::fputs("***Retrying command with old conf_peer size\n", fp);
    c.oldest = true;
    (void)change(REQ_CONFIG, conf_item, &c, CONF_LEN, fp);
}

// The short peer address items of unconfig and preset: one per address,
// at most four, each by its own family.
bool address_items(int impl, const void *ctx, request_items *items)
{
    const parsed_command *pcmd = static_cast<const words *>(ctx)->pcmd;
    items->size = impl == IMPL_XNTPD_OLD ? UNCONF_LEN_V2 : UNCONF_LEN;
    // The type test ends the loop at the first argument that is not an address, and the limit of
    // four keeps it inside the argument row.
    for (size_t i = 0; i < pcmd->nargs && i < 4 && pcmd->argval[i].type == arg_address; i++) {
        const sockaddr_u *addr = &pcmd->argval[i].netnum;
        if (ipv6_refused(addr, impl))
            return false;
        // The count before the increment gives the offset, so with 24-octet items the third
        // address is written at 48. Counting goes on from the value handed in, which must
        // therefore be zero at the start.
        u_char *p = items->data + items->count++ * items->size;
        if (IS_IPV6(addr)) {
            put_be32(p + 4, 1);
            put_addr6(p + 8, addr);
        } else {
            put_be32(p, SRCADR(addr));
        }
    }
    return true;
}

// ---- system flags and counters

// One 4-octet word of the bits the words name; false after a message for
// each word the table lacks (and for reset the closing one).
template <size_t N>
bool bit_word(const words &w, const bittab (&rows)[N], bool counters, request_items *items)
{
    // Bits are combined with OR, so word order and repeats do not matter: "auth ntp" gives 0x40 |
    // 0x04 = 0x44. Unknown words do not stop the loop, so each one is reported, but a single one
    // is enough to keep the request from being sent.
    u_int32 bits = 0;
    bool ok = true;
    for (size_t i = 0; i < w.pcmd->nargs; i++) {
        const char *word = w.pcmd->argval[i].string;
        const bittab *row = find_name(rows, word);
        if (row != nullptr) {
            bits |= row->code;
            continue;
        }
        std::fprintf(w.fp, counters ? "Flag %s unknown\n" : "Unknown flag %s\n", word);
        ok = false;
    }
    if (!ok) {
        if (counters)
            std::fputs("Not done due to errors\n", w.fp);
        return false;
    }
    put_be32(items->data, bits);
    items->count = 1;
    items->size = 4;
    return true;
}

bool sys_flag_item(int, const void *ctx, request_items *items)
{
    return bit_word(*static_cast<const words *>(ctx), sys_flag_names, false, items);
}

bool reset_item(int, const void *ctx, request_items *items)
{
    return bit_word(*static_cast<const words *>(ctx), sreset, true, items);
}

// ---- restrictions

struct restrict_words {
    const parsed_command *pcmd;
    FILE *fp;
    bool del;  // delrestrict: access flags are not for it
};

// A run of one bits from the top, then only zero bits.
bool contiguous(u_int32 mask)
{
    // Adding 1 to a run of low one bits carries past all of them and leaves nothing in common. For
    // 0xffffff00 the inverse is 0xff, and 0xff & 0x100 is 0. For 0xff00ff00 the inverse 0x00ff00ff
    // plus 1 is 0x00ff0100, and 0x00ff0000 remains. A zero mask passes too, since its inverse
    // wraps to 0.
    const u_int32 inverse = ~mask;
    return (inverse & (inverse + 1)) == 0;
}

bool restrict_item(int impl, const void *ctx, request_items *items)
{
    const restrict_words &r = *static_cast<const restrict_words *>(ctx);
    const sockaddr_u *addr = &r.pcmd->argval[0].netnum;
    const sockaddr_u *mask = &r.pcmd->argval[1].netnum;
    // The family comparison comes first, so checking the address alone for IPv6 also covers the
    // mask.
    if (families_mixed(addr, mask) || ipv6_refused(addr, impl))
        return false;

    // the names of the table the current implementation reads
    const res_flag_table &access = res_access_table(impl);
    // Two separate words: "ntpport" goes into the match flags and everything found in the table
    // into the access flags. That is why delrestrict still accepts "ntpport" while it refuses the
    // access names.
    u_short aflags = 0, mflags = 0;
    bool ok = true;
    for (size_t i = 2; i < r.pcmd->nargs; i++) {
        const char *word = r.pcmd->argval[i].string;
        const bittab *row;
        if (std::strcmp(word, "ntpport") == 0) {
            mflags |= RESM_NTPONLY;
        } else if ((row = find_name(access, word)) != nullptr) {
            if (r.del) {
                std::fprintf(r.fp, "Flag %s inappropriate\n", word);
                ok = false;
            } else {
                aflags |= static_cast<u_short>(row->code);
            }
        } else {
            std::fprintf(r.fp, "Unknown flag %s\n", word);
            ok = false;
        }
    }
    u_int32 mask4 = 0;
    if (IS_IPV4(addr)) {
        // With address 0 the mask typed is ignored and 0 is sent, so the check below cannot fail
        // for it. Any other IPv4 address needs a contiguous mask.
        mask4 = SRCADR(addr) == 0 ? 0 : SRCADR(mask);
        if (!contiguous(mask4)) {
            std::fprintf(r.fp, "Invalid mask %s\n", socktoa(mask));
            ok = false;
        }
    }
    if (!ok)
        return false;

    u_char *p = items->data;
    items->count = 1;
    // The short item ends after the match flags at octet 10, so its 12 octets are the start of the
    // long one. The IPv6 flag and the two 16-octet addresses lie beyond it.
    items->size = impl == IMPL_XNTPD_OLD ? RESTRICT_ITEM_LEN_V2 : RESTRICT_ITEM_LEN;
    if (IS_IPV6(addr)) {
        put_be32(p + 12, 1);
        put_addr6(p + 16, addr);
        put_addr6(p + 32, mask);
    } else {
        put_be32(p, SRCADR(addr));
        put_be32(p + 4, mask4);
    }
    put_be16(p + 8, aflags);
    put_be16(p + 10, mflags);
    return true;
}

void restriction(parsed_command *pcmd, FILE *fp, int reqcode, bool del)
{
    const restrict_words r{pcmd, fp, del};
    (void)change(reqcode, restrict_item, &r, RESTRICT_ITEM_LEN, fp);
}

// ---- keys

// One 8-octet unsigned item per key id; the words beyond the row's four
// are converted by the same rule.
bool key_list_items(int, const void *ctx, request_items *items)
{
    const parsed_command *pcmd = static_cast<const words *>(ctx)->pcmd;
    items->size = 8;
    for (size_t i = 0; i < pcmd->nargs; i++) {
        // A copy, so that converting a word here leaves the command's own arguments unchanged for
        // a retry. Arguments already converted to a number are used directly.
        command_arg arg = pcmd->argval[i];
        if (arg.type != arg_unsigned && privctl_getarg(arg.string, arg_unsigned, &arg) != 1)
            return false;
        u_char *p = items->data + items->count++ * items->size;
        // The 64-bit value goes out high half first, so that the eight octets are in network order
        // as a whole.
        put_be32(p, static_cast<u_int32>(arg.uval >> 32));
        put_be32(p + 4, static_cast<u_int32>(arg.uval));
    }
    return true;
}

bool key_item(int, const void *ctx, request_items *items)
{
    const unsigned long long id = static_cast<const words *>(ctx)->pcmd->argval[0].uval;
    if (id > 0xffffffffULL) {
        std::fputs("Invalid key identifier\n", interp_stderr);  // key ids are 32 bits
        return false;
    }
    put_be32(items->data, static_cast<u_int32>(id));
    items->count = 1;
    items->size = 4;
    return true;
}

// ---- traps

bool trap_item(int impl, const void *ctx, request_items *items)
{
    const parsed_command *pcmd = static_cast<const words *>(ctx)->pcmd;
    const sockaddr_u *trap = &pcmd->argval[0].netnum;
    u_short port = DEFAULT_TRAP_PORT;
    if (pcmd->nargs > 1) {
        // The value is checked before it is narrowed to 16 bits, since 65536 would otherwise turn
        // into port 0. Without this argument the default port is used.
        if (pcmd->argval[1].uval > 0xffff) {
            std::fprintf(interp_stderr, "***Illegal port number %s\n", pcmd->argval[1].string);
            return false;
        }
        port = static_cast<u_short>(pcmd->argval[1].uval);
    }
    const sockaddr_u *local = nullptr;
    // The third argument counts only if it was really read as an address. Otherwise local stays
    // null and its field in the item is not written.
    if (pcmd->nargs > 2 && pcmd->argval[2].type == arg_address) {
        local = &pcmd->argval[2].netnum;
        if (families_mixed(trap, local))
            return false;
    }
    if (ipv6_refused(trap, impl))
        return false;

    u_char *p = items->data;
    items->count = 1;
    items->size = impl == IMPL_XNTPD_OLD ? TRAP_ITEM_LEN_V2 : TRAP_ITEM_LEN;
    if (IS_IPV6(trap)) {
        put_be32(p + 12, 1);
        if (local != nullptr)
            put_addr6(p + 16, local);
        put_addr6(p + 32, trap);
    } else {
        if (local != nullptr)
            put_be32(p, SRCADR(local));
        put_be32(p + 4, SRCADR(trap));
    }
    put_be16(p + 8, port);
    return true;
}

// ---- clocks

bool fudge_item(int, const void *ctx, request_items *items)
{
    const parsed_command *pcmd = static_cast<const words *>(ctx)->pcmd;
    const sockaddr_u *clock = &pcmd->argval[0].netnum;
    // Tested without regard to the implementation, unlike ipv6_refused, because the fudge item has
    // just four octets for the clock address in either case.
    if (!IS_IPV4(clock)) {
        std::fputs("***Server doesn't understand IPv6 addresses\n", interp_stderr);
        return false;
    }
    static const char *const selectors[] = {"time1", "time2", "val1", "val2", "flags"};
    const char *selector = pcmd->argval[1].string;
    const char *value = pcmd->argval[2].string;
    u_int32 which = 0;
    // The position in the table plus one is the number sent, "time1" giving 1 and "flags" giving
    // 5, so the order of the names is part of the protocol. 0 is left to mean not found.
    for (u_int32 i = 0; i < 5; i++)
        if (std::strcmp(selector, selectors[i]) == 0)
            which = i + 1;
    if (which == 0) {
        std::fprintf(interp_stderr, "What fudge is %s?\n", selector);
        return false;
    }
    l_fp time{};
    long val = 0;
    unsigned long bits = 0;
    bool converted;
    // The selector decides how the value is read: a fixed-point time, a signed integer, or
    // hexadecimal flags of which the low four bits are kept, so that "1f" becomes 0xf. The
    // variable that is not used stays zero and is still sent.
    if (which <= 2)
        converted = atolfp(value, &time);
    else if (which <= 4)
        converted = atoint(value, &val);
    else if ((converted = hextoint(value, &bits)))
        val = static_cast<long>(bits & 0xf);
    if (!converted) {
        std::fprintf(interp_stderr, "Unknown fudge parameter %s\n", value);
        return false;
    }

    u_char *p = items->data;
    items->count = 1;
    items->size = FUDGE_ITEM_LEN;
    put_be32(p, SRCADR(clock));
    put_be32(p + 4, which);
    put_be32(p + 8, time.l_ui);
    put_be32(p + 12, time.l_uf);
    put_be32(p + 16, static_cast<u_int32>(val));
    return true;
}

// A request of the given builder over the command's words.
void word_request(parsed_command *pcmd, FILE *fp, int reqcode, item_builder build, size_t esize)
{
    const words w{pcmd, fp};
    (void)change(reqcode, build, &w, esize, fp);
}

}  // namespace

void addpeer(parsed_command *pcmd, FILE *fp) { doconfig(pcmd, fp, 1, false); }
void addserver(parsed_command *pcmd, FILE *fp) { doconfig(pcmd, fp, 3, false); }
void addrefclock(parsed_command *pcmd, FILE *fp) { doconfig(pcmd, fp, 3, true); }
void broadcast(parsed_command *pcmd, FILE *fp) { doconfig(pcmd, fp, 5, false); }

void unconfig(parsed_command *pcmd, FILE *fp)
{
    word_request(pcmd, fp, REQ_UNCONFIG, address_items, UNCONF_LEN);
}

void preset(parsed_command *pcmd, FILE *fp)
{
    word_request(pcmd, fp, REQ_RESET_PEER, address_items, UNCONF_LEN);
}

void set(parsed_command *pcmd, FILE *fp)
{
    word_request(pcmd, fp, REQ_SET_SYS_FLAG, sys_flag_item, 4);
}

void sys_clear(parsed_command *pcmd, FILE *fp)
{
    // The same item as for enable. Only the request code decides whether the named bits are set or
    // cleared.
    word_request(pcmd, fp, REQ_CLR_SYS_FLAG, sys_flag_item, 4);
}

void new_restrict(parsed_command *pcmd, FILE *fp)
{
    restriction(pcmd, fp, REQ_RESADDFLAGS, false);
}

void unrestrict(parsed_command *pcmd, FILE *fp)
{
    restriction(pcmd, fp, REQ_RESSUBFLAGS, false);
}

void delrestrict(parsed_command *pcmd, FILE *fp) { restriction(pcmd, fp, REQ_UNRESTRICT, true); }

void reset(parsed_command *pcmd, FILE *fp)
{
    word_request(pcmd, fp, REQ_RESET_STATS, reset_item, 4);
}

void readkeys(parsed_command *pcmd, FILE *fp)
{
    // With no builder the request carries no items, and the arguments are not looked at.
    word_request(pcmd, fp, REQ_REREAD_KEYS, nullptr, 8);
}

void trustkey(parsed_command *pcmd, FILE *fp)
{
    word_request(pcmd, fp, REQ_TRUSTKEY, key_list_items, 8);
}

void untrustkey(parsed_command *pcmd, FILE *fp)
{
    word_request(pcmd, fp, REQ_UNTRUSTKEY, key_list_items, 8);
}

void addtrap(parsed_command *pcmd, FILE *fp)
{
    word_request(pcmd, fp, REQ_ADD_TRAP, trap_item, TRAP_ITEM_LEN);
}

void clrtrap(parsed_command *pcmd, FILE *fp)
{
    word_request(pcmd, fp, REQ_CLR_TRAP, trap_item, TRAP_ITEM_LEN);
}

void requestkey(parsed_command *pcmd, FILE *fp)
{
    word_request(pcmd, fp, REQ_REQUEST_KEY, key_item, 8);
}

void controlkey(parsed_command *pcmd, FILE *fp)
{
    word_request(pcmd, fp, REQ_CONTROL_KEY, key_item, 8);
}

void fudge(parsed_command *pcmd, FILE *fp)
{
    word_request(pcmd, fp, REQ_SET_CLKFUDGE, fudge_item, 8);
}

void do_if_reload(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    // Goes past change, so success shows the interface list from the reply instead of "done!".
    interface_list_request(REQ_IF_RELOAD, fp);
}
