// Entry points of configuration: the start-up file, remote texts, the
// history of trees and the order in which a tree is applied.
#include "config_apply.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tempod-opts.h"

#include "cmdline.h"
#include "cmn_assert.h"
#include "config_parser.hpp"
#include "config_scanner.h"
#include "control.h"
#include "crypto.h"
#include "exit_hook.h"
#include "filegen.h"
#include "ifchoice.h"
#include "init_lib.h"
#include "interface.h"
#include "keys.h"
#include "logging.h"
#include "loopfilter.h"
#include "nic_rules.h"
#include "ntp_io.h"
#include "peer.h"
#include "proto.h"
#include "refclock.h"
#include "remote_config.h"
#include "request.h"
#include "restrict.h"
#include "socktoa.h"
#include "stats.h"
#include "stubs.h"
#include "systime.h"
#include "timer.h"

// Turns a configuration source into running state. A file named at start-up or a text sent by a
// remote host is parsed into the shared tree cfgt, stamped with its source and time, moved to the
// history and then applied statement kind by statement kind. Start-up applies the command line
// first, since it can change which file is read. The flag input_from_file tells the two paths
// apart while a tree is applied, and the outward calls of the appliers go through the replaceable
// table apply_calls.
const char *config_file = nullptr;
char **cmdline_servers = nullptr;
int cmdline_server_count = 0;

// --- calls into other modules

static int default_iface_opts_given(void) {
    return HAVE_OPT(INTERFACE) || HAVE_OPT(NOVIRTUALIPS);
}
static void default_add_nic_rule(int match_class, const char *if_name, int prefixlen,
                                 int action) {
    add_nic_rule(static_cast<nic_rule_class>(match_class), if_name, prefixlen,
                 static_cast<nic_rule_action>(action));
}
static void default_filegen_config(void *gen, const char *dir, const char *fname, u_int type,
                                   u_int flag) {
    filegen_config(static_cast<FILEGEN *>(gen), dir, fname, type, flag);
}

// Filled by position, so the order must match the members of config_apply_calls_t. Neighbours of
// the same type, such as the clear-statistics calls at the end, would swap without a compile
// error.
const config_apply_calls_t apply_calls_default = {
    io_open_sockets,   default_iface_opts_given, default_add_nic_rule,
    timer_interfacetimeout, proto_config,        loop_config,
    set_sys_var,       stats_config,             default_filegen_config,
    crypto_config,     crypto_setup,             auth_prealloc_symkeys,
    getauthkeys,       authtrust,                hack_restrict,
    ctlsettrap,        findinterface,            refclock_control,
    peer_config,       findpeerbyassoc,          findexistingpeer,
    peer_clear,        unpeer,                   getaddrinfo_sometime,
    change_logfile,    peer_all_reset,           reset_auth_stats,
    ctl_clr_stats,     io_clr_stats,             peer_clr_stats,
    proto_clr_stats,   timer_clr_stats,
};
config_apply_calls_t apply_calls = apply_calls_default;

// --- refusals

void config_refusal(int level, const char *fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    mvsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    msyslog(level, "%s", msg);
    // A statement from a file is only logged. The remote reply buffer is touched only while
    // input_from_file is 0.
    if (input_from_file) return;
    // the same bounds as the parser's messages: never past the last octet
    int used = remote_config.err_pos < 0 ? 0 : remote_config.err_pos;
    if (used < MAXLINE - 1) {
        size_t room = MAXLINE - used;
        int n = std::snprintf(remote_config.err_msg + used, room, "%s", msg);
        // snprintf returns the length it wanted, not what it stored, so the advance is capped.
        // With room 10 and a message of 25 characters, used grows by 9 and stops on the
        // terminating NUL, where the next message would continue.
        if (n > 0) used += (size_t)n < room ? n : (int)room - 1;
        remote_config.err_pos = used;
    }
    // Counted even when the buffer had no room left for the text.
    remote_config.no_errors++;
}

// --- small shared routines

int getnetnum(const char *num, sockaddr_u *addr, int, int) {
    // Read before is_ip_address fills addr: on entry the family is the caller's restriction, with
    // AF_UNSPEC accepting either kind.
    int af = AF(addr);
    REQUIRE(af == AF_UNSPEC || af == AF_INET || af == AF_INET6);
    if (!is_ip_address(num, static_cast<u_short>(af), addr)) return 0;
    if (IS_IPV6(addr) && !ipv6_works) return -1;
    SET_PORT(addr, 123);
    if (debug > 1) mprintf("getnetnum given %s, got %s\n", num, socktoa(addr));
    return 1;
}

void tempod_set_tod_using(const char *which) {
    char line[128];
    std::snprintf(line, sizeof(line), "settimeofday=\"%s\"", which);
    apply_calls.set_sys_var(line, std::strlen(line) + 1, 0x01);
}

// --- entry points

static void save_and_exit(const char *name) {
    // The result is 0 or an errno value. The latter also becomes the exit status.
    int rc = save_config_trees(name, 0);
    if (rc != 0) {
        errno = rc;
        std::fprintf(stderr, "can not create save file %s, error %d %s\n", name, rc,
                     std::strerror(rc));
        lib_exit(rc);
    }
    std::fprintf(stderr, "configuration saved to %s\n", name);
    lib_exit(0);
}

void save_and_apply_config_tree(void) {
    // The move comes first, so the tree is already in the history when it is saved, and the
    // pointer returned is the one applied. cfgt itself must be initialised again before the next
    // parse.
    config_tree *ptree = cfgt_to_history();
    if (HAVE_OPT(SAVECONFIGQUIT)) {
        save_and_exit(OPT_ARG(SAVECONFIGQUIT));
        return;
    }
    config_tempod(ptree);
}

void config_tempod(config_tree *ptree) {
    // Interface rules go in before the sockets are opened. Further down, keys are set up before
    // the peers that may use them, and peers are configured before the unpeer and fudge statements
    // that can refer to them.
    config_nic_rules(ptree, input_from_file);
    apply_calls.io_open_sockets();
    config_monitor(ptree);
    config_auth(ptree);
    config_tos(ptree);
    config_access(ptree);
    config_tinker(ptree);
    config_rlimit(ptree);
    config_system_opts(ptree);
    config_logconfig(ptree);
    config_phone(ptree);
    config_setvar(ptree);
    config_ttl(ptree);
    config_trap(ptree);
    config_vars(ptree);
    config_other_modes(ptree);
    config_peers(ptree);
    config_unpeers(ptree);
    config_fudge(ptree);
    config_reset_counters(ptree);
}

static void free_trees_at_exit(void) { free_all_config_trees(); }

void getconfig(int argc, char **argv) {
    std::atexit(free_trees_at_exit);
    // Set before getCmdOpts, which may replace it with the name given by -c.
    config_file = "/etc/tempod.conf";
    {
        char line[256];
        std::snprintf(line, sizeof(line), "daemon_version=\"%s\"", Version);
        apply_calls.set_sys_var(line, std::strlen(line) + 1, 0x01);
    }
    set_tod_using = tempod_set_tod_using;
    getCmdOpts(argc, argv);

    init_syntax_tree(&cfgt);
    curr_include_level = 0;
    const char *name = FindConfig(config_file);
    fp[0] = F_OPEN(name, "r");
    if (fp[0] == nullptr) {
        // an empty tree named after the file: the command-line servers are
        // still configured, and --saveconfigquit still saves
        msyslog(LOG_INFO, "getconfig: Couldn't open <%s>", name);
        // In a tree's source, attr 0 marks a file and 1 a remote sender.
        cfgt.source.attr = 0;
        cfgt.source.type = T_String;
        cfgt.source.value.s = estrdup(config_file);
        cfgt.timestamp = time(nullptr);
        save_and_apply_config_tree();
        return;
    }
    cfgt.source.value.s = estrdup(config_file);
    cfgt.source.type = T_String;
    if (debug > 4) yydebug = 1;
    // The scanner's current input has to be in place before yyparse starts.
    ip_file = fp[0];
    yyparse();
    if (debug > 0) mprintf("Finished Parsing!!\n");
    cfgt.source.attr = 0;
    cfgt.timestamp = time(nullptr);
    save_and_apply_config_tree();
    // Parsing can stop inside an include, so every level still open is closed. Stopping at level 2
    // closes fp[2], fp[1] and fp[0]. The loop leaves the level at -1, hence the reset to 0 after
    // it.
    for (; curr_include_level >= 0; curr_include_level--) {
        if (fp[curr_include_level] != nullptr) FCLOSE(fp[curr_include_level]);
        fp[curr_include_level] = nullptr;
    }
    curr_include_level = 0;
    ip_file = nullptr;
}

void config_remotely(sockaddr_u *addr) {
    // Lives on this stack frame, so the scanner may use it only until this function returns. That
    // is why ip_file is cleared at the end.
    config_input_file rec;
    std::string sender = socktoa(addr);
    const char *who = sender.c_str();
    init_syntax_tree(&cfgt);
    lex_begin_remote(&rec, who);
    yyparse();
    cfgt.source.attr = 1;
    cfgt.source.type = T_String;
    cfgt.source.value.s = estrdup(who);
    cfgt.timestamp = time(nullptr);
    if (debug > 0) mprintf("Finished Parsing!!\n");
    save_and_apply_config_tree();
    // Restored only after the tree has been applied: config_refusal and config_auth consult the
    // flag to choose between the remote reply and start-up behaviour.
    input_from_file = 1;
    ip_file = nullptr;
}

void config_apply_reset(void) {
    apply_calls = apply_calls_default;
    config_file = nullptr;
    cmdline_servers = nullptr;
    cmdline_server_count = 0;
    config_apply_sys_reset();
    config_apply_access_reset();
    config_apply_peers_reset();
}
