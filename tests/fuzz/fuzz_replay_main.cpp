// The corpus replay of a fuzz target built without libFuzzer: every file
// named on the command line is handed once to LLVMFuzzerTestOneInput (after
// LLVMFuzzerInitialize, when the target has one). Exits 1 when a file
// cannot be read; a fault in the code under test ends it as it would end
// the daemon (an assertion, a sanitizer report).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    int failed = 0;
    int replayed = 0;
    for (int i = 1; i < argc; i++) {
        FILE *f = std::fopen(argv[i], "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            failed = 1;
            continue;
        }
        std::string data;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) data.append(buf, n);
        std::fclose(f);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        replayed++;
    }
    std::printf("replayed %d inputs\n", replayed);
    return failed;
}
