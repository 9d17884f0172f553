#pragma once

#include "common/error.h"
#include "i18n/lang.h"
#include "net/http.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

namespace pw {

// The program's own update. The running program downloads the new
// executable beside itself as the updater copy and starts it; the updater
// copy replaces the program file (written beside it and renamed over) and
// starts it; the new program deletes the updater copy. Nothing downloaded is
// run unless its signature is good. Every process is started directly, with
// the same working directory (the program's home), never through a shell.
class AutoUpdate {
  public:
    // The mirrors and trusted keys of the settings, this executable.
    AutoUpdate();
    AutoUpdate(QStringList mirrors, QStringList keys, const QString& currName,
               QString currVer = QString::fromLatin1(kProgramVersion));
    // Set in the environment of a process started by the hand-over: it may
    // have to wait for the one before it to end.
    static constexpr const char* kHandOverVariable = "PW_HANDOVER";

    QString softName;        // "plotWarden"
    QString softExeName;     // the program file: "plotWarden.exe" / "plotWarden"
    QString softUpdateName;  // the updater copy: "UpdatePlotWarden.exe" / "UpdatePlotWarden"
    QString currDir;         // the running executable's folder, with a trailing separator
    QString currVer;
    QString currName;     // the running executable
    QString versionPath;  // below the mirror's /update/: the version file
    QString programPath;  // below the mirror's /update/: the executable
    // Tries the checked updater copy before anything is handed over to it
    // (tryRelease as plotWarden: for this system, whole, starts and answers
    // --version); a copy it refuses is deleted and the program runs on.
    std::function<Error(const QString& copy)> tryCopy;
    // Puts the release on trial just before the hand-over: keeps this
    // program as "<program>.old" and starts the guard that puts it back if
    // the release does not confirm its start (release_trial.h). A failure
    // stops the hand-over.
    std::function<Error(const QString& version, const QByteArray& sha256)> beginTrial;

    // The offered version text, empty when none; `notify` gets it first. A
    // text that the last completed hand-over already installed is not offered
    // again (a release whose version was not raised would loop), and
    // `*repeated` says so. A program folder this user cannot write to (a
    // system package) is an error that says so.
    // A release older than the running program is offered only when
    // `allowOlder` (the user asked in the window); otherwise `*older` gets
    // the text passed over: a mirror must not turn the program back.
    Result<QString> NeedUpdate(const std::function<void(const QString&)>& notify,
                               bool* repeated = nullptr, bool allowOlder = false,
                               QString* older = nullptr) const;
    // True when version text `offered` ("v4.0.9") is older than the running one.
    bool olderThanRunning(const QString& offered) const;
    Result<double> GetHeader() const;
    // Downloads the executable (resuming an earlier attempt), checks its
    // signature, makes it the updater copy, starts it and calls `handOver`,
    // which ends this process. `callback` gets every failure (the program
    // goes on); after a good hand-over it is not called.
    DownloadStart Update(const QString& version, ProgressFn progress, CompletionFn callback,
                         std::function<void()> handOver) const;

    // First thing at start-up, before the single-instance check: when this
    // process is the updater copy, replaces the program file with itself
    // (retrying while the old program is still ending) and starts it; true
    // then means this process must end now. An error leaves this process to
    // run as an ordinary instance.
    Result<bool> handOverIfUpdater(
        std::chrono::milliseconds retryFor = std::chrono::seconds(15)) const;
    // At start-up once the settings are read: a program that is not the
    // updater copy deletes a left-over updater copy, and a hand-over that
    // just ended is remembered as done when this program is the release it
    // handed over to (the same file); a hand-over that failed is forgotten.
    Error CheckSoftUpdate() const;
    // Starts `program` on its own, with this process's working directory.
    static Error startDetached(const QString& program);

  private:
    QStringList mirrors_;
    QStringList keys_;
};

// True when this process was started by a hand-over of the self-update.
bool startedByHandOver();

}  // namespace pw
