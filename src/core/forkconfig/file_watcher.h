#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace pw {

// Change notifications for single files, served by one watcher thread for the
// whole program (a watch per configuration file would need a thread with an
// event loop each). Bursts of events within a few milliseconds are reported
// once.
class FileWatch {
  public:
    enum class Event { Changed, Removed, Failed };
    using Callback = std::function<void(Event, const QString& detail)>;

    // Starts watching `file` (its folder, and the file itself). The callback
    // runs on the watcher thread; after Removed or Failed it is not called
    // again. Returns null with `error` set when the watch cannot start.
    static std::unique_ptr<FileWatch> start(const QString& file, Callback callback, QString* error);

    // Stops the watch; once this returns the callback is not running and will
    // not run again.
    ~FileWatch();

    struct State;

  private:
    explicit FileWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace pw
