#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pw {

// Where a follower stands in a log: the file (by identity, whatever its name
// now), the offset just after the last line handed over, and a check of the
// bytes at its start and just before that offset, so that a file of the same
// identity but other contents (an inode used again) is not taken for it.
struct LogPosition {
    QString file;  // "<volume>:<index>"; empty: no position
    qint64 offset = 0;
    QString check;
    bool valid() const { return !file.isEmpty(); }
    bool operator==(const LogPosition&) const = default;
};

// Follows a log file: starts at its beginning, waits for a file that is not
// there yet, hands over every complete line (without its line feed), and
// starts again from the beginning when the file is replaced (rotation) or cut
// shorter. Runs on a thread of its own until stopped. Where the system can
// watch the log's folder it sleeps until the folder changes (and looks
// anyway every few seconds); elsewhere it polls.
class LogFollower {
  public:
    // `onLine` runs on the follower's thread; it may call `sleepFor` to pause.
    using LineFn = std::function<void(const QByteArray& line)>;

    // `onEnd` (optional, the follower's thread) runs the first time the
    // follower reaches the end of the file, and each time after it has
    // handed over lines.
    // With a valid `resume` the follower goes on where it stood: in the log
    // itself, or in the rotated file (`<path>.1` … `<path>.9`) that now holds
    // it, read to its end, then the newer rotated ones and the log from their
    // starts. A position whose file is gone, or whose check fails, is not
    // resumed: the log is read from its start.
    LogFollower(QString path, LineFn onLine, int pollMs = 250,
                std::function<void()> onEnd = nullptr, LogPosition resume = {});
    ~LogFollower();
    LogFollower(const LogFollower&) = delete;
    LogFollower& operator=(const LogFollower&) = delete;

    // Asks the follower to end and waits for its thread. Safe to call twice.
    void stop();

    // A pause that a stop cuts short; false when the follower is stopping.
    bool sleepFor(int ms);
    bool stopping() const;

    // Where the follower stands: just after the line being handed over (in
    // `onLine`), or after the last whole line read (in `onEnd`). Only for the
    // follower's own thread, in its callbacks.
    LogPosition position() const;
    // The follower whose callback runs on this thread, or null.
    static const LogFollower* running();

    // The highest rotated file looked for when resuming.
    static constexpr int kRotatedFiles = 9;

  private:
    void run();
    void wake();
    template <typename Use, typename Finish>
    void resumeFrom(Use& use, Finish& finish);

    const QString path_;
    const LineFn onLine_;
    const std::function<void()> onEnd_;
    const int pollMs_;
    const LogPosition resume_;
    // The follower thread's own: the open file, what it is, and the end of the
    // last line handed over.
    std::FILE* file_ = nullptr;
    QString fileId_;
    qint64 delivered_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    bool woken_ = false;  // under mutex_
    std::thread thread_;
};

}  // namespace pw
