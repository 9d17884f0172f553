// Folder watches on Linux: one inotify descriptor and one thread for every
// watch of the program, so that 76 quiet logs cost nothing between writes.
#include "platform/platform.h"

#include <QFile>

#ifdef __linux__
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace pw::platform {

#ifdef __linux__

namespace {

// Maps inotify watch numbers to the callbacks waiting on them. add() and remove() run on the
// callers' threads, run() on the watcher's own, and mutex_ guards the maps between them. run()
// holds mutex_ while it calls `wake`: a `wake` that adds or drops a watch would wait for itself,
// and once remove() returns, no call to its `wake` is under way or to come.
class Watcher {
  public:
    struct Entry {
        std::function<void()> wake;
        std::shared_ptr<std::atomic<bool>> alive;
    };

    static Watcher& instance() {
        static Watcher w;
        return w;
    }

    // An id for `wake`, or -1 when the folder cannot be watched.
    long add(const QString& folder, std::function<void()> wake,
             std::shared_ptr<std::atomic<bool>> alive) {
        if (fd_ < 0) return -1;
        // inotify gives the same number again for a folder it already watches, hence the two-level
        // map: a folder watched twice is one `wd` with two ids. IN_ONLYDIR refuses anything but a
        // folder.
        const int wd =
            inotify_add_watch(fd_, QFile::encodeName(folder).constData(),
                              IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (wd < 0) return -1;
        std::lock_guard lock(mutex_);
        const long id = ++lastId_;
        watches_[wd][id] = {std::move(wake), std::move(alive)};
        ids_[id] = wd;
        return id;
    }

    void remove(long id) {
        std::lock_guard lock(mutex_);
        const auto it = ids_.find(id);
        if (it == ids_.end()) return;
        const int wd = it->second;
        ids_.erase(it);
        auto& entries = watches_[wd];
        entries.erase(id);
        // The last id takes the system's watch with it. The IN_IGNORED this causes finds no entry
        // in run() and is passed over.
        if (entries.empty()) {
            watches_.erase(wd);
            inotify_rm_watch(fd_, wd);
        }
    }

  private:
    Watcher() {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ >= 0 && stop_ >= 0) thread_ = std::thread([this] { run(); });
    }
    // The write wakes poll() in run(). The descriptors are closed only after the join, when the
    // thread no longer reads them.
    ~Watcher() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (fd_ >= 0) close(fd_);
        if (stop_ >= 0) close(stop_);
    }

    void run() {
        // Aligned because the events are read in place as inotify_event.
        alignas(inotify_event) char buf[16384];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            std::lock_guard lock(mutex_);
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                // Events vary in length: a header of 16 bytes with a name field of 16 puts the
                // next one 32 further on. Moved on here, before any `continue` below.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                // This event carries wd -1, so it is handled before the lookup.
                if (ev->mask & IN_Q_OVERFLOW) {
                    // Events were dropped: any folder may have changed.
                    for (auto& [wd, entries] : watches_)
                        for (auto& [id, entry] : entries)
                            entry.wake();
                    continue;
                }
                const auto it = watches_.find(ev->wd);
                if (it == watches_.end()) continue;
                const bool gone = (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
                for (auto& [id, entry] : it->second) {
                    // Set before `wake`, so that a callback asking alive() sees it.
                    if (gone) *entry.alive = false;
                    entry.wake();
                }
            }
        }
    }

    int fd_ = -1;
    int stop_ = -1;
    std::mutex mutex_;
    long lastId_ = 0;
    std::map<int, std::map<long, Entry>> watches_;
    std::map<long, int> ids_;
    std::thread thread_;
};

class InotifyWatch : public FolderWatch {
  public:
    InotifyWatch(long id, std::shared_ptr<std::atomic<bool>> alive)
        : id_(id), alive_(std::move(alive)) {}
    ~InotifyWatch() override { Watcher::instance().remove(id_); }
    bool alive() const override { return alive_->load(); }

  private:
    long id_;
    // Shared with the watcher's Entry: run() clears it, and alive() reads it without the lock.
    std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace

std::unique_ptr<FolderWatch> watchFolder(const QString& folder, std::function<void()> wake) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    const long id = Watcher::instance().add(folder, std::move(wake), alive);
    if (id < 0) return nullptr;
    return std::make_unique<InotifyWatch>(id, alive);
}

#else

std::unique_ptr<FolderWatch> watchFolder(const QString&, std::function<void()>) {
    return nullptr;  // followers poll here
}

#endif

}  // namespace pw::platform
