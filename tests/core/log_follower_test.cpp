// The log follower against real files: special files, rewrites, rotation, long lines.
#include "harvest/log_follower.h"
#include "platform/platform.h"
#include "support/temp_home.h"

#include <QFile>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace pw {
namespace {

class LogFollowerTest : public test::TempHomeTest {
  protected:
    QString logPath() const { return homePath("debug.log"); }

    void start(int pollMs = 20) {
        follower_ = std::make_unique<LogFollower>(
            logPath(),
            [this](const QByteArray& line) {
                std::lock_guard lock(mutex_);
                lines_ << QByteArray(line.constData(), line.size());  // may be raw data
            },
            pollMs);
    }
    QList<QByteArray> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool waitForLines(qsizetype n, int ms = 5000) {
        for (int i = 0; i < ms / 10; ++i) {
            if (lines().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines().size() >= n;
    }
    static void append(const QString& path, const QByteArray& text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(text);
    }

    std::mutex mutex_;
    QList<QByteArray> lines_;
    std::unique_ptr<LogFollower> follower_;
};

#ifdef __linux__
// With a watch on the log's folder no poll is needed: with looks 30 s apart,
// a new file, a new line and a rotation still arrive at once, and a stop is
// prompt.
TEST_F(LogFollowerTest, AWatchedLogIsReadAsSoonAsItChanges) {
    start(30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    append(logPath(), "first\n");
    ASSERT_TRUE(waitForLines(1, 2000));
    append(logPath(), "sec");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    append(logPath(), "ond\n");
    ASSERT_TRUE(waitForLines(2, 2000));
    ASSERT_TRUE(QFile::rename(logPath(), logPath() + ".1"));
    append(logPath(), "after rotation\n");
    ASSERT_TRUE(waitForLines(3, 2000));
    EXPECT_EQ(lines(), QList<QByteArray>({"first", "second", "after rotation"}));
    auto stopped = std::async(std::launch::async, [this] { follower_->stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(2)), std::future_status::ready);
}
#endif

TEST_F(LogFollowerTest, AFifoAtTheLogPathIsNotWaitedOnAndStopStaysPrompt) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no FIFO in its file system";
#else
    ASSERT_EQ(::mkfifo(QFile::encodeName(logPath()).constData(), 0600), 0);
    EXPECT_EQ(platform::openSharedForReading(logPath()), nullptr);
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto stopped = std::async(std::launch::async, [this] { follower_->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "stop() hangs on a FIFO";
    EXPECT_TRUE(lines().isEmpty());
#endif
}

TEST_F(LogFollowerTest, AFileTruncatedAndWrittenLargerBetweenTwoLooksIsReadFromItsStart) {
    append(logPath(), "old 1\nold 2\nold 3\n");
    start(300);  // a slow look, so the rewrite falls between two
    ASSERT_TRUE(waitForLines(3));
    {
        QFile f(logPath());  // the same file, cut and written anew, larger than before
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("new 1 is a longer line\nnew 2\nnew 3\nnew 4\n");
    }
    ASSERT_TRUE(waitForLines(7));
    const QList<QByteArray> expected{"old 1", "old 2", "old 3", "new 1 is a longer line",
                                     "new 2", "new 3", "new 4"};
    EXPECT_EQ(lines(), expected);
}

TEST_F(LogFollowerTest, RotationIsToldByFileIdentityAndNoLineIsLostOrRepeated) {
    append(logPath(), "a 1\na 2\n");
    start();
    ASSERT_TRUE(waitForLines(2));
    const QString rotated = homePath("debug.log.1");
    std::FILE* before = platform::openSharedForReading(logPath());
    ASSERT_TRUE(before);
    // The writer renames its log, finishes a line into the renamed file, and starts anew.
    ASSERT_TRUE(QFile::rename(logPath(), rotated));
    append(rotated, "a 3\n");
    append(logPath(), "b 1\nb 2\n");
    ASSERT_TRUE(waitForLines(5)) << QByteArrayList(lines()).join('|').toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const QList<QByteArray> expected{"a 1", "a 2", "a 3", "b 1", "b 2"};
    EXPECT_EQ(lines(), expected);

    // The identity follows the file, not its name.
    EXPECT_EQ(platform::fileIdentity(before), platform::fileIdentityOfPath(rotated));
    EXPECT_NE(platform::fileIdentity(before), platform::fileIdentityOfPath(logPath()));
#ifdef _WIN32
    ASSERT_TRUE(CreateHardLinkW(reinterpret_cast<const wchar_t*>(homePath("hard").utf16()),
                                reinterpret_cast<const wchar_t*>(rotated.utf16()), nullptr));
#else
    ASSERT_EQ(::link(QFile::encodeName(rotated).constData(),
                     QFile::encodeName(homePath("hard")).constData()),
              0);
#endif
    EXPECT_EQ(platform::fileIdentityOfPath(homePath("hard")),
              platform::fileIdentityOfPath(rotated));
    EXPECT_FALSE(platform::fileIdentityOfPath(homePath("missing")).valid);
    std::fclose(before);
}

// A log the follower found empty is read once written: its end met once
// must not stay remembered by the stream (a C runtime may keep it until a seek).
TEST_F(LogFollowerTest, ALogFoundEmptyIsReadOnceWritten) {
    append(logPath(), "");
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    append(logPath(), "first\n");
    ASSERT_TRUE(waitForLines(1)) << "a log found empty is never read";
    append(logPath(), "second\n");
    ASSERT_TRUE(waitForLines(2));
    EXPECT_EQ(lines(), QList<QByteArray>({"first", "second"}));
}

TEST_F(LogFollowerTest, AnOverlongLineIsCutNotHeldWhole) {
    start();
    const QByteArray huge(3 << 20, 'x');
    append(logPath(), huge.left(1 << 19));  // arrives in pieces, without its end at first
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    append(logPath(), huge.mid(1 << 19) + "\nnext\n" + huge + "\nlast\n");
    ASSERT_TRUE(waitForLines(4));
    const QList<QByteArray> got = lines();
    ASSERT_EQ(got.size(), 4);
    EXPECT_EQ(got[0].size(), 1 << 20);
    EXPECT_EQ(got[1], "next");
    EXPECT_EQ(got[2].size(), 1 << 20);
    EXPECT_EQ(got[3], "last");
}

}  // namespace
}  // namespace pw
