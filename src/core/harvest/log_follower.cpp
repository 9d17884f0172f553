#include "harvest/log_follower.h"

#include "platform/platform.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pw {

namespace {

// Large enough that a read costs little beside its copy, small enough that 76
// followers do not hold (and first clear) many megabytes between them.
constexpr qint64 kChunk = 128 << 10;
constexpr int kFastPolls = 8;
constexpr int kQuietPollMs = 1000;
// With a folder watch, a look now and then all the same: a folder on a
// file system that tells no changes. (A full event queue wakes every
// follower at once.) With 76 followers, each look costs more than a line.
constexpr int kWatchedPollMs = 30000;
// A line longer than this is cut: a log line is a few hundred bytes, and a
// broken writer must not make us hold hundreds of megabytes.
constexpr qsizetype kMaxLine = 1 << 20;
// The first bytes of a file, kept to notice it truncated and written anew
// between two looks (its size alone may have grown past where we were).
constexpr qsizetype kHeadBytes = 64;

bool seekTo(std::FILE* file, qint64 pos) {
#ifdef _WIN32
    return _fseeki64(file, pos, SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(pos), SEEK_SET) == 0;
#endif
}

// Catching up on long logs is the program's heaviest work: at most one
// follower per processor reads at a time, so that 76 catching up at once do
// not crowd out the interface thread (with 76 runnable readers it waited
// whole seconds for a processor; with as many as there are processors, a
// tenth of a second at most).
class ReadSlots {
  public:
    static ReadSlots& instance() {
        static ReadSlots slots;
        return slots;
    }
    void acquire() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return free_ > 0; });
        --free_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        freed_.notify_one();
    }

  private:
    ReadSlots() : free_(std::max(1, static_cast<int>(std::thread::hardware_concurrency()))) {}
    std::mutex mutex_;
    std::condition_variable freed_;
    int free_;
};

}  // namespace

LogFollower::LogFollower(QString path, LineFn onLine, int pollMs, std::function<void()> onEnd)
    : path_(std::move(path)),
      onLine_(std::move(onLine)),
      onEnd_(std::move(onEnd)),
      pollMs_(pollMs) {
    thread_ = std::thread([this] { run(); });
}

LogFollower::~LogFollower() {
    stop();
}

void LogFollower::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool LogFollower::stopping() const {
    return stop_.load(std::memory_order_relaxed);
}

bool LogFollower::sleepFor(int ms) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load() || woken_; });
    woken_ = false;
    return !stop_.load();
}

void LogFollower::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

void LogFollower::run() {
    std::FILE* file = nullptr;
    platform::FileIdentity opened;
    qint64 pos = 0;
    QByteArray head;     // the file's first bytes as we read them
    QByteArray pending;  // the start of a line whose end has not been written yet
    QByteArray chunk(kChunk, Qt::Uninitialized);
    int idlePolls = 0;
    bool fresh = false;  // lines handed over since the last end of the file
    const QString folder = QFileInfo(path_).absolutePath();
    std::unique_ptr<platform::FolderWatch> watch;
    // A watch on the log's folder, made once the folder is there (and again
    // should it go away and come back).
    auto watched = [&] {
        if (watch && !watch->alive()) watch.reset();
        if (!watch) watch = platform::watchFolder(folder, [this] { wake(); });
        return watch != nullptr;
    };

    auto hand = [&](const QByteArray& line) {
        onLine_(line.size() > kMaxLine ? QByteArray::fromRawData(line.constData(), kMaxLine)
                                       : line);
    };
    auto deliver = [&](const char* data, qint64 n) {
        if (head.size() < kHeadBytes)
            head.append(data, std::min<qint64>(kHeadBytes - head.size(), n));
        qint64 start = 0;
        // The line ending at i; false once the follower is asked to stop.
        auto lineEnd = [&](qint64 i) {
            if (pending.isEmpty()) {
                hand(QByteArray::fromRawData(data + start, i - start));
            } else {
                pending.append(data + start,
                               std::min<qint64>(i - start, kMaxLine - pending.size()));
                hand(pending);
                pending.clear();
            }
            start = i + 1;
            return !stopping();
        };
        qint64 i = 0;
#if defined(__SSE2__)
        // The line feeds of sixteen bytes at once: a catch-up hands over
        // millions of short lines, and a call per line to find each was a
        // good part of its cost.
        const __m128i feed = _mm_set1_epi8('\n');
        for (; i + 16 <= n; i += 16) {
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), feed)));
            while (mask) {
                if (!lineEnd(i + static_cast<unsigned>(__builtin_ctz(mask)))) return;
                mask &= mask - 1;
            }
        }
#endif
        for (; i < n; ++i)
            if (data[i] == '\n' && !lineEnd(i)) return;
        pending.append(data + start, std::min<qint64>(n - start, kMaxLine - pending.size()));
    };
    auto restart = [&] {
        seekTo(file, 0);
        pos = 0;
        head.clear();
        pending.clear();
    };
    // Has the file (now `size` bytes long) been truncated, or written anew,
    // since we read it?
    auto rewritten = [&](qint64 size) {
        if (size < pos) return true;
        if (head.isEmpty()) return false;
        char now[kHeadBytes];
        return platform::readAt(file, 0, now, head.size()) != head.size() ||
               std::memcmp(now, head.constData(), static_cast<size_t>(head.size())) != 0;
    };

    while (!stopping()) {
        if (!file) {
            file = platform::openSharedForReading(path_);
            if (!file) {
                // Not there yet (or not a regular file): its creation wakes us.
                sleepFor(watched() ? std::max(pollMs_, kWatchedPollMs) : pollMs_);
                continue;
            }
            opened = platform::fileIdentity(file);
            pos = 0;
            head.clear();
            pending.clear();
        }
        const size_t n = std::fread(chunk.data(), 1, static_cast<size_t>(kChunk), file);
        if (n > 0) {
            idlePolls = 0;
            fresh = true;
            pos += static_cast<qint64>(n);
            // A whole chunk means more is waiting: a catch-up, which takes a slot.
            const bool catchingUp = n == static_cast<size_t>(kChunk);
            if (catchingUp) ReadSlots::instance().acquire();
            deliver(chunk.constData(), static_cast<qint64>(n));
            if (catchingUp) ReadSlots::instance().release();
            continue;
        }
        std::clearerr(file);
        if (fresh && onEnd_) onEnd_();
        fresh = false;
        // At the end. A watched log sleeps until its folder changes; a polled
        // one is looked at less often when quiet: full speed for the first few
        // polls after new lines, then at most once a second.
        const int wait = watched()                  ? std::max(pollMs_, kWatchedPollMs)
                         : ++idlePolls > kFastPolls ? std::max(pollMs_, kQuietPollMs)
                                                    : pollMs_;
        if (!sleepFor(wait)) break;
        // Back to where we are before reading on: a C runtime may remember
        // the end it met and read nothing more until the stream is moved
        // (Windows' msvcrt under wine does), and clearerr does not forget it.
        seekTo(file, pos);
        // Replaced or cut while we slept? Asked before reading on, so that no
        // byte of a new file is read from the old position.
        const platform::FileIdentity now = platform::fileIdentityOfPath(path_);
        if (!now.valid) continue;  // deleted and not yet replaced: keep the open one
        if (now != opened) {
            // Rotated. Lines written just before the rename are still in the
            // old file: read it to its end once more.
            size_t more = 0;
            while (!stopping() &&
                   (more = std::fread(chunk.data(), 1, static_cast<size_t>(kChunk), file)) > 0)
                deliver(chunk.constData(), static_cast<qint64>(more));
            // Its last unfinished line, if any, is whole by now.
            if (!pending.isEmpty()) {
                hand(pending);
                pending.clear();
            }
            std::fclose(file);
            file = nullptr;
            continue;
        }
        if (rewritten(now.size)) restart();  // truncated in place: read it again from the start
    }
    watch.reset();  // no wake after this
    if (file) std::fclose(file);
}

}  // namespace pw
