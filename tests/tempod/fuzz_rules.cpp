// Fuzz target: the statistics and interface rule texts of a configuration,
// applied as the daemon applies them. The input's first octet chooses the
// rule's action and the file set's type and flag; the rest holds, one per
// line, an interface rule's text (an address, "address/prefix" or a name),
// a logconfig item, a statistics directory and a file set's base name.
// Every address met then gets one of the three actions.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "alloc.h"
#include "assoc_harness.h"
#include "config_apply.h"
#include "config_parser.hpp"
#include "filegen.h"
#include "fuzz_support.h"
#include "interface.h"
#include "nic_rules.h"
#include "stats.h"

namespace {

struct Met {
    const char *name, *addr;
    u_int32 flags;
};
const Met met[] = {
    {"eth0", "192.0.2.10", INT_UP | INT_BROADCAST | INT_MULTICAST},
    {"lo", "127.0.0.1", INT_UP | INT_LOOPBACK},
    {"eth0", "2001:db8::5", INT_UP | INT_MULTICAST},
    {"vlan.7", "fe80::1", INT_UP},
    {"ETH0:1", "198.51.100.200", INT_UP},
    {nullptr, "0.0.0.0", 0},
    {nullptr, "::", 0},
};

const struct {
    const char *name;
    FILEGEN *gen;
} sets[] = {{"peerstats", &peerstats},   {"loopstats", &loopstats},   {"clockstats", &clockstats},
            {"rawstats", &rawstats},     {"sysstats", &sysstats},     {"protostats", &protostats},
            {"cryptostats", &cryptostats}, {"timingstats", &timingstats}};

// The file sets as start-up registers them, in the default directory.
void register_sets() {
    stats_config(STATS_STATSDIR, "/var/tempod/");
    for (const auto &s : sets) filegen_register(statsdir, s.name, s.gen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzztest::quiet();
    static const u_int32 mask_at_start = ntp_syslogmask;
    static const bool registered = (register_sets(), true);
    (void)registered;
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    std::vector<std::string> field(4);
    size_t f = 0;
    for (size_t i = 1; i < size && f < field.size(); i++) {
        if (data[i] == '\n')
            f++;
        else if (data[i] != '\0')
            field[f].push_back(static_cast<char>(data[i]));
    }

    config_tree tree;
    std::memset(&tree, 0, sizeof(tree));
    static const int actions[] = {T_Listen, T_Ignore, T_Drop};
    if (!field[0].empty())
        tree.nic_rules = append_gen_fifo(
            tree.nic_rules,
            create_nic_rule_node(0, estrdup(field[0].c_str()), actions[choice % 3]));
    if (!field[1].empty()) {
        const char prefix = field[1][0];
        tree.logconfig = append_gen_fifo(
            tree.logconfig,
            prefix == '+' || prefix == '-' || prefix == '='
                ? create_attr_sval(prefix, estrdup(field[1].c_str() + 1))
                : create_attr_sval('=', estrdup(field[1].c_str())));
    }
    if (!field[2].empty()) tree.stats_dir = estrdup(field[2].c_str());
    if (!field[3].empty()) {
        static const int types[] = {T_None, T_Pid, T_Day, T_Week, T_Month, T_Year, T_Age};
        static const int flags[] = {T_Enable, T_Disable, T_Link, T_Nolink};
        attr_val_fifo *opts = append_gen_fifo(static_cast<attr_val_fifo *>(nullptr),
                                              create_attr_sval(T_File, estrdup(field[3].c_str())));
        opts = append_gen_fifo(opts, create_attr_ival(T_Type, types[(choice >> 2) % 7]));
        opts = append_gen_fifo(opts, create_attr_ival(T_Flag, flags[(choice >> 5) % 4]));
        tree.filegen_opts =
            append_gen_fifo(tree.filegen_opts, create_filegen_node(T_Peerstats, opts));
    }
    config_nic_rules(&tree, 0);
    config_logconfig(&tree);
    config_monitor(&tree);

    for (const Met &m : met) {
        sockaddr_u a = assoctest::addr(m.addr, 0);
        nic_rule_action act = interface_action(m.name, &a, m.flags);
        if (act != ACTION_LISTEN && act != ACTION_IGNORE && act != ACTION_DROP)
            fuzztest::broken("an address got no action");
    }
    if (peerstats.fp != nullptr) fuzztest::broken("a file set opened a file at configuration");

    free_config_nic_rules(&tree);
    free_config_logconfig(&tree);
    free_config_monitor(&tree);
    nic_rules_reset();
    ntp_syslogmask = mask_at_start;
    register_sets();
    return 0;
}
