// libFuzzer target for config.yaml reading and writing: whatever the reader
// takes, the writer writes so that it reads back the same, and writing that
// again gives the same text. Not part of the test run; scripts/fuzz.sh builds
// and runs it.
#include "forkconfig/config_tree.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    auto [tree, err] = pw::ConfigTree::parse(input);
    if (err) return 0;
    const QByteArray once = tree.toYaml();
    auto [again, againErr] = pw::ConfigTree::parse(once);
    if (againErr) {
        std::fprintf(stderr, "written text does not read: %s\n%s\n",
                     againErr.text().toUtf8().constData(), once.constData());
        std::abort();
    }
    if (!(again == tree)) {
        std::fprintf(stderr, "read back differently:\n%s\n", once.constData());
        std::abort();
    }
    if (again.toYaml() != once) {
        std::fprintf(stderr, "writing is not stable:\n%s\n---\n%s\n", once.constData(),
                     again.toYaml().constData());
        std::abort();
    }
    return 0;
}
