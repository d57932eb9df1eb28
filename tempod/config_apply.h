// Applying configuration: the start-up file and remote texts are parsed
// into a tree (config_tree.h), kept in the history and applied to the
// running daemon one statement kind after another in a fixed order.
//
// Every call the appliers make into another module goes through
// `apply_calls`, so that tests can record them; the defaults are the
// daemon's modules.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "config_tree.h"
#include "ntp_types.h"
#include "resolver.h"
#include "sockaddr.h"

struct peer;
struct local_interface;
struct clock_control_record;

// First element of a tree list, or none (also for an absent list).
template <typename T>
inline T *fifo_head(gen_fifo<T> *f) { return f != nullptr ? f->phead : nullptr; }

// --- settings owned here
extern const char *config_file;   // "/etc/tempod.conf" unless -c names another
extern char **cmdline_servers;    // operands of the command line (servers)
extern int cmdline_server_count;
extern char *sys_phone[10];       // modem numbers, the slot after the last empty
extern char *keysdir;             // "/usr/local/etc" until set
extern char *ntp_signd_socket;    // "" until set
extern int cryptosw;              // Autokey has been set up
extern u_int32 ctl_auth_keyid;    // key of mode 6 configuration requests
extern u_char sys_revoke;         // log2 s renewal of the Autokey private value (17)
extern char *saveconfigdir;       // directory of mode 6 saveconfig files, ends in "/"

// --- entry points
// Start-up: command line, then the start-up file (or an empty tree when it
// cannot be opened).
void getconfig(int argc, char **argv);
// Parses remote_config's text as sent by addr and applies it.
void config_remotely(sockaddr_u *addr);
// Moves cfgt into the history and applies it (or saves and exits under
// --saveconfigquit).
void save_and_apply_config_tree(void);
// Applies every statement kind of ptree, in the fixed order.
void config_tempod(config_tree *ptree);
// Remote configuration text (len octets, a NUL ends it early) from addr:
// copied into remote_config, logged with passwords masked, applied; the
// reply text ("Config Succeeded" or the error text).
std::string config_remote_text(const char *text, size_t len, sockaddr_u *addr);
// text with the value after "pw" of every crypto statement shown as "****".
std::string mask_config_secrets(const std::string &text);

// 1 numeric address of addr's preset family (port 123); 0 not numeric; -1
// IPv6 without ipv6_works.
int getnetnum(const char *num, sockaddr_u *addr, int complain, int a_type);
// The set_tod_using hook: publishes "settimeofday" as a system variable.
void tempod_set_tod_using(const char *which);
// Sets a resource limit (RLIMIT_NOFILE or RLIMIT_STACK) to value octets or
// descriptors; unit and unit_text only for the debug line.
void ntp_rlimit(int resource, long long value, int unit, const char *unit_text);

// --- the appliers (config_apply_sys.cpp, config_apply_access.cpp,
// config_apply_peers.cpp)
void config_nic_rules(config_tree *ptree, int input_from_file);
void config_tos(config_tree *ptree);
void config_tinker(config_tree *ptree);
void config_rlimit(config_tree *ptree);
void config_system_opts(config_tree *ptree);
void apply_enable_disable(attr_val_fifo *fifo, int enable);
void config_logconfig(config_tree *ptree);
u_int32 get_logmask(const char *str);
void config_phone(config_tree *ptree);
void config_setvar(config_tree *ptree);
void config_ttl(config_tree *ptree);
void config_other_modes(config_tree *ptree);
void config_monitor(config_tree *ptree);
void config_auth(config_tree *ptree);
void config_access(config_tree *ptree);
void config_trap(config_tree *ptree);
void config_vars(config_tree *ptree);
void config_peers(config_tree *ptree);
void config_unpeers(config_tree *ptree);
void config_fudge(config_tree *ptree);
void config_reset_counters(config_tree *ptree);
int peerflag_bits(peer_node *pn);
int get_correct_host_mode(int token);
int is_sane_resolved_address(sockaddr_u *peeraddr, int hmode);
void peer_name_resolved(int rescode, int gai_errno, void *context, const char *name,
                        const char *service, const struct addrinfo *hints,
                        const struct addrinfo *res);
void unpeer_name_resolved(int rescode, int gai_errno, void *context, const char *name,
                          const char *service, const struct addrinfo *hints,
                          const struct addrinfo *res);
void trap_name_resolved(int rescode, int gai_errno, void *context, const char *name,
                        const char *service, const struct addrinfo *hints,
                        const struct addrinfo *res);

// A refused, ignored or failed statement: logged at level; while a remote
// text is applied also appended to the reply's error text and counted.
void config_refusal(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// --- calls into other modules
struct config_apply_calls_t {
    void (*io_open_sockets)(void);
    int (*iface_opts_given)(void);  // -I or -L on the command line
    void (*add_nic_rule)(int match_class, const char *if_name, int prefixlen, int action);
    void (*timer_interfacetimeout)(u_long timeout);
    void (*proto_config)(int item, u_long value, double dvalue, sockaddr_u *addr);
    void (*loop_config)(int item, double value);
    void (*set_sys_var)(const char *data, u_long size, u_short flags);
    void (*stats_config)(int item, const char *value);
    void (*filegen_config)(void *gen, const char *dir, const char *fname, u_int type,
                           u_int flag);
    void (*crypto_config)(int item, const char *cp);
    int (*crypto_setup)(void);
    void (*auth_prealloc_symkeys)(int n);
    void (*getauthkeys)(const char *keyfile);
    void (*authtrust)(keyid_t id, u_long trust);
    int (*hack_restrict)(int op, sockaddr_u *addr, sockaddr_u *mask, u_short mflags,
                         u_short flags, u_long expire);
    int (*ctlsettrap)(sockaddr_u *addr, local_interface *iface, int type, int version);
    local_interface *(*findinterface)(sockaddr_u *addr);
    void (*refclock_control)(sockaddr_u *addr, const clock_control_record *in,
                             clock_control_record *out);
    peer *(*peer_config)(sockaddr_u *addr, const char *hostname, local_interface *iface,
                         int hmode, int version, int minpoll, int maxpoll, int flags,
                         u_int32 ttl, keyid_t key, const char *ident);
    peer *(*findpeerbyassoc)(associd_t assoc);
    peer *(*findexistingpeer)(sockaddr_u *addr, const char *hostname, peer *start, int mode,
                              u_char cast_flags);
    void (*peer_clear)(peer *p, const char *ident);
    void (*unpeer)(peer *p);
    int (*getaddrinfo_sometime)(const char *node, const char *service,
                                const struct addrinfo *hints, int retry,
                                gai_sometime_callback callback, void *context);
    int (*change_logfile)(const char *fname, int leave_crumbs);
    void (*peer_all_reset)(void);
    void (*reset_auth_stats)(void);
    void (*ctl_clr_stats)(void);
    void (*io_clr_stats)(void);
    void (*peer_clr_stats)(void);
    void (*proto_clr_stats)(void);
    void (*timer_clr_stats)(void);
};
extern config_apply_calls_t apply_calls;
extern const config_apply_calls_t apply_calls_default;

// Tests: every setting here back to its start value, the default calls back.
void config_apply_reset(void);
// (its parts, one per source file)
void config_apply_sys_reset(void);
void config_apply_access_reset(void);
void config_apply_peers_reset(void);
