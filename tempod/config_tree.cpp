// Configuration tree: node constructors and destructors, tree release and
// history, and the writer of saved configuration text.
#include "config_tree.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmn_assert.h"
#include "config_parser.hpp"
#include "config_scanner.h"
#include "logging.h"
#include "stringbuf.h"

// Builds the nodes of a parsed configuration, releases them, and writes them back as configuration
// text. Constructors take over the strings and lists they are given, and the matching destroy or
// free function releases them with the node. cfgt is the current tree; cfgt_to_history moves its
// contents to the end of a linked history and leaves cfgt empty. dump_all_config_trees writes that
// history oldest first, quoting words by the scanner's follow-by rules so that they read back as
// the same tokens. save_config_trees does so through a temporary file that replaces the target at
// the end.
config_tree cfgt;
config_tree *cfg_tree_history;

#define NTP_VERSION 4
#define NTP_MINPOLL 3
#define NTP_MAXPOLL 17
// The largest value the u_char minpoll field can hold; maxpoll is held to NTP_MAXPOLL instead.
#define NTP_MAXPOLL_LIMIT 255

// No constructor runs, so node types have to be plain data; zeroed memory gives them null links
// and pointers. Nodes are released with std::free, not delete.
template <typename T>
static T *new_node() {
    return static_cast<T *>(emalloc_zero(sizeof(T)));
}

// --- constructors

attr_val *create_attr_dval(int attr, double value) {
    attr_val *my_val = new_node<attr_val>();
    my_val->attr = attr;
    my_val->value.d = value;
    // The type tag says which member of the value union is in use. destroy_attr_val and the writer
    // rely on it, so each constructor has to set the tag that fits its member.
    my_val->type = T_Double;
    return my_val;
}

attr_val *create_attr_ival(int attr, int value) {
    attr_val *my_val = new_node<attr_val>();
    my_val->attr = attr;
    my_val->value.i = value;
    my_val->type = T_Integer;
    return my_val;
}

attr_val *create_attr_uval(int attr, u_int value) {
    attr_val *my_val = new_node<attr_val>();
    my_val->attr = attr;
    my_val->value.u = value;
    my_val->type = T_U_int;
    return my_val;
}

// The bounds are stored as given, without a check of their order, and written back as "(first ...
// last)".
attr_val *create_attr_rangeval(int attr, int first, int last) {
    attr_val *my_val = new_node<attr_val>();
    my_val->attr = attr;
    my_val->value.r.first = first;
    my_val->value.r.last = last;
    my_val->type = T_Intrange;
    return my_val;
}

attr_val *create_attr_sval(int attr, char *s) {
    attr_val *my_val = new_node<attr_val>();
    my_val->attr = attr;
    // A null string becomes an allocated empty one, so a T_String value can be printed and freed
    // without a test. Any other s is taken over, not copied.
    my_val->value.s = s != nullptr ? s : estrdup("");
    my_val->type = T_String;
    return my_val;
}

int_node *create_int_node(int val) {
    int_node *i_n = new_node<int_node>();
    i_n->i = val;
    return i_n;
}

string_node *create_string_node(char *str) {
    string_node *sn = new_node<string_node>();
    // Takes over str, which destroy_string_fifo frees with the node.
    sn->s = str;
    return sn;
}

// Takes over addr, which must not be null. The type is the address family, with AF_UNSPEC when
// none was asked for; dump_peer turns it back into -4, -6 or nothing.
address_node *create_address_node(char *addr, int type) {
    REQUIRE(0L != addr);
    CMN__ASSERT(CMN_ASSERTIONTYPE_REQUIRE, AF_INET == type || AF_INET6 == type || AF_UNSPEC == type,
                "2 == type || 10 == type || 0 == type");
    address_node *my_node = new_node<address_node>();
    my_node->address = addr;
    my_node->type = (u_short)type;
    return my_node;
}

// A statement-dropping message: logged, and in remote text also returned.
static void peer_option_error(const char *msg) {
    msyslog(LOG_ERR, "%s", msg);
    lex_remote_error(msg);
}

// Also works on a node that create_peer_node has only partly filled, since fields not yet set are
// null.
static void free_peer_node(peer_node *my_node) {
    destroy_address_node(my_node->addr);
    destroy_attr_val_fifo(my_node->flags);
    std::free(my_node->ident);
    std::free(my_node);
}

// Consumes addr and the whole option list, also on failure. Returns null when an option was
// refused, so callers have to test the result. The loop goes on after a refused option, so one
// pass reports each bad option of the statement.
peer_node *create_peer_node(int client_type, address_node *addr, attr_val_fifo *options) {
    peer_node *my_node = new_node<peer_node>();
    // The default unless a version option follows; dump_peer leaves out a version equal to it.
    my_node->version = NTP_VERSION;
    my_node->client_type = client_type;
    my_node->addr = addr;

    bool errflag = false;
    if (options != nullptr) {
        attr_val *option;
        while ((option = gen_fifo_take_head(options)) != nullptr) {
            switch (option->attr) {
            case T_Flag:
                my_node->flags = append_gen_fifo(my_node->flags, option);
                // The node now belongs to the flags list; clearing option keeps the cleanup after
                // the switch from freeing it.
                option = nullptr;
                break;
            case T_Minpoll:
                // An out-of-range poll value is logged and replaced, not refused: minpoll 2 and
                // minpoll 300 both become 3, and maxpoll 20 becomes 17.
                if (option->value.i < NTP_MINPOLL || option->value.i > NTP_MAXPOLL_LIMIT) {
                    msyslog(LOG_INFO, "minpoll: provided value (%d) is out of range [%d-%d])",
                            option->value.i, NTP_MINPOLL, NTP_MAXPOLL_LIMIT);
                    my_node->minpoll = NTP_MINPOLL;
                } else {
                    my_node->minpoll = (u_char)option->value.i;
                }
                break;
            case T_Maxpoll:
                if (option->value.i < 0 || option->value.i > NTP_MAXPOLL) {
                    msyslog(LOG_INFO, "maxpoll: provided value (%d) is out of range [0-%d])",
                            option->value.i, NTP_MAXPOLL);
                    my_node->maxpoll = NTP_MAXPOLL;
                } else {
                    my_node->maxpoll = (u_char)option->value.i;
                }
                break;
            case T_Ttl:
                // 0 to 7 pass. Any other value drops the whole statement.
                if (option->value.u >= 8) {
                    peer_option_error("ttl: invalid argument");
                    errflag = true;
                } else {
                    my_node->ttl = option->value.u;
                    my_node->ttl_word = T_Ttl;
                }
                break;
            case T_Mode:
                my_node->ttl = option->value.u;
                // ttl and mode share one field, so the later option wins. ttl_word keeps which
                // word was used, so that the writer can repeat it.
                my_node->ttl_word = T_Mode;
                break;
            case T_Key:
                // 4294967295 itself is refused too, so the largest key accepted is 4294967294.
                if (option->value.u >= UINT32_MAX) {
                    peer_option_error("key: invalid argument");
                    errflag = true;
                } else {
                    my_node->key = (keyid_t)option->value.u;
                }
                break;
            case T_Version:
                // 254 is the largest version that passes, although the field could hold 255.
                if (option->value.u >= UCHAR_MAX) {
                    peer_option_error("version: invalid argument");
                    errflag = true;
                } else {
                    my_node->version = (u_char)option->value.u;
                }
                break;
            case T_Ident:
                // A repeated ident replaces the earlier one. The string moves into the node, and
                // the option's pointer is cleared so that destroy_attr_val does not free it as
                // well.
                std::free(my_node->ident);
                my_node->ident = option->value.s;
                option->value.s = nullptr;
                break;
            default: {
                char msg[128];
                std::snprintf(msg, sizeof(msg), "Unknown peer/server option token %s",
                              token_name(option->attr));
                peer_option_error(msg);
                errflag = true;
                break;
            }
            }
            if (option != nullptr) destroy_attr_val(option);
        }
        // The list is empty by now, so its head structure is what remains to be freed.
        std::free(options);
    }
    if (errflag) {
        // Takes the address and the flags gathered so far with it.
        free_peer_node(my_node);
        return nullptr;
    }
    return my_node;
}

unpeer_node *create_unpeer_node(address_node *addr) {
    unpeer_node *my_node = new_node<unpeer_node>();
    const char *p = addr->address;
    // An empty text has no digits and is therefore kept as an address.
    bool is_id = *p != '\0';
    u_long val = 0;
    for (; *p != '\0' && is_id; p++) {
        if (*p < '0' || *p > '9') {
            is_id = false;
        } else {
            val = val * 10 + (u_long)(*p - '0');
            // Testing after each digit stops the loop before a long run of digits could overflow
            // val.
            if (val > 65535) is_id = false;
        }
    }
    if (is_id) {
        my_node->assoc_id = (u_short)val;
        // The number replaces the address, which is no longer needed. addr stays null, and the
        // writer uses that to tell the two forms apart.
        destroy_address_node(addr);
    } else {
        my_node->addr = addr;
    }
    return my_node;
}

filegen_node *create_filegen_node(int stat, attr_val_fifo *options) {
    filegen_node *my_node = new_node<filegen_node>();
    my_node->stat = stat;
    // May be null or empty; the writer leaves out a filegen entry without options.
    my_node->options = options;
    return my_node;
}

restrict_node *create_restrict_node(address_node *addr, address_node *mask, int_fifo *flags,
                                    int line_no) {
    restrict_node *my_node = new_node<restrict_node>();
    // A null addr stands for the default or source form, which the writer tells apart by a
    // T_Source entry in flags.
    my_node->addr = addr;
    my_node->mask = mask;
    my_node->flags = flags;
    my_node->line_no = line_no;
    return my_node;
}

addr_opts_node *create_addr_opts_node(address_node *addr, attr_val_fifo *options) {
    addr_opts_node *my_node = new_node<addr_opts_node>();
    my_node->addr = addr;
    my_node->options = options;
    return my_node;
}

setvar_node *create_setvar_node(char *var, char *val, int isdefault) {
    // Cuts the name at the first '=' in place: "abc=1" leaves "abc". The pointer still marks the
    // start of the allocation, so it can be freed later. The value comes from val, not from the
    // part cut off.
    char *pch = std::strchr(var, '=');
    if (pch != nullptr) *pch = '\0';
    setvar_node *my_node = new_node<setvar_node>();
    my_node->var = var;
    my_node->val = val;
    my_node->isdefault = isdefault;
    return my_node;
}

nic_rule_node *create_nic_rule_node(int match_class, char *if_name, int action) {
    // A rule needs a class or a name. When both are given, the writer uses the class.
    REQUIRE(match_class != 0 || if_name != 0L);
    nic_rule_node *my_node = new_node<nic_rule_node>();
    my_node->match_class = match_class;
    my_node->if_name = if_name;
    my_node->action = action;
    return my_node;
}

sim_node *create_sim_node(attr_val_fifo *init_opts, sim_server_fifo *servers) {
    // This memory is not zeroed, unlike that of new_node, so the fields have to be assigned one by
    // one; a field added to sim_node needs its own line here.
    sim_node *my_node = static_cast<sim_node *>(emalloc(sizeof(sim_node)));
    my_node->link = nullptr;
    my_node->init_opts = init_opts;
    my_node->servers = servers;
    return my_node;
}

// Keeps nothing of a simulated server: the address is freed and the result is null, so callers
// must not dereference it.
sim_server *create_sim_server(address_node *addr, double, void *) {
    destroy_address_node(addr);
    return nullptr;
}

// Takes over the script options only to release them; the null result is expected.
void *create_sim_script_info(double, attr_val_fifo *script) {
    destroy_attr_val_fifo(script);
    return nullptr;
}

// --- destructors

void destroy_attr_val(attr_val *av) {
    if (av == nullptr) return;
    // Other types hold their value inside the node, so freeing the union's pointer for them would
    // pass a number to free.
    if (av->type == T_String) std::free(av->value.s);
    std::free(av);
}

void destroy_address_node(address_node *my_node) {
    if (my_node == nullptr) return;
    REQUIRE(0L != my_node->address);
    std::free(my_node->address);
    std::free(my_node);
}

// Like the other list destructors, takes nodes off the head until the list is empty and then frees
// the list itself. A null list is accepted, so statements that were not given need no test.
void destroy_address_fifo(address_fifo *fifo) {
    if (fifo == nullptr) return;
    address_node *an;
    while ((an = gen_fifo_take_head(fifo)) != nullptr) destroy_address_node(an);
    std::free(fifo);
}

void destroy_int_fifo(int_fifo *fifo) {
    if (fifo == nullptr) return;
    int_node *i_n;
    while ((i_n = gen_fifo_take_head(fifo)) != nullptr) std::free(i_n);
    std::free(fifo);
}

void destroy_string_fifo(string_fifo *fifo) {
    if (fifo == nullptr) return;
    string_node *sn;
    while ((sn = gen_fifo_take_head(fifo)) != nullptr) {
        // The node owns its text, which has to go before the node does.
        std::free(sn->s);
        std::free(sn);
    }
    std::free(fifo);
}

void destroy_attr_val_fifo(attr_val_fifo *fifo) {
    if (fifo == nullptr) return;
    attr_val *av;
    while ((av = gen_fifo_take_head(fifo)) != nullptr) destroy_attr_val(av);
    std::free(fifo);
}

void destroy_filegen_fifo(filegen_fifo *fifo) {
    if (fifo == nullptr) return;
    filegen_node *fg;
    while ((fg = gen_fifo_take_head(fifo)) != nullptr) {
        // Frees the options of each entry before the entry that points to them.
        destroy_attr_val_fifo(fg->options);
        std::free(fg);
    }
    std::free(fifo);
}

void destroy_restrict_node(restrict_node *my_node) {
    if (my_node == nullptr) return;
    // Address, mask and flags may each be null; the functions called accept that.
    destroy_address_node(my_node->addr);
    destroy_address_node(my_node->mask);
    destroy_int_fifo(my_node->flags);
    std::free(my_node);
}

void destroy_restrict_fifo(restrict_fifo *fifo) {
    if (fifo == nullptr) return;
    restrict_node *rn;
    while ((rn = gen_fifo_take_head(fifo)) != nullptr) destroy_restrict_node(rn);
    std::free(fifo);
}

void destroy_setvar_fifo(setvar_fifo *fifo) {
    if (fifo == nullptr) return;
    setvar_node *sv;
    while ((sv = gen_fifo_take_head(fifo)) != nullptr) {
        std::free(sv->var);
        std::free(sv->val);
        std::free(sv);
    }
    std::free(fifo);
}

void destroy_addr_opts_fifo(addr_opts_fifo *fifo) {
    if (fifo == nullptr) return;
    addr_opts_node *aon;
    while ((aon = gen_fifo_take_head(fifo)) != nullptr) {
        destroy_address_node(aon->addr);
        destroy_attr_val_fifo(aon->options);
        std::free(aon);
    }
    std::free(fifo);
}

void destroy_sim_fifo(sim_fifo *fifo) {
    if (fifo == nullptr) return;
    sim_node *sn;
    while ((sn = gen_fifo_take_head(fifo)) != nullptr) {
        destroy_attr_val_fifo(sn->init_opts);
        std::free(sn->servers);  // always empty
        std::free(sn);
    }
    std::free(fifo);
}

// --- per-kind release

void free_config_other_modes(config_tree *ptree) {
    destroy_address_fifo(ptree->manycastserver);
    ptree->manycastserver = nullptr;
    destroy_address_fifo(ptree->multicastclient);
    ptree->multicastclient = nullptr;
}

// Releases the two option lists only. The file and directory names of the same structure stay
// until free_auth_node.
void free_config_auth(config_tree *ptree) {
    destroy_attr_val_fifo(ptree->auth.crypto_opts);
    ptree->auth.crypto_opts = nullptr;
    destroy_attr_val_fifo(ptree->auth.trusted_keys);
    ptree->auth.trusted_keys = nullptr;
}

void free_config_tos(config_tree *ptree) {
    destroy_attr_val_fifo(ptree->tos_opts);
    ptree->tos_opts = nullptr;
}

void free_config_monitor(config_tree *ptree) {
    // The directory name is a plain allocated string, the other two are lists with nodes of their
    // own.
    std::free(ptree->stats_dir);
    ptree->stats_dir = nullptr;
    destroy_int_fifo(ptree->stats_list);
    ptree->stats_list = nullptr;
    destroy_filegen_fifo(ptree->filegen_opts);
    ptree->filegen_opts = nullptr;
}

void free_config_access(config_tree *ptree) {
    destroy_attr_val_fifo(ptree->mru_opts);
    ptree->mru_opts = nullptr;
    destroy_attr_val_fifo(ptree->discard_opts);
    ptree->discard_opts = nullptr;
    destroy_restrict_fifo(ptree->restrict_opts);
    ptree->restrict_opts = nullptr;
}

void free_config_tinker(config_tree *ptree) {
    destroy_attr_val_fifo(ptree->tinker);
    ptree->tinker = nullptr;
}

void free_config_rlimit(config_tree *ptree) {
    destroy_attr_val_fifo(ptree->rlimit);
    ptree->rlimit = nullptr;
}

void free_config_system_opts(config_tree *ptree) {
    destroy_attr_val_fifo(ptree->enable_opts);
    ptree->enable_opts = nullptr;
    destroy_attr_val_fifo(ptree->disable_opts);
    ptree->disable_opts = nullptr;
}

void free_config_logconfig(config_tree *ptree) {
    destroy_attr_val_fifo(ptree->logconfig);
    ptree->logconfig = nullptr;
}

void free_config_phone(config_tree *ptree) {
    destroy_string_fifo(ptree->phone);
    ptree->phone = nullptr;
}

void free_config_setvar(config_tree *ptree) {
    destroy_setvar_fifo(ptree->setvar);
    ptree->setvar = nullptr;
}

void free_config_ttl(config_tree *ptree) {
    destroy_int_fifo(ptree->ttl);
    ptree->ttl = nullptr;
}

void free_config_trap(config_tree *ptree) {
    destroy_addr_opts_fifo(ptree->trap);
    ptree->trap = nullptr;
}

void free_config_fudge(config_tree *ptree) {
    destroy_addr_opts_fifo(ptree->fudge);
    ptree->fudge = nullptr;
}

void free_config_vars(config_tree *ptree) {
    destroy_attr_val_fifo(ptree->vars);
    ptree->vars = nullptr;
}

void free_config_peers(config_tree *ptree) {
    // The loop and the release below need an existing list, so a tree without associations returns
    // here.
    if (ptree->peers == nullptr) return;
    peer_node *curr_peer;
    while ((curr_peer = gen_fifo_take_head(ptree->peers)) != nullptr) free_peer_node(curr_peer);
    std::free(ptree->peers);
    ptree->peers = nullptr;
}

void free_config_unpeers(config_tree *ptree) {
    if (ptree->unpeers == nullptr) return;
    unpeer_node *curr_unpeer;
    while ((curr_unpeer = gen_fifo_take_head(ptree->unpeers)) != nullptr) {
        // Null when the entry holds an association number; destroy_address_node accepts that.
        destroy_address_node(curr_unpeer->addr);
        std::free(curr_unpeer);
    }
    std::free(ptree->unpeers);
    ptree->unpeers = nullptr;
}

void free_config_nic_rules(config_tree *ptree) {
    if (ptree->nic_rules == nullptr) return;
    nic_rule_node *curr_node;
    while ((curr_node = gen_fifo_take_head(ptree->nic_rules)) != nullptr) {
        // Null for a rule given by class alone, which free ignores.
        std::free(curr_node->if_name);
        std::free(curr_node);
    }
    std::free(ptree->nic_rules);
    ptree->nic_rules = nullptr;
}

void free_config_reset_counters(config_tree *ptree) {
    destroy_int_fifo(ptree->reset_counters);
    ptree->reset_counters = nullptr;
}

void free_config_sim(config_tree *ptree) {
    destroy_sim_fifo(ptree->sim_details);
    ptree->sim_details = nullptr;
}

// The strings of the auth structure, separate from the lists that free_config_auth releases. A
// tree needs both calls.
void free_auth_node(config_tree *ptree) {
    std::free(ptree->auth.keys);
    ptree->auth.keys = nullptr;
    std::free(ptree->auth.keysdir);
    ptree->auth.keysdir = nullptr;
    std::free(ptree->auth.signd_socket);
    ptree->auth.signd_socket = nullptr;
}

// --- tree life

void init_syntax_tree(config_tree *ptree) {
    std::memset(ptree, 0, sizeof(*ptree));
}

// Leaves the structure itself alone, because cfgt is a static object. Its pointers end up null,
// but plain values such as numbers and the link keep their content.
static void free_config_tree_contents(config_tree *ptree) {
    std::free(ptree->source.value.s);  // the source is always a string
    ptree->source.value.s = nullptr;
    free_config_other_modes(ptree);
    free_config_auth(ptree);
    free_config_tos(ptree);
    free_config_monitor(ptree);
    free_config_access(ptree);
    free_config_tinker(ptree);
    free_config_rlimit(ptree);
    free_config_system_opts(ptree);
    free_config_logconfig(ptree);
    free_config_phone(ptree);
    free_config_setvar(ptree);
    free_config_ttl(ptree);
    free_config_trap(ptree);
    free_config_fudge(ptree);
    free_config_vars(ptree);
    free_config_peers(ptree);
    free_config_unpeers(ptree);
    free_config_nic_rules(ptree);
    free_config_reset_counters(ptree);
    free_config_sim(ptree);
    free_auth_node(ptree);
}

// For trees allocated by cfgt_to_history; cfgt must not be passed, since it does not come from the
// heap.
void free_config_tree(config_tree *ptree) {
    if (ptree == nullptr) return;
    free_config_tree_contents(ptree);
    std::free(ptree);
}

void free_all_config_trees(void) {
    config_tree *ptree = cfg_tree_history;
    // The list is detached before its trees are freed, so the global does not point at freed
    // memory meanwhile.
    cfg_tree_history = nullptr;
    while (ptree != nullptr) {
        // Read before the tree is freed, as the link lies inside it.
        config_tree *pnext = ptree->link;
        free_config_tree(ptree);
        ptree = pnext;
    }
}

config_tree *cfgt_to_history(void) {
    config_tree *ptree = static_cast<config_tree *>(emalloc(sizeof(config_tree)));
    // A shallow copy moves ownership: the nodes now belong to the new tree, and cfgt is cleared
    // without freeing them. Leaving out the clearing would release the same nodes twice.
    std::memcpy(ptree, &cfgt, sizeof(*ptree));
    init_syntax_tree(&cfgt);
    ptree->link = nullptr;
    // Appends at the end, so that the history keeps the order in which configurations arrived and
    // a saved file repeats them in that order.
    config_tree **pp = &cfg_tree_history;
    while (*pp != nullptr) pp = &(*pp)->link;
    *pp = ptree;
    return ptree;
}

void config_tree_reset(void) {
    // cfgt is emptied in place and zeroed again, then the history goes.
    free_config_tree_contents(&cfgt);
    init_syntax_tree(&cfgt);
    free_all_config_trees();
}

// --- saved configuration

const char *normal_dtoa(double d) {
    char *buf;
    LIB_GETBUF(buf);
    std::snprintf(buf, LIB_BUFLENGTH, "%g", d);
    char *pch_e = std::strchr(buf, 'e');
    if (pch_e == nullptr) {
        pch_e = std::strchr(buf, 'E');
        if (pch_e == nullptr) return buf;
        *pch_e = 'e';
    }
    pch_e++;
    if (*pch_e == '-') pch_e++;
    char *pch_nz = pch_e;
    while (*pch_nz == '0') pch_nz++;
    // The ranges overlap, hence memmove; the extra octet carries the closing NUL along.
    if (pch_nz != pch_e) std::memmove(pch_e, pch_nz, std::strlen(pch_nz) + 1);
    return buf;
}

// A double as the scanner reads it back as a double ("2.0", not "2").
static const char *double_token_text(double d) {
    const char *s = normal_dtoa(d);
    if (std::strpbrk(s, ".eEn") != nullptr) return s;  // n: nan, inf
    char *buf;
    LIB_GETBUF(buf);
    std::snprintf(buf, LIB_BUFLENGTH, "%s.0", s);
    return buf;
}

// A string as the writer emits it after the keyword token `after`: in
// quotes when, bare, it would not scan back there as the same one token
// (an address "192.0.2.1 maxpoll 17" would become three words).
static std::string token_in(int follow, const char *str) {
    char *q = quote_if_needed_in(str, follow);
    // Copies the text into a string object so that the allocation from quote_if_needed_in can be
    // freed at once and callers may use the result inside a printf argument list.
    std::string text(q);
    std::free(q);
    return text;
}
static std::string token(int after, const char *str) {
    // The quoting depends on the word before it: a name with a special character can stay bare
    // after a keyword that makes the next word a string, but needs quotes in the normal class.
    return token_in(keyword_follow_class(after), str);
}

// Numbers as the writer emits them, so that they scan back as the same
// numbers: "-4" and "-6" are the family flags ("-04", "-4.0" instead), and
// "-0" would read back as the integer 0 (zero without its sign).
static const char *int_text(int v) {
    char *buf;
    LIB_GETBUF(buf);
    if (v == -4 || v == -6)
        std::snprintf(buf, LIB_BUFLENGTH, "-0%d", -v);
    else
        std::snprintf(buf, LIB_BUFLENGTH, "%d", v);
    return buf;
}
static const char *number_text(double d) {
    // Minus zero compares equal to 0, so this removes its sign before the formatting.
    if (d == 0) d = 0.0;
    const char *s = normal_dtoa(d);
    return std::strcmp(s, "-4") == 0 || std::strcmp(s, "-6") == 0 ? double_token_text(d) : s;
}

template <typename T>
static bool has_elements(const gen_fifo<T> *fifo) {
    // Both a missing list and an empty one count as nothing to write, which keeps the writer from
    // printing a keyword without operands.
    return fifo != nullptr && fifo->phead != nullptr;
}

// These options are stored as doubles like the other tos values but written as integers, so 5
// comes out as "5", and a fraction would be cut off.
static bool is_integer_tos_option(int attr) {
    switch (attr) {
    case T_Ceiling:
    case T_Floor:
    case T_Orphan:
    case T_Orphanwait:
    case T_Minsane:
    case T_Beacon: return true;
    default: return false;
    }
}

static void dump_flag_list(FILE *df, const char *word, const attr_val_fifo *list) {
    if (!has_elements(list)) return;
    std::fprintf(df, "%s", word);
    // The keyword is identified by the value, not by attr, for these lists.
    for (const attr_val *atrv = list->phead; atrv != nullptr; atrv = atrv->link)
        std::fprintf(df, " %s", keyword(atrv->value.i));
    std::fprintf(df, "\n");
}

static void dump_int_options(FILE *df, const char *word, const attr_val_fifo *list) {
    if (!has_elements(list)) return;
    std::fprintf(df, "%s", word);
    for (const attr_val *atrv = list->phead; atrv != nullptr; atrv = atrv->link)
        std::fprintf(df, " %s %s", keyword(atrv->attr), int_text(atrv->value.i));
    std::fprintf(df, "\n");
}

// Passes the statement's token to token() as well, so the addresses are quoted by the follow-by
// class of that very keyword.
static void dump_addresses(FILE *df, int word, const address_fifo *list) {
    if (!has_elements(list)) return;
    std::fprintf(df, "%s", keyword(word));
    for (const address_node *addr = list->phead; addr != nullptr; addr = addr->link)
        std::fprintf(df, " %s", token(word, addr->address).c_str());
    std::fprintf(df, "\n");
}

static void dump_fudges_of(FILE *df, const config_tree *ptree, const char *address) {
    if (ptree->fudge == nullptr) return;
    for (const addr_opts_node *addr_opts = ptree->fudge->phead; addr_opts != nullptr;
         addr_opts = addr_opts->link) {
        const char *fudge_addr = addr_opts->addr->address;
        // Compares the address texts, not resolved addresses, so the two statements have to spell
        // the address the same way.
        if (std::strcmp(address, fudge_addr) != 0) continue;
        std::fprintf(df, "fudge %s", token(T_Fudge, fudge_addr).c_str());
        if (addr_opts->options != nullptr) {
            for (const attr_val *atrv = addr_opts->options->phead; atrv != nullptr;
                 atrv = atrv->link) {
                switch (atrv->type) {
                case T_Double:
                    std::fprintf(df, " %s %s", keyword(atrv->attr), number_text(atrv->value.d));
                    break;
                case T_Integer:
                    std::fprintf(df, " %s %s", keyword(atrv->attr), int_text(atrv->value.i));
                    break;
                case T_String:
                    std::fprintf(df, " %s %s", keyword(atrv->attr),
                                 token(atrv->attr, atrv->value.s).c_str());
                    break;
                // An option of unknown type becomes comment lines, after which the statement is
                // opened again so that the remaining options still have a keyword in front of
                // them.
                default:
                    std::fprintf(df, "\n# dump error:\n# unknown fudge atrv->type %d\nfudge %s",
                                 atrv->type, fudge_addr);
                    break;
                }
            }
        }
        std::fprintf(df, "\n");
    }
}

// Writes one association line and, for the first association with this address, the fudge lines
// that belong to it. Values equal to 0 and the default version are left out.
static void dump_peer(FILE *df, const config_tree *ptree, const peer_node *peern) {
    const char *word = keyword(peern->client_type);
    std::fprintf(df, "%s", word);
    switch (peern->addr->type) {
    // No flag is written when the family was left open.
    case AF_UNSPEC: break;
    case AF_INET: std::fprintf(df, " -4"); break;
    case AF_INET6: std::fprintf(df, " -6"); break;
    default:
        std::fprintf(df, "# dump error:\n# unknown peer family %d for:\n%s", peern->addr->type, word);
        break;
    }
    const char *address = peern->addr->address;
    std::fprintf(df, " %s", token(peern->client_type, address).c_str());
    if (peern->minpoll != 0) std::fprintf(df, " minpoll %u", peern->minpoll);
    if (peern->maxpoll != 0) std::fprintf(df, " maxpoll %u", peern->maxpoll);
    if (peern->ttl != 0) {
        bool as_mode;
        if (peern->ttl_word != 0)
            as_mode = peern->ttl_word == T_Mode;
        else
            as_mode = std::strlen(address) > 8 && std::strncmp(address, "127.127.", 8) == 0;
        std::fprintf(df, as_mode ? " mode %u" : " ttl %u", peern->ttl);
    }
    if (peern->version != NTP_VERSION) std::fprintf(df, " version %u", peern->version);
    if (peern->key != 0) std::fprintf(df, " key %u", peern->key);
    if (peern->ident != nullptr) std::fprintf(df, " ident \"%s\"", peern->ident);
    if (peern->flags != nullptr) {
        for (const attr_val *atrv = peern->flags->phead; atrv != nullptr; atrv = atrv->link) {
            // The flags list is expected to hold what create_peer_node moved there, with the
            // flag's token in the integer value. Other contents would print a wrong keyword.
            CMN__ASSERT(CMN_ASSERTIONTYPE_INSIST, T_Flag == atrv->attr, "432 == atrv->attr");
            CMN__ASSERT(CMN_ASSERTIONTYPE_INSIST, T_Integer == atrv->type, "315 == atrv->type");
            std::fprintf(df, " %s", keyword(atrv->value.i));
        }
    }
    std::fprintf(df, "\n");
    // once, after the first association line of the address: after every
    // one, each save and reload would multiply the fudge lines
    for (const peer_node *p = ptree->peers->phead; p != peern; p = p->link)
        if (std::strcmp(p->addr->address, address) == 0) return;
    dump_fudges_of(df, ptree, address);
}

// Writes one tree as statements in a fixed order, not in the order of the original text. Returns 1
// when the stream reports an error, otherwise 0. Kinds without content are left out.
int dump_config_tree(config_tree *ptree, FILE *df, int comment) {
    if (debug > 0) mprintf("dump_config_tree(%p)\n", (void *)ptree);

    if (comment) {
        char timestamp[80];
        struct tm tm;
        // If the time cannot be converted or formatted, the header line is written with an empty
        // time.
        if (localtime_r(&ptree->timestamp, &tm) == nullptr ||
            std::strftime(timestamp, sizeof(timestamp), "%Y-%m-%d %H:%M:%S", &tm) == 0)
            timestamp[0] = '\0';
        // A tree without a source name gets an empty one, as %s must not receive a null pointer.
        const char *name = ptree->source.value.s != nullptr ? ptree->source.value.s : "";
        std::fprintf(df, "# %s %s %s\n", timestamp,
                     ptree->source.attr == 1 ? "varquery remote config from"
                                             : "startup configuration file",
                     name);
    }

    // 1. miscellaneous variables
    if (ptree->vars != nullptr) {
        for (const attr_val *atrv = ptree->vars->phead; atrv != nullptr; atrv = atrv->link) {
            switch (atrv->type) {
            case T_Double:
                std::fprintf(df, "%s %s\n", keyword(atrv->attr), number_text(atrv->value.d));
                break;
            case T_Integer:
                std::fprintf(df, "%s %s\n", keyword(atrv->attr), int_text(atrv->value.i));
                break;
            case T_String:
                std::fprintf(df, "%s \"%s\"", keyword(atrv->attr), atrv->value.s);
                // The threshold belongs on the driftfile line. The list holds it as the next
                // entry, so the loop takes both in one pass; written by itself it would become a
                // statement of its own.
                if (T_Driftfile == atrv->attr && atrv->link != nullptr &&
                    T_WanderThreshold == atrv->link->attr) {
                    atrv = atrv->link;
                    // Written with a decimal point even for whole numbers, 2 as "2.0", so that it
                    // scans as a double and not as an integer.
                    std::fprintf(df, " %s\n", double_token_text(atrv->value.d));
                } else {
                    std::fprintf(df, "\n");
                }
                break;
            default:
                std::fprintf(df, "\n# dump error:\n# unknown vars type %d (%s) for %s\n",
                             atrv->type, token_name(atrv->type), token_name(atrv->attr));
                break;
            }
        }
    }

    // 2. logconfig
    if (has_elements(ptree->logconfig)) {
        std::fprintf(df, "logconfig");
        for (const attr_val *atrv = ptree->logconfig->phead; atrv != nullptr; atrv = atrv->link)
        {
            // attr holds a character that stands directly before the text: '+' and "abc" give
            // "+abc". Both are joined before the quoting test, because they have to scan as one
            // word.
            std::string item = std::string(1, static_cast<char>(atrv->attr)) + atrv->value.s;
            std::fprintf(df, " %s", token(T_Logconfig, item.c_str()).c_str());
        }
        std::fprintf(df, "\n");
    }

    // 3.-5. monitoring
    if (ptree->stats_dir != nullptr) std::fprintf(df, "statsdir \"%s\"\n", ptree->stats_dir);
    if (has_elements(ptree->stats_list)) {
        std::fprintf(df, "statistics");
        for (const int_node *i_n = ptree->stats_list->phead; i_n != nullptr; i_n = i_n->link)
            std::fprintf(df, " %s", keyword(i_n->i));
        std::fprintf(df, "\n");
    }
    if (ptree->filegen_opts != nullptr) {
        for (const filegen_node *fgn = ptree->filegen_opts->phead; fgn != nullptr; fgn = fgn->link) {
            // Without options nothing would follow the filegen name, so the entry is skipped.
            if (!has_elements(fgn->options)) continue;
            std::fprintf(df, "filegen %s", keyword(fgn->stat));
            for (const attr_val *atrv = fgn->options->phead; atrv != nullptr; atrv = atrv->link) {
                switch (atrv->attr) {
                case T_File: std::fprintf(df, " file %s", token(T_File, atrv->value.s).c_str()); break;
                case T_Type: std::fprintf(df, " type %s", keyword(atrv->value.i)); break;
                case T_Flag: std::fprintf(df, " %s", keyword(atrv->value.i)); break;
                default:
                    std::fprintf(df, "\n# dump error:\n# unknown filegen option token %s\nfilegen %s",
                                 token_name(atrv->attr), keyword(fgn->stat));
                    break;
                }
            }
            std::fprintf(df, "\n");
        }
    }

    // 6.-10. authentication
    if (has_elements(ptree->auth.crypto_opts)) {
        std::fprintf(df, "crypto");
        for (const attr_val *atrv = ptree->auth.crypto_opts->phead; atrv != nullptr;
             atrv = atrv->link)
            std::fprintf(df, " %s %s", keyword(atrv->attr),
                         token(atrv->attr, atrv->value.s).c_str());
        std::fprintf(df, "\n");
    }
    // Zero means that the statement was not given; the same holds for the control and request keys
    // below.
    if (ptree->auth.revoke != 0) std::fprintf(df, "revoke %s\n", int_text(ptree->auth.revoke));
    if (ptree->auth.keysdir != nullptr) std::fprintf(df, "keysdir \"%s\"\n", ptree->auth.keysdir);
    if (ptree->auth.keys != nullptr) std::fprintf(df, "keys \"%s\"\n", ptree->auth.keys);
    if (has_elements(ptree->auth.trusted_keys)) {
        std::fprintf(df, "trustedkey");
        for (const attr_val *atrv = ptree->auth.trusted_keys->phead; atrv != nullptr;
             atrv = atrv->link) {
            // Single keys and ranges share this list. The blanks around the dots of a range
            // matter: '.' is no special character, so "1...5" would scan as one word.
            if (atrv->type == T_Integer)
                std::fprintf(df, " %s", int_text(atrv->value.i));
            else if (atrv->type == T_Intrange)
                std::fprintf(df, " (%s ... %s)", int_text(atrv->value.r.first), int_text(atrv->value.r.last));
            else
                std::fprintf(df, "\n# dump error:\n# unknown trustedkey attr type %d\ntrustedkey",
                             atrv->type);
        }
        std::fprintf(df, "\n");
    }
    if (ptree->auth.control_key != 0) std::fprintf(df, "controlkey %s\n", int_text(ptree->auth.control_key));
    if (ptree->auth.request_key != 0) std::fprintf(df, "requestkey %s\n", int_text(ptree->auth.request_key));

    // 11. system options
    dump_flag_list(df, "enable", ptree->enable_opts);
    dump_flag_list(df, "disable", ptree->disable_opts);

    // 12. tos
    if (has_elements(ptree->tos_opts)) {
        std::fprintf(df, "tos");
        for (const attr_val *atrv = ptree->tos_opts->phead; atrv != nullptr; atrv = atrv->link) {
            // The tos values are expected as doubles, even the integer options; another type is
            // written as a comment, and the statement is opened again.
            if (atrv->type != T_Double)
                std::fprintf(df, "\n# dump error:\n# unknown tos attr type %d %s\ntos", atrv->type,
                             token_name(atrv->type));
            else if (is_integer_tos_option(atrv->attr))
                std::fprintf(df, " %s %s", keyword(atrv->attr), int_text((int)atrv->value.d));
            else
                std::fprintf(df, " %s %s", keyword(atrv->attr), number_text(atrv->value.d));
        }
        std::fprintf(df, "\n");
    }

    // 13. rlimit
    if (has_elements(ptree->rlimit)) {
        std::fprintf(df, "rlimit");
        for (const attr_val *atrv = ptree->rlimit->phead; atrv != nullptr; atrv = atrv->link) {
            CMN__ASSERT(CMN_ASSERTIONTYPE_INSIST, T_Integer == atrv->type, "315 == atrv->type");
            std::fprintf(df, " %s %s", keyword(atrv->attr), int_text(atrv->value.i));
        }
        std::fprintf(df, "\n");
    }

    // 14. tinker
    if (has_elements(ptree->tinker)) {
        std::fprintf(df, "tinker");
        for (const attr_val *atrv = ptree->tinker->phead; atrv != nullptr; atrv = atrv->link) {
            // Reading value.d is valid for doubles only, so another type stops the program here
            // instead of writing a wrong number.
            CMN__ASSERT(CMN_ASSERTIONTYPE_INSIST, T_Double == atrv->type, "287 == atrv->type");
            std::fprintf(df, " %s %s", keyword(atrv->attr), number_text(atrv->value.d));
        }
        std::fprintf(df, "\n");
    }

    // 15.-16. associations, each followed by its fudge lines
    if (ptree->broadcastclient) std::fprintf(df, "broadcastclient\n");
    if (ptree->peers != nullptr)
        for (const peer_node *peern = ptree->peers->phead; peern != nullptr; peern = peern->link)
            dump_peer(df, ptree, peern);

    // 17.-18. other modes, unpeer
    dump_addresses(df, T_Manycastserver, ptree->manycastserver);
    dump_addresses(df, T_Multicastclient, ptree->multicastclient);
    if (ptree->unpeers != nullptr) {
        for (const unpeer_node *unpeern = ptree->unpeers->phead; unpeern != nullptr;
             unpeern = unpeern->link) {
            // create_unpeer_node leaves the address null when the operand was an association
            // number.
            if (unpeern->addr != nullptr)
                std::fprintf(df, "unpeer %s\n", token(T_Unpeer, unpeern->addr->address).c_str());
            else
                std::fprintf(df, "unpeer %u\n", unpeern->assoc_id);
        }
    }

    // 19.-20. access control
    dump_int_options(df, "mru", ptree->mru_opts);
    dump_int_options(df, "discard", ptree->discard_opts);
    if (ptree->restrict_opts != nullptr) {
        for (const restrict_node *rest = ptree->restrict_opts->phead; rest != nullptr;
             rest = rest->link) {
            const char *s;
            // Without an address the word is "default", or "source" if that token is among the
            // flags. The flag loop below then leaves T_Source out, since it has been written
            // already.
            if (rest->addr == nullptr) {
                s = "default";
                if (rest->flags != nullptr)
                    for (const int_node *flag = rest->flags->phead; flag != nullptr;
                         flag = flag->link)
                        if (flag->i == T_Source) s = "source";
            } else {
                s = rest->addr->address;
            }
            // "default" and "source" are written bare because they are meant as keywords; token()
            // is for address texts.
            std::fprintf(df, "restrict %s", rest->addr == nullptr ? s : token(T_Restrict, s).c_str());
            if (rest->mask != nullptr)
                std::fprintf(df, " mask %s", token(T_Mask, rest->mask->address).c_str());
            if (rest->flags != nullptr)
                for (const int_node *flag = rest->flags->phead; flag != nullptr; flag = flag->link)
                    if (flag->i != T_Source) std::fprintf(df, " %s", keyword(flag->i));
            std::fprintf(df, "\n");
        }
    }

    // 21. interface rules
    if (ptree->nic_rules != nullptr) {
        // A rule by class writes the class keyword; a rule by name writes the name, quoted as the
        // word after the action requires.
        for (const nic_rule_node *rule = ptree->nic_rules->phead; rule != nullptr;
             rule = rule->link)
            std::fprintf(df, "interface %s %s\n", keyword(rule->action),
                         rule->match_class ? keyword(rule->match_class)
                                           : token(rule->action, rule->if_name).c_str());
    }

    // 22. phone
    if (has_elements(ptree->phone)) {
        std::fprintf(df, "phone");
        for (const string_node *sn = ptree->phone->phead; sn != nullptr; sn = sn->link)
            std::fprintf(df, " \"%s\"", sn->s);
        std::fprintf(df, "\n");
    }

    // 23. setvar
    if (ptree->setvar != nullptr) {
        for (const setvar_node *setv = ptree->setvar->phead; setv != nullptr; setv = setv->link) {
            // the name follows setvar, the value "=": each one string
            std::fprintf(df, "setvar %s = %s", token(T_Setvar, setv->var).c_str(),
                         token_in(1, setv->val).c_str());
            // Follows the value, which is a single word or quoted, so "default" scans as a word of
            // its own.
            if (setv->isdefault) std::fprintf(df, " default");
            std::fprintf(df, "\n");
        }
    }

    // 24. ttl
    if (has_elements(ptree->ttl)) {
        std::fprintf(df, "ttl");
        for (const int_node *i_n = ptree->ttl->phead; i_n != nullptr; i_n = i_n->link)
            std::fprintf(df, " %s", int_text(i_n->i));
        std::fprintf(df, "\n");
    }

    // 25. trap
    if (ptree->trap != nullptr) {
        for (const addr_opts_node *aon = ptree->trap->phead; aon != nullptr; aon = aon->link) {
            std::fprintf(df, "trap %s", token(T_Trap, aon->addr->address).c_str());
            // An entry may have no option list at all, in which case the line holds just the
            // address.
            if (aon->options != nullptr) {
                for (const attr_val *atrv = aon->options->phead; atrv != nullptr;
                     atrv = atrv->link) {
                    switch (atrv->attr) {
                    case T_Interface:
                        std::fprintf(df, " interface %s",
                                     token(T_Interface, atrv->value.s).c_str());
                        break;
                    case T_Port: std::fprintf(df, " port %s", int_text(atrv->value.i)); break;
                    default:
                        std::fprintf(df, "\n# dump error:\n# unknown trap token %d\ntrap %s",
                                     atrv->attr, aon->addr->address);
                        break;
                    }
                }
            }
            std::fprintf(df, "\n");
        }
    }

    // 26. reset
    if (has_elements(ptree->reset_counters)) {
        std::fprintf(df, "reset");
        for (const int_node *i_n = ptree->reset_counters->phead; i_n != nullptr; i_n = i_n->link)
            std::fprintf(df, " %s", keyword(i_n->i));
        std::fprintf(df, "\n");
    }

    // Buffered output can fail as late as the flush, so it comes before the error test.
    std::fflush(df);
    return std::ferror(df) ? 1 : 0;
}

// Writes the trees of the history; cfgt itself is not included, so its contents have to be moved
// there first. An error in one tree does not stop the others, but the result stays nonzero.
int dump_all_config_trees(FILE *df, int comment) {
    int rc = 0;
    for (config_tree *ptree = cfg_tree_history; ptree != nullptr; ptree = ptree->link)
        rc |= dump_config_tree(ptree, df, comment);
    if (std::fflush(df) != 0 || std::ferror(df)) rc |= 1;
    return rc;
}

// Returns 0 or an errno value. The old file stays as it is until the rename, so a failure on the
// way leaves the previous configuration in place.
int save_config_trees(const char *path, int comment) {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is refused instead of followed. A missing
    // file is fine; it will be created.
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) return ELOOP;
        if (!S_ISREG(st.st_mode)) return EINVAL;
    } else if (errno != ENOENT) {
        return errno;
    }

    std::string tmp;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; attempt++) {
        // The name extends the target's, so the file lies in the same directory and rename can
        // replace the target in one step. For path "a", process 42 tries "a.tmp42.0", then
        // "a.tmp42.1".
        tmp = std::string(path) + ".tmp" + std::to_string(getpid()) + "." + std::to_string(attempt);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A name already taken leads to the next attempt, up to 100; any other error ends the
        // save. O_EXCL makes an existing file count as taken instead of being overwritten.
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;

    FILE *df = fdopen(fd, "w");
    if (df == nullptr) {
        int err = errno;
        // Without a stream nothing else would close the descriptor, and errno was saved first
        // because close and unlink may change it.
        close(fd);
        unlink(tmp.c_str());
        return err;
    }
    // Cleared so that an old value is not mistaken for the cause of a write error; EIO stands in
    // when none was set.
    errno = 0;
    int rc = dump_all_config_trees(df, comment);
    int err = rc != 0 ? (errno != 0 ? errno : EIO) : 0;
    // The data has to reach the disk before the rename, or a crash could leave the new name with
    // incomplete contents.
    if (err == 0 && fsync(fileno(df)) != 0) err = errno;
    // The stream is closed even after an error, but the first error is the one returned.
    if (std::fclose(df) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    if (err == 0 && rename(tmp.c_str(), path) != 0) err = errno;
    // After any failure the temporary file is removed; after success the rename has already taken
    // its name away.
    if (err != 0) unlink(tmp.c_str());
    return err;
}
