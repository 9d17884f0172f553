/*
 * Computes a SHA-256 alongside a download by passing blocks through a bounded queue to a hashing
 * thread. The writing side gathers bytes into blocks and turns jumps in the offset into jobs:
 * start over, read a prefix from disk, or give up. The mutex guards the queue and its byte count,
 * while the block and offsets belong to the writing side alone. Finishing sends a stop job and
 * joins the thread, after which the result can be read.
 */
#include "update/stream_hash.h"

#include <QFile>

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace pw {

namespace {

constexpr qint64 kBlock = 1 << 20;
// The download waits when the hash is this far behind: memory stays bounded.
constexpr qint64 kMaxQueued = 64 * kBlock;

struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

StreamHash::StreamHash(QString path) : path_(std::move(path)) {
    thread_ = std::thread([this] { run(); });
}

// Still joinable only if finish() was never called, as for a failed download.
StreamHash::~StreamHash() {
    if (thread_.joinable()) {
        push({Job::Stop, {}, 0});
        thread_.join();
    }
}

void StreamHash::push(Job job) {
    std::unique_lock lock(mutex_);
    // Stop ignores the limit, so shutting down never waits for room. The limit is tested before
    // adding, so the queue can pass it by one job's data.
    changed_.wait(lock, [&] { return queued_ < kMaxQueued || job.kind == Job::Stop; });
    queued_ += job.data.size();
    jobs_.push_back(std::move(job));
    changed_.notify_all();
}

void StreamHash::flushBlock() {
    if (block_.isEmpty()) return;
    push({Job::Data, std::move(block_), 0});
    // A moved-from array has no promised content; this makes it surely empty.
    block_ = QByteArray();
}

void StreamHash::written(qint64 offset, const char* data, qint64 n) {
    if (broken_ || n <= 0) return;
    // After 100 bytes at offset 0 the next write must be at 100. Offset 0 again restarts the hash;
    // a first write at 5000 queues the 5000 bytes already on disk; another jump marks the hash
    // broken for good.
    if (offset != next_) {
        if (offset == 0) {
            // The download started the file over.
            block_.clear();
            push({Job::Reset, {}, 0});
        } else if (!seen_ && next_ == 0) {
            // A resumed download: what was on disk first.
            push({Job::Prefix, {}, offset});
        } else {
            broken_ = true;
            return;
        }
    }
    seen_ = true;
    if (block_.capacity() < kBlock) block_.reserve(kBlock);
    block_.append(data, n);
    next_ = offset + n;
    if (block_.size() >= kBlock) flushBlock();
}

QByteArray StreamHash::finish(qint64 size) {
    if (!thread_.joinable()) return {};
    flushBlock();
    push({Job::Stop, {}, 0});
    thread_.join();
    // The join above lets these be read without the lock. A file of size 0 with no writes is valid
    // and gives the hash of no bytes.
    if (broken_ || failed_ || next_ != size || (!seen_ && size != 0)) return {};
    return digest_;
}

void StreamHash::run() {
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    // Jobs are taken even when `ok` is false; otherwise the queue would fill and the download
    // would wait forever.
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Room is freed as soon as a job is taken, and the hashing happens outside the lock,
            // so the download can go on queueing.
            queued_ -= job.data.size();
            changed_.notify_all();
        }
        switch (job.kind) {
            case Job::Data:
                if (ok) EVP_DigestUpdate(ctx.get(), job.data.constData(), job.data.size());
                break;
            case Job::Reset:
                // Also clears an earlier failure: a file begun afresh no longer needs the prefix
                // that could not be read.
                ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
                break;
            case Job::Prefix: {
                QFile f(path_);
                std::vector<char> buf(kBlock);
                qint64 left = job.length;
                bool read = f.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
                while (read && left > 0) {
                    const qint64 n = f.read(buf.data(), std::min<qint64>(left, kBlock));
                    // Zero counts as failure too, as the file is then shorter than the prefix it
                    // should hold.
                    if (n <= 0) {
                        read = false;
                        break;
                    }
                    if (ok) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
                    left -= n;
                }
                if (!read) ok = false;
                break;
            }
            case Job::Stop: {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                const bool done = ok && EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1;
                std::lock_guard lock(mutex_);
                failed_ = !done;
                if (done)
                    digest_ = QByteArray(reinterpret_cast<const char*>(digest),
                                         static_cast<qsizetype>(length))
                                  .toHex();
                return;
            }
        }
    }
}

}  // namespace pw
