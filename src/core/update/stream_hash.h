#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pw {

// The SHA-256 of a file while a download writes it, on a thread of its own,
// so that checking a package of a gigabyte costs no second pass over it
// after the download. Bytes a resumed download found on disk are read from
// the file once; a download that starts the file over starts the hash over.
class StreamHash {
  public:
    explicit StreamHash(QString path);
    ~StreamHash();
    StreamHash(const StreamHash&) = delete;
    StreamHash& operator=(const StreamHash&) = delete;

    // The download's thread: `n` bytes were written at `offset`.
    void written(qint64 offset, const char* data, qint64 n);
    // The hex digest of the file's first `size` bytes; empty when the writes
    // seen do not make exactly those bytes (the caller then reads the file).
    QByteArray finish(qint64 size);

  private:
    struct Job {
        enum Kind { Data, Prefix, Reset, Stop } kind;
        QByteArray data;
        qint64 length = 0;
    };
    void push(Job job);
    void flushBlock();
    void run();

    const QString path_;
    // The download's side.
    QByteArray block_;
    qint64 next_ = 0;  // the offset the next write must have
    bool broken_ = false;
    bool seen_ = false;
    // Shared with the hashing thread.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    qint64 queued_ = 0;
    bool failed_ = false;  // the file's first bytes could not be read
    QByteArray digest_;
    std::thread thread_;
};

}  // namespace pw
