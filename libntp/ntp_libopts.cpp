// Glue between the option library and the programs.
#include "ntp_libopts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "exit_hook.h"

int ntp_environment_check = 0;

// The option library reads the program's variable (TEMPOD, VARQUERY, ...)
// with its error stop off and silently drops what it cannot take there. So the variable's text
// first gets a pass of its own, as a command line with the error stop on
// and the environment not read: garbage then ends the program with the
// library's message and usage. The option state is put back afterwards,
// and the library's own pass over the environment sets the options.
void check_environment_options(tOptions *opts, char *prog, env_operands operands) {
    const char *text = getenv(opts->pzPROGNAME);
    if (text == nullptr)
        return;
    errno = 0;
    token_list_t *tokens = ao_string_tokenize(text);
    if (tokens == nullptr && errno != EINVAL)
        return;  // nothing but white space

    std::vector<char *> args;
    args.push_back(prog);
    for (unsigned long i = 0; tokens != nullptr && i < tokens->tkn_ct; i++)
        args.push_back(reinterpret_cast<char *>(tokens->tkn_list[i]));
    args.push_back(nullptr);
    int argc = static_cast<int>(args.size()) - 1;

    optionSaveState(opts);
    opts->fOptSet &= ~OPTPROC_ENVIRON;
    ntp_environment_check = 1;
    int optct = optionProcess(opts, argc, args.data());
    ntp_environment_check = 0;
    if (tokens == nullptr) {
        std::fprintf(stderr, "%s: unbalanced quotes in the %s environment variable\n", prog,
                     opts->pzPROGNAME);
        optionUsage(opts, EXIT_FAILURE);
    }
    if (optct < argc && operands == env_operands::refused) {
        std::fprintf(stderr, "%s: the %s environment variable holds an operand: %s\n", prog,
                     opts->pzPROGNAME, args[optct]);
        optionUsage(opts, EXIT_FAILURE);
    }
    optionRestore(opts);
    std::free(tokens);
}

int ntpOptionProcess(tOptions *pOpts, int argc, char **argv, env_operands operands) {
    check_environment_options(pOpts, argv[0], operands);
    return optionProcess(pOpts, argc, argv);
}

void ntpOptionPrintVersion(tOptions *pOpts, tOptDesc *pOD) {
    (void)pOpts;
    (void)pOD;
    printf("%s\n", Version);
    fflush(stdout);
    lib_exit(0);
}
