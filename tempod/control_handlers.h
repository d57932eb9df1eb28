// The mode 6 opcode handlers, internal to the server: they are reached
// only through control_codes (control.cpp). Every handler takes the
// request's builder, the receive buffer and the source's restriction flags,
// and ends its request with ctl_flushpkt(b, 0) or one ctl_error.
#pragma once

#include <cstdlib>

#include "control.h"

struct recvbuf;

// A row of control_codes; the table ends with the row of opcode -1.
struct ctl_proc {
    short control_code;
    u_short flags;  // AUTH: needs a MAC under the control key
    void (*handler)(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
};
#define NOAUTH 0
#define AUTH 1
extern const ctl_proc control_codes[];

// opcode 0: the status word alone
void control_unspec(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 1: the association list, or an association's status
void read_status(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 2: system variables, or an association's
void read_variables(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 3: write system variables
void write_variables(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 4: a reference clock's variables
void read_clockstatus(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 5: refused
void write_clockstatus(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 6: the requester becomes a trap receiver
void set_trap(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 31: the requester's trap is removed
void unset_trap(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 8: apply the request's configuration text
void configure(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 9: write the configuration to a file in saveconfigdir
void save_config(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 10: a batch of the MRU list
void read_mru_list(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 11: the interface list or the restriction list
void read_ordlist(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 12: a nonce for the requester
void req_nonce(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 2 with association id 0
void read_sysvars(ctl_builder &b);
// opcode 2 with an association id
void read_peervars(ctl_builder &b);

// The default peer variables of p.
void ctl_put_def_peer(ctl_builder &b, struct peer *p);
// The long name of the public-key type of the digest numbered nid, or none.
const char *ctl_signature_name(int nid);
// A text of at most 255 octets as a quoted item; nothing for none.
void ctl_puttext(ctl_builder &b, const char *tag, const char *text);

// --- nonces: 24 hexadecimal digits, the arrival time stamp of a request
// and a value derived from it, the source's address and port and a secret
// salt (renewed hourly from the cryptographic generator)
// The value for addr and the time stamp (ts_i, ts_f); false when there is
// no salt (the generator failed).
bool derive_nonce(const sockaddr_u *addr, u_int32 ts_i, u_int32 ts_f, u_int32 *nonce);
// The nonce of the request in rbufp into buf; false (nothing written) when
// there is no salt.
bool generate_nonce(const struct recvbuf *rbufp, char *buf, size_t size);
// 1 when text is a nonce handed to rbufp's source address and port less
// than 16 s ago (by get_systime) and not in the future, else 0.
int validate_nonce(const char *text, const struct recvbuf *rbufp);
// Tests and start-up: no salt (the next use draws one).
void nonce_salt_reset(void);

// --- list replies
// 32 bits of noise for the order of items and the random tags: rand(), not
// secret, only varying.
inline u_int32 ctl_noise() {
    return static_cast<u_int32>(std::rand()) ^ (static_cast<u_int32>(std::rand()) << 16);
}
// A random order of n items (n <= 16): each pick takes bits of noise (the
// noise refilled with 31 bits when fewer remain), modulo n, and steps on
// past the items already taken.
class ctl_random_order {
public:
    ctl_random_order(int n, int bits) : n_(n), bits_(bits) {}
    int next() {
        if (left_ < bits_) {
            noise_ = ctl_noise();
            left_ = 31;
        }
        int pick = static_cast<int>((noise_ & ((1u << bits_) - 1)) % static_cast<u_int32>(n_));
        noise_ >>= bits_;
        left_ -= bits_;
        while (taken_ & (1u << pick)) pick = (pick + 1) % n_;
        taken_ |= 1u << pick;
        return pick;
    }

private:
    int n_, bits_;
    u_int32 noise_ = 0;
    int left_ = 0;
    u_int32 taken_ = 0;
};
struct mon_entry;
// The six items of an MRU entry numbered count, in a random order.
void send_mru_entry(ctl_builder &b, const mon_entry *mon, int count);
// A tag of three random letters, "." and indx, with a random value.
void send_random_tag_value(ctl_builder &b, int indx);
// Text of len octets as the whole reply data, in pieces of what each
// fragment holds; the reply ends with "\r\n" as a text reply does.
void ctl_putwholetext(ctl_builder &b, const char *text, size_t len);

// The association the request names, or none after error 4 was sent.
struct peer *ctl_request_peer(ctl_builder &b);

// The server's files' own parts of control_reset.
void control_items_reset(void);
void control_vars_reset(void);
void control_traps_reset(void);
