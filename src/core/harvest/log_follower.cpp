#include "harvest/log_follower.h"

#include "platform/platform.h"

#include <QFile>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace pw {

namespace {

struct FileId {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    qint64 size = -1;  // -1: no such file
};

FileId statPath(const QByteArray& path) {
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) return {};
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
            static_cast<qint64>(st.st_size)};
}

constexpr qint64 kChunk = 1 << 20;
constexpr int kFastPolls = 8;
constexpr int kQuietPollMs = 1000;

}  // namespace

LogFollower::LogFollower(QString path, LineFn onLine, int pollMs)
    : path_(std::move(path)), onLine_(std::move(onLine)), pollMs_(pollMs) {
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
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void LogFollower::run() {
    const QByteArray localPath = QFile::encodeName(path_);
    std::FILE* file = nullptr;
    FileId opened;
    qint64 pos = 0;
    QByteArray pending;  // the start of a line whose end has not been written yet
    QByteArray chunk(kChunk, Qt::Uninitialized);
    int idlePolls = 0;

    auto deliver = [&](const char* data, qint64 n) {
        qint64 start = 0;
        for (;;) {
            const void* nl = std::memchr(data + start, '\n', static_cast<size_t>(n - start));
            if (!nl) break;
            const qint64 i = static_cast<const char*>(nl) - data;
            if (pending.isEmpty()) {
                onLine_(QByteArray::fromRawData(data + start, i - start));
            } else {
                pending.append(data + start, i - start);
                onLine_(pending);
                pending.clear();
            }
            if (stopping()) return;
            start = i + 1;
        }
        pending.append(data + start, n - start);
    };

    while (!stopping()) {
        if (!file) {
            const FileId now = statPath(localPath);
            if (now.size < 0 || !(file = platform::openSharedForReading(path_))) {
                sleepFor(pollMs_);  // not there yet
                continue;
            }
            opened = now;
            pos = 0;
            pending.clear();
        }
        const size_t n = std::fread(chunk.data(), 1, static_cast<size_t>(kChunk), file);
        if (n > 0) {
            idlePolls = 0;
            pos += static_cast<qint64>(n);
            deliver(chunk.constData(), static_cast<qint64>(n));
            continue;
        }
        std::clearerr(file);
        // At the end: has the file been replaced or cut?
        const FileId now = statPath(localPath);
        if (now.size >= 0 && (now.inode != opened.inode || now.device != opened.device)) {
            // Rotated. Lines written just before the rename are still in the
            // old file: read it to its end once more.
            size_t more = 0;
            while (!stopping() &&
                   (more = std::fread(chunk.data(), 1, static_cast<size_t>(kChunk), file)) > 0)
                deliver(chunk.constData(), static_cast<qint64>(more));
            // Its last unfinished line, if any, is whole by now.
            if (!pending.isEmpty()) {
                onLine_(pending);
                pending.clear();
            }
            std::fclose(file);
            file = nullptr;
            continue;
        }
        if (now.size >= 0 && now.size < pos) {
            std::fseek(file, 0, SEEK_SET);  // truncated in place: read it again from the start
            pos = 0;
            pending.clear();
            continue;
        }
        // A quiet log is looked at less often: full speed for the first few
        // polls after new lines, then at most once a second.
        sleepFor(++idlePolls > kFastPolls ? std::max(pollMs_, kQuietPollMs) : pollMs_);
    }
    if (file) std::fclose(file);
}

}  // namespace pw
