/*
 * Hands a program core a private argv and two memory streams in place of files, then returns its
 * status with everything it wrote.
 */
#include "captured_run.h"

#include <cstdlib>

namespace testsupport {

CapturedRun run_captured(const ProgramCore &core, const std::string &program,
                         const std::vector<std::string> &args) {
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char *obuf = nullptr, *ebuf = nullptr;
    std::size_t olen = 0, elen = 0;
    FILE *out = open_memstream(&obuf, &olen);
    FILE *err = open_memstream(&ebuf, &elen);
    CapturedRun r;
    r.status = core(static_cast<int>(words.size()), argv.data(), out, err);
    // Closing flushes each stream and settles its buffer and length, so both closes must come
    // before the copies.
    std::fclose(out);
    std::fclose(err);
    r.out.assign(obuf, olen);
    r.err.assign(ebuf, elen);
    std::free(obuf);
    std::free(ebuf);
    return r;
}

}  // namespace testsupport
