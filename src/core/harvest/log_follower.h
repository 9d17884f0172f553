#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pw {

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

    // `onEnd` (optional, the follower's thread) runs each time the follower
    // has read to the end of the file after handing over lines.
    LogFollower(QString path, LineFn onLine, int pollMs = 250,
                std::function<void()> onEnd = nullptr);
    ~LogFollower();
    LogFollower(const LogFollower&) = delete;
    LogFollower& operator=(const LogFollower&) = delete;

    // Asks the follower to end and waits for its thread. Safe to call twice.
    void stop();

    // A pause that a stop cuts short; false when the follower is stopping.
    bool sleepFor(int ms);
    bool stopping() const;

  private:
    void run();
    void wake();

    const QString path_;
    const LineFn onLine_;
    const std::function<void()> onEnd_;
    const int pollMs_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    bool woken_ = false;  // under mutex_
    std::thread thread_;
};

}  // namespace pw
