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

thread_local const LogFollower* runningHere = nullptr;

QString identityText(const platform::FileIdentity& id) {
    return id.valid ? QString::number(id.volume) + QChar(':') + QString::number(id.index)
                    : QString();
}

quint64 fnv1a(const char* p, qint64 n) {
    quint64 h = 0xcbf29ce484222325ULL;
    for (qint64 i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The check of a place in an open file: its first bytes and the bytes just
// before the place, as they are in the file. Empty when they cannot be read.
QString checkAt(std::FILE* file, qint64 offset) {
    if (!file || offset < 0) return {};
    char bytes[kHeadBytes];
    const qint64 n = std::min<qint64>(kHeadBytes, offset);
    if (platform::readAt(file, 0, bytes, n) != n) return {};
    const quint64 head = fnv1a(bytes, n);
    if (platform::readAt(file, offset - n, bytes, n) != n) return {};
    return QString::number(head, 16) + QChar(':') + QString::number(fnv1a(bytes, n), 16);
}

QString rotatedName(const QString& path, int k) {
    return k == 0 ? path : path + QChar('.') + QString::number(k);
}

}  // namespace

LogFollower::LogFollower(QString path, LineFn onLine, int pollMs, std::function<void()> onEnd,
                         LogPosition resume)
    : path_(std::move(path)),
      onLine_(std::move(onLine)),
      onEnd_(std::move(onEnd)),
      pollMs_(pollMs),
      resume_(std::move(resume)) {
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

LogPosition LogFollower::position() const {
    if (!file_ || fileId_.isEmpty()) return {};
    LogPosition p{fileId_, delivered_, checkAt(file_, delivered_)};
    if (p.check.isEmpty()) return {};
    return p;
}

const LogFollower* LogFollower::running() {
    return runningHere;
}

void LogFollower::run() {
    runningHere = this;
    platform::FileIdentity opened;
    qint64 pos = 0;
    qint64 chunkStart = 0;  // the file offset of the chunk being handed over
    QByteArray head;        // the file's first bytes as we read them
    QByteArray pending;     // the start of a line whose end has not been written yet
    QByteArray chunk(kChunk, Qt::Uninitialized);
    int idlePolls = 0;
    // Lines handed over since the last end of the file. True at first: the
    // first end met is told even when nothing was there to read (a log
    // resumed where nothing was added ends its catch-up there).
    bool fresh = true;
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
            delivered_ = chunkStart + i + 1;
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
    // Reads the open file on from `pos` and hands over its lines; true when
    // something was read.
    auto readOn = [&] {
        const size_t n = std::fread(chunk.data(), 1, static_cast<size_t>(kChunk), file_);
        if (n == 0) return false;
        idlePolls = 0;
        fresh = true;
        chunkStart = pos;
        pos += static_cast<qint64>(n);
        // A whole chunk means more is waiting: a catch-up, which takes a slot.
        const bool catchingUp = n == static_cast<size_t>(kChunk);
        if (catchingUp) ReadSlots::instance().acquire();
        deliver(chunk.constData(), static_cast<qint64>(n));
        if (catchingUp) ReadSlots::instance().release();
        return true;
    };
    auto use = [&](std::FILE* f, qint64 from) {
        file_ = f;
        opened = platform::fileIdentity(f);
        fileId_ = identityText(opened);
        pos = from;
        delivered_ = from;
        pending.clear();
        // Its first bytes, to notice a rewrite (read on from here as they come).
        head.resize(std::min<qint64>(kHeadBytes, from));
        if (platform::readAt(f, 0, head.data(), head.size()) != head.size()) head.clear();
        seekTo(f, from);
    };
    // A file that is done with (rotated away): read to its end once more, its
    // last unfinished line handed over whole, and closed.
    auto finish = [&] {
        while (!stopping() && readOn()) {
        }
        if (!stopping() && !pending.isEmpty()) {
            delivered_ = pos;
            hand(pending);
            pending.clear();
        }
        std::fclose(file_);
        file_ = nullptr;
    };

    resumeFrom(use, finish);

    auto restart = [&] { use(file_, 0); };
    // Has the file (now `size` bytes long) been truncated, or written anew,
    // since we read it?
    auto rewritten = [&](qint64 size) {
        if (size < pos) return true;
        if (head.isEmpty()) return false;
        char now[kHeadBytes];
        return platform::readAt(file_, 0, now, head.size()) != head.size() ||
               std::memcmp(now, head.constData(), static_cast<size_t>(head.size())) != 0;
    };

    while (!stopping()) {
        if (!file_) {
            std::FILE* f = platform::openSharedForReading(path_);
            if (!f) {
                // Not there yet (or not a regular file): its creation wakes us.
                sleepFor(watched() ? std::max(pollMs_, kWatchedPollMs) : pollMs_);
                continue;
            }
            use(f, 0);
        }
        if (readOn()) continue;
        std::clearerr(file_);
        if (fresh && onEnd_ && !stopping()) onEnd_();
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
        seekTo(file_, pos);
        // Replaced or cut while we slept? Asked before reading on, so that no
        // byte of a new file is read from the old position.
        const platform::FileIdentity now = platform::fileIdentityOfPath(path_);
        if (!now.valid) continue;  // deleted and not yet replaced: keep the open one
        if (now != opened) {
            // Rotated. Lines written just before the rename are still in the
            // old file.
            finish();
            continue;
        }
        if (rewritten(now.size)) restart();  // truncated in place: read it again from the start
    }
    // Stopped: what was read since the last end is told too, so that its
    // owner can keep where the follower stands.
    if (fresh && onEnd_) onEnd_();
    watch.reset();  // no wake after this
    if (file_) std::fclose(file_);
    file_ = nullptr;
    runningHere = nullptr;
}

template <typename Use, typename Finish>
void LogFollower::resumeFrom(Use& use, Finish& finish) {
    if (!resume_.valid() || resume_.offset < 0) return;
    int found = -1;
    for (int k = 0; k <= kRotatedFiles && found < 0; ++k)
        if (identityText(platform::fileIdentityOfPath(rotatedName(path_, k))) == resume_.file)
            found = k;
    if (found < 0) return;  // gone: the log is read from its start
    std::FILE* f = platform::openSharedForReading(rotatedName(path_, found));
    if (!f) return;
    if (identityText(platform::fileIdentity(f)) != resume_.file ||
        checkAt(f, resume_.offset) != resume_.check) {
        std::fclose(f);  // the same identity, another file: read the log from its start
        return;
    }
    use(f, resume_.offset);
    if (found == 0) return;  // the log itself: the follower goes on in it
    // Rotated while we were away: that file to its end, then each newer one
    // whole, oldest first; the log itself follows from its start.
    finish();
    for (int k = found - 1; k >= 1 && !stopping(); --k) {
        if (std::FILE* newer = platform::openSharedForReading(rotatedName(path_, k))) {
            use(newer, 0);
            finish();
        }
    }
}

}  // namespace pw
