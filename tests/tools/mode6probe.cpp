// One mode 6 request through varquery's transport, for the end-to-end
// tests: interpreter commands first (key id, password, time-out, raw), then
// for each host the request by doquery and its reply by printvars.
//
// Usage: mode6probe [-a] [-D level] [-c command]... [-d data] opcode associd host...
//   -a  authenticate the request
// Exit status 0 when every query returned 0, else 1; 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "init_lib.h"
#include "interp.h"
#include "keys.h"
#include "logging.h"
#include "ntp_getopt.h"
#include "transport.h"
#include "values.h"

int main(int argc, char **argv)
{
    int auth = 0;
    std::vector<const char *> cmds;
    std::string data;
    int c;
    while ((c = ntp_getopt(argc, argv, "aD:c:d:")) != -1) {
        switch (c) {
        case 'a':
            auth = 1;
            break;
        case 'D':
            debug = std::atoi(ntp_optarg);
            break;
        case 'c':
            cmds.push_back(ntp_optarg);
            break;
        case 'd':
            data = ntp_optarg;
            break;
        default:
            return 2;
        }
    }
    if (argc - ntp_optind < 3) {
        std::fprintf(stderr, "usage: mode6probe [-a] [-D level] [-c command]... [-d data] "
                             "opcode associd host...\n");
        return 2;
    }
    const int opcode = std::atoi(argv[ntp_optind]);
    const associd_t associd = static_cast<associd_t>(std::atoi(argv[ntp_optind + 1]));

    init_lib();
    init_auth();
    interp_use(&varquery_profile);
    tvsout = varquery_profile.fragment_timeout;
    numhosts = argc - ntp_optind - 2;
    for (const char *cmd : cmds)
        docmd(cmd);

    int failed = 0;
    for (int i = ntp_optind + 2; i < argc; i++) {
        if (!openhost(argv[i], AF_UNSPEC)) {
            failed = 1;
            continue;
        }
        u_short rstatus = 0;
        size_t rsize = 0;
        const char *rdata = nullptr;
        int res = doquery(opcode, associd, auth, data.size(), data.data(), &rstatus, &rsize,
                          &rdata);
        if (res != 0) {
            failed = 1;
            continue;
        }
        printvars(rsize, rdata, rstatus, associd != 0 ? TYPE_PEER : TYPE_SYS, 0, stdout);
    }
    return failed;
}
