#pragma once

#include "common/task_group.h"
#include "net/http.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace pw {

// Fork runs one after another (client updates, certificate syncs) for
// whoever runs them: the fork download and CA sync windows and the headless
// program's installs. It holds the cancel handles of the runs under way and
// the one run of "all" with the fork it has reached, and decides what comes
// next. One lock guards them; it is never held while a handle runs.
class ForkSequence {
  public:
    // A transfer can be cancelled from now on.
    void putCancel(const QString& name, const CancelHandle& cancel);
    // The transfer's handle, taken out (null when there is none).
    CancelHandle takeCancel(const QString& name);

    // A new run over `names`, from its first.
    void startRun(const QStringList& names);
    // The run's next name after the one just ended, empty at its end.
    QString next();
    // After one fork's run of the sequence ended: the fork to run next, or
    // empty when the sequence ends here (its last fork, a cancel, the
    // program's end).
    QString following(bool cancelled, bool closing);

    // The sequence driven for a view: begin() starts a run over `names` with
    // its first on a task of `tasks` (or calls `finished` at once when there
    // is none); after each fork's run, advance() starts the next the same
    // way, or calls `finished` when the run ends here. `startOne` and
    // `finished` are the view's (its rows, its buttons).
    using StartOne = std::function<void(const QString& fork)>;
    void begin(const QStringList& names, TaskGroup& tasks, StartOne startOne,
               const std::function<void()>& finished);
    void advance(bool cancelled, bool closing, TaskGroup& tasks, StartOne startOne,
                 const std::function<void()>& finished);
    // Ends the run: the handles of its transfers under way, taken out.
    std::vector<CancelHandle> cancelRun();
    // Every handle, taken out, and no run (the window goes).
    std::vector<CancelHandle> cancelAll();

  private:
    std::mutex mutex_;
    std::map<QString, CancelHandle> cancelList_;
    QStringList downList_;
    int down_ = 0;
};

// Runs every handle (outside any lock).
void cancelEach(const std::vector<CancelHandle>& handles);

}  // namespace pw
