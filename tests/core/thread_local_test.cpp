// Objects a thread keeps for itself are destroyed with what the thread left in
// them, before their storage is freed: on Windows the runtime once freed it
// first, and a thread that had matched a regular expression crashed on its way
// out (Qt keeps a per-thread stack for its pattern matcher).
#include <QRegularExpression>
#include <QString>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::atomic<int> intact{0};
std::atomic<int> damaged{0};

struct Kept {
    long value = 0;
    ~Kept() {
        // Allocations as a busy program makes: freed storage would be reused.
        std::vector<std::unique_ptr<char[]>> others;
        for (int i = 0; i < 32; ++i)
            others.push_back(std::make_unique<char[]>(24));
        (value == 7 ? intact : damaged)++;
    }
};
thread_local Kept kept;

TEST(ThreadLocalTest, EndingThreadsDestroyTheirObjectsIntact) {
    constexpr int kThreads = 100;
    for (int i = 0; i < kThreads; ++i) {
        std::thread([] {
            kept.value = 7;
            static const QRegularExpression re(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+)$"));
            EXPECT_TRUE(re.match(QStringLiteral("bytes 0-99/100")).hasMatch());
        }).join();
    }
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(intact.load(), kThreads);
}

}  // namespace
