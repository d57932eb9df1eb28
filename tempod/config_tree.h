// The configuration tree: the parser records every statement of a
// configuration text as a node in the global tree `cfgt`; after the parse
// the tree moves to the history `cfg_tree_history`, from which the appliers
// read it and the writer saves it as configuration text.
//
// Every list is a gen_fifo; a member that was never touched holds no header.
// The tree owns every node, list header and string reachable from it. All of
// them come from ereallocz/estrdup and are released with free().
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/types.h>

#include "alloc.h"
#include "gen_fifo.h"
#include "ntp_types.h"

// --- node records (each begins with its link)
struct attr_val {
    attr_val *link;
    int attr;  // token code, or a character ('i', '-', '+', '=')
    int type;  // T_Integer, T_U_int, T_Double, T_String or T_Intrange
    union {
        int i;
        u_int u;
        double d;
        char *s;  // owned
        struct {
            int first, last;
        } r;
    } value;
};
typedef gen_fifo<attr_val> attr_val_fifo;

struct int_node {
    int_node *link;
    int i;
};
typedef gen_fifo<int_node> int_fifo;

struct string_node {
    string_node *link;
    char *s;  // owned
};
typedef gen_fifo<string_node> string_fifo;

struct address_node {
    address_node *link;
    char *address;  // owned: numeric address or host name
    u_short type;   // AF_UNSPEC, AF_INET or AF_INET6
};
typedef gen_fifo<address_node> address_fifo;

struct peer_node {
    peer_node *link;
    int client_type;  // T_Server, T_Pool, T_Peer, T_Broadcast, T_Manycastclient
    address_node *addr;
    attr_val_fifo *flags;  // T_Flag options
    u_char minpoll;
    u_char maxpoll;
    u_int32 ttl;  // ttl, or the mode of a reference clock
    u_char version;
    keyid_t key;
    char *ident;   // owned or NULL
    int ttl_word;  // T_Ttl or T_Mode: the option that set ttl last (0: none)
};
typedef gen_fifo<peer_node> peer_fifo;

struct unpeer_node {
    unpeer_node *link;
    u_short assoc_id;   // when given by association id
    address_node *addr; // otherwise; NULL with an id
};
typedef gen_fifo<unpeer_node> unpeer_fifo;

struct filegen_node {
    filegen_node *link;
    int stat;  // token of the file kind
    attr_val_fifo *options;
};
typedef gen_fifo<filegen_node> filegen_fifo;

struct restrict_node {
    restrict_node *link;
    address_node *addr;  // NULL: default or source
    address_node *mask;  // NULL: none given
    int_fifo *flags;
    int line_no;
};
typedef gen_fifo<restrict_node> restrict_fifo;

struct setvar_node {
    setvar_node *link;
    char *var;  // owned, cut at its first '='
    char *val;  // owned
    int isdefault;
};
typedef gen_fifo<setvar_node> setvar_fifo;

struct nic_rule_node {
    nic_rule_node *link;
    int match_class;  // T_All, T_Ipv4, T_Ipv6, T_Wildcard or 0
    char *if_name;    // owned or NULL (with a class)
    int action;       // T_Listen, T_Ignore or T_Drop
};
typedef gen_fifo<nic_rule_node> nic_rule_fifo;

struct addr_opts_node {
    addr_opts_node *link;
    address_node *addr;
    attr_val_fifo *options;
};
typedef gen_fifo<addr_opts_node> addr_opts_fifo;

// A server block of a simulate statement; none is ever recorded.
struct sim_server {
    sim_server *link;
};
typedef gen_fifo<sim_server> sim_server_fifo;

struct sim_node {
    sim_node *link;
    attr_val_fifo *init_opts;
    sim_server_fifo *servers;  // always empty
};
typedef gen_fifo<sim_node> sim_fifo;

struct config_auth {
    int control_key;
    int crypto_count;
    attr_val_fifo *crypto_opts;
    char *keys;
    char *keysdir;
    int request_key;
    int revoke;
    attr_val_fifo *trusted_keys;
    char *signd_socket;
};

struct config_tree {
    config_tree *link;  // next tree of the history
    attr_val source;    // attr 0 file, 1 remote; string value the file name or sender
    time_t timestamp;   // when the parse ended
    peer_fifo *peers;
    unpeer_fifo *unpeers;
    int broadcastclient;
    address_fifo *manycastserver;
    address_fifo *multicastclient;
    attr_val_fifo *tos_opts;
    int_fifo *stats_list;
    char *stats_dir;
    filegen_fifo *filegen_opts;
    attr_val_fifo *discard_opts;
    attr_val_fifo *mru_opts;
    restrict_fifo *restrict_opts;
    addr_opts_fifo *fudge;
    attr_val_fifo *rlimit;
    attr_val_fifo *tinker;
    attr_val_fifo *enable_opts;
    attr_val_fifo *disable_opts;
    config_auth auth;
    attr_val_fifo *logconfig;
    string_fifo *phone;
    setvar_fifo *setvar;
    int_fifo *ttl;
    addr_opts_fifo *trap;
    attr_val_fifo *vars;
    nic_rule_fifo *nic_rules;
    int_fifo *reset_counters;
    sim_fifo *sim_details;
};

extern config_tree cfgt;               // the tree the parser fills
extern config_tree *cfg_tree_history;  // every tree parsed, oldest first

// --- lists
// Appends pe (when given, its link cleared) to pf, allocating a zeroed header
// when pf is NULL; returns the list.
template <typename T>
gen_fifo<T> *append_gen_fifo(gen_fifo<T> *pf, T *pe) {
    if (pf == nullptr)
        pf = static_cast<gen_fifo<T> *>(emalloc_zero(sizeof(gen_fifo<T>)));
    else
        check_gen_fifo_consistency(pf);
    if (pe != nullptr) gen_fifo_append(pf, pe);
    return pf;
}

// Moves the elements of second behind those of first and frees second's
// header; with either list absent returns the other.
template <typename T>
gen_fifo<T> *concat_gen_fifos(gen_fifo<T> *first, gen_fifo<T> *second) {
    if (first == nullptr) return second;
    if (second == nullptr) return first;
    check_gen_fifo_consistency(first);
    check_gen_fifo_consistency(second);
    if (second->phead != nullptr) {
        bool one = second->pptail == &second->phead;
        if (first->phead == nullptr) {
            first->phead = second->phead;
            first->pptail = one ? &first->phead : second->pptail;
        } else {
            T *last = *first->pptail;
            last->link = second->phead;
            first->pptail = one ? &last->link : second->pptail;
        }
    }
    std::free(second);
    check_gen_fifo_consistency(first);
    return first;
}

// --- constructors (strings passed in are taken over)
attr_val *create_attr_dval(int attr, double value);
attr_val *create_attr_ival(int attr, int value);
attr_val *create_attr_uval(int attr, u_int value);
attr_val *create_attr_rangeval(int attr, int first, int last);
attr_val *create_attr_sval(int attr, char *s);  // NULL stores ""
int_node *create_int_node(int val);
string_node *create_string_node(char *str);
address_node *create_address_node(char *addr, int type);
// Folds the option list into a new node (frees the list); NULL when an option
// is invalid (logged) and the statement is dropped.
peer_node *create_peer_node(int client_type, address_node *addr, attr_val_fifo *options);
unpeer_node *create_unpeer_node(address_node *addr);
filegen_node *create_filegen_node(int stat, attr_val_fifo *options);
restrict_node *create_restrict_node(address_node *addr, address_node *mask, int_fifo *flags,
                                    int line_no);
addr_opts_node *create_addr_opts_node(address_node *addr, attr_val_fifo *options);
setvar_node *create_setvar_node(char *var, char *val, int isdefault);
nic_rule_node *create_nic_rule_node(int match_class, char *if_name, int action);
sim_node *create_sim_node(attr_val_fifo *init_opts, sim_server_fifo *servers);
// A simulate server block: records nothing (its parts are released).
sim_server *create_sim_server(address_node *addr, double offset, void *script);
// A simulate act block: records nothing.
void *create_sim_script_info(double duration, attr_val_fifo *script);

// --- destructors (an absent list is fine)
void destroy_attr_val(attr_val *av);
void destroy_address_node(address_node *node);
void destroy_address_fifo(address_fifo *fifo);
void destroy_int_fifo(int_fifo *fifo);
void destroy_string_fifo(string_fifo *fifo);
void destroy_attr_val_fifo(attr_val_fifo *fifo);
void destroy_filegen_fifo(filegen_fifo *fifo);
void destroy_restrict_node(restrict_node *node);
void destroy_restrict_fifo(restrict_fifo *fifo);
void destroy_setvar_fifo(setvar_fifo *fifo);
void destroy_addr_opts_fifo(addr_opts_fifo *fifo);
void destroy_sim_fifo(sim_fifo *fifo);

// --- per-kind release steps: free that kind's lists and strings, clear them
void free_config_other_modes(config_tree *ptree);
void free_config_auth(config_tree *ptree);
void free_config_tos(config_tree *ptree);
void free_config_monitor(config_tree *ptree);
void free_config_access(config_tree *ptree);
void free_config_tinker(config_tree *ptree);
void free_config_rlimit(config_tree *ptree);
void free_config_system_opts(config_tree *ptree);
void free_config_logconfig(config_tree *ptree);
void free_config_phone(config_tree *ptree);
void free_config_setvar(config_tree *ptree);
void free_config_ttl(config_tree *ptree);
void free_config_trap(config_tree *ptree);
void free_config_fudge(config_tree *ptree);
void free_config_vars(config_tree *ptree);
void free_config_peers(config_tree *ptree);
void free_config_unpeers(config_tree *ptree);
void free_config_nic_rules(config_tree *ptree);
void free_config_reset_counters(config_tree *ptree);
void free_config_sim(config_tree *ptree);
void free_auth_node(config_tree *ptree);

// --- tree life
void init_syntax_tree(config_tree *ptree);  // zeroes the record
void free_config_tree(config_tree *ptree);  // releases a heap tree and all it owns
void free_all_config_trees(void);           // releases the history
// Copies cfgt onto the heap, clears cfgt and appends the copy to the
// history; returns the copy.
config_tree *cfgt_to_history(void);
// Tests: release cfgt's contents and the history.
void config_tree_reset(void);

// --- saved configuration
// Writes one tree as configuration text, with a "# " header line when
// comment is not 0; 0 on success, non-zero when the stream reports an error.
int dump_config_tree(config_tree *ptree, FILE *df, int comment);
// Every tree of the history, oldest first; the OR of the results.
int dump_all_config_trees(FILE *df, int comment);
// Writes every tree of the history to path through a temporary in the same
// directory (mode 0600), renamed over path. 0, or the errno of the failure
// (ELOOP for a symlink at path, EINVAL for a non-regular file); on failure
// an existing file keeps its old text.
int save_config_trees(const char *path, int comment);
// "%g" with a lowercase exponent mark and no leading zeros after "e-"; in a
// buffer of the text ring.
const char *normal_dtoa(double d);
