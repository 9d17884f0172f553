#include "forkconfig/file_watcher.h"
#include "common/paths.h"

#include "platform/platform.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

namespace pw {

struct FileWatch::State {
    QString file;
    QString folder;
    Callback callback;
    std::mutex mutex;  // held while the callback runs
    bool active = true;
};

namespace {

constexpr int kDebounceMs = 30;

// Lives on the watcher thread; every method runs there.
class WatchHub : public QObject {
  public:
    WatchHub() : watcher_(this) {
        connect(&watcher_, &QFileSystemWatcher::fileChanged, this,
                [this](const QString& p) { schedule(p); });
        // A folder event says only that something in it changed: follow it
        // up only for a watched file that is no longer the file we saw
        // (replaced by rename, removed, or written).
        connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this](const QString& dir) {
            std::set<QString> files;
            for (auto it = watches_.begin(); it != watches_.end(); ++it)
                if ((*it)->folder == dir) files.insert((*it)->file);
            for (const QString& file : files)
                if (signature(file) != seen_.value(file)) schedule(file);
        });
    }

    bool add(const std::shared_ptr<FileWatch::State>& state) {
        if (!QFileInfo::exists(state->file)) return false;
        if (!seen_.contains(state->file)) seen_.insert(state->file, signature(state->file));
        const bool dirOk =
            watcher_.directories().contains(state->folder) || watcher_.addPath(state->folder);
        const bool fileOk = watcher_.files().contains(state->file) || watcher_.addPath(state->file);
        if (!dirOk || !fileOk) return false;
        watches_.insert(state.get(), state);
        return true;
    }

    void remove(FileWatch::State* state) {
        const auto it = watches_.find(state);
        if (it == watches_.end()) return;
        const QString file = (*it)->file, folder = (*it)->folder;
        watches_.erase(it);
        bool fileUsed = false, folderUsed = false;
        for (const auto& s : watches_) {
            fileUsed |= s->file == file;
            folderUsed |= s->folder == folder;
        }
        if (!fileUsed) {
            watcher_.removePath(file);
            seen_.remove(file);
        }
        if (!folderUsed) watcher_.removePath(folder);
    }

  private:
    void schedule(const QString& file) {
        if (pending_.count(file)) return;  // one report for a burst
        pending_.insert(file);
        QTimer::singleShot(kDebounceMs, this, [this, file] { fire(file); });
    }

    // What tells one state of a file from another.
    struct Signature {
        platform::FileIdentity id;
        qint64 size = -1;
        qint64 modified = 0;
        bool operator==(const Signature&) const = default;
    };
    static Signature signature(const QString& file) {
        const QFileInfo info(file);
        if (!info.exists()) return {};
        return {platform::fileIdentityOfPath(file), info.size(),
                info.lastModified().toMSecsSinceEpoch()};
    }

    void fire(const QString& file) {
        pending_.erase(file);
        if (seen_.contains(file)) seen_[file] = signature(file);
        const bool exists = QFileInfo::exists(file);
        // A file replaced by rename drops its own watch; take the new one up.
        if (exists && !watcher_.files().contains(file)) watcher_.addPath(file);
        std::vector<std::shared_ptr<FileWatch::State>> targets;
        for (const auto& s : watches_)
            if (s->file == file) targets.push_back(s);
        for (const auto& s : targets) {
            {
                std::lock_guard lock(s->mutex);
                if (!s->active) continue;
                if (exists) {
                    s->callback(FileWatch::Event::Changed, QString());
                    continue;
                }
                s->callback(FileWatch::Event::Removed, file + QStringLiteral(": file removed"));
                s->active = false;
            }
            remove(s.get());
        }
    }

    QFileSystemWatcher watcher_;
    QHash<FileWatch::State*, std::shared_ptr<FileWatch::State>> watches_;
    std::set<QString> pending_;
    QHash<QString, Signature> seen_;
};

class WatchThread : public QThread {
  public:
    WatchThread() {
        start();
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return hub_ != nullptr; });
    }
    WatchHub* hub() const { return hub_; }

  protected:
    void run() override {
        WatchHub hub;
        {
            std::lock_guard lock(mutex_);
            hub_ = &hub;
        }
        ready_.notify_all();
        exec();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    WatchHub* hub_ = nullptr;
};

WatchThread& watchThread() {
    // Never destroyed: the thread serves until the process ends.
    static WatchThread* thread = new WatchThread;
    return *thread;
}

// Runs `fn` on the watcher thread and waits for it.
template <class Fn>
void onWatchThread(Fn fn) {
    WatchHub* hub = watchThread().hub();
    if (QThread::currentThread() == hub->thread()) {
        fn(hub);
        return;
    }
    // A promise rather than a blocking connection, so that the hand-over is
    // plain standard-library synchronisation (also visible to sanitizers).
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    QMetaObject::invokeMethod(
        hub,
        [hub, &fn, &done] {
            fn(hub);
            done.set_value();
        },
        Qt::QueuedConnection);
    finished.wait();
}

}  // namespace

std::unique_ptr<FileWatch> FileWatch::start(const QString& file, Callback callback,
                                            QString* error) {
    auto state = std::make_shared<State>();
    const QFileInfo info(file);
    state->file = info.absoluteFilePath();
    state->folder = info.absolutePath();
    state->callback = std::move(callback);
    bool ok = false;
    onWatchThread([&](WatchHub* hub) { ok = hub->add(state); });
    if (!ok) {
        if (error) *error = QStringLiteral("cannot watch %1").arg(shownPath(file));
        return nullptr;
    }
    return std::unique_ptr<FileWatch>(new FileWatch(state));
}

FileWatch::~FileWatch() {
    {
        std::lock_guard lock(state_->mutex);  // waits for a running callback
        state_->active = false;
    }
    auto* raw = state_.get();
    onWatchThread([raw](WatchHub* hub) { hub->remove(raw); });
}

}  // namespace pw
