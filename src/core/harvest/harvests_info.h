#pragma once

#include "catalog/harvester_item.h"
#include "common/error.h"
#include "forkconfig/fork_config.h"
#include "harvest/history_recorder.h"
#include "harvest/log_follower.h"
#include "harvest/log_parser.h"
#include "net/http.h"
#include "store/harvester_store.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

namespace pw {

// A message for the log box: the harvester's name and the text.
using MessageFn = std::function<void(const QString& name, const QString& text)>;
// The harvester's statistics changed (a copy of them).
using TotalFn = std::function<void(const HarvesterTotal& total)>;

// The runtime controller of one harvester: start and stop sequences through
// the fork's client, plot directories, left-over processes, the CA download,
// and the log follower that turns debug.log into statistics and a state.
// Start, Stop, ClearLog and DownLoadSSL block on processes or the network and
// belong on background tasks.
class HarvestsInfo {
  public:
    enum StateValue { Stopped = 0, Started = 1, Farming = 2 };

    HarvestsInfo(HarvesterItemPtr item, HarvesterTotal total, MessageFn showMsg, TotalFn showTotal);
    ~HarvestsInfo();
    HarvestsInfo(const HarvestsInfo&) = delete;
    HarvestsInfo& operator=(const HarvestsInfo&) = delete;

    const HarvesterItemPtr Item;
    const QDateTime StartTime = QDateTime::currentDateTime();
    std::atomic<bool> Running{false};  // a start or stop sequence is under way
    std::atomic<int> State{Stopped};
    std::atomic<bool> reOpen{false};  // the follower first catches up silently
    std::atomic<int> DownSSLTime{0};  // CA downloads under way
    std::atomic<bool> Update{true};   // recent activity, for the main window

    Error Start();
    Error Stop();
    Error ClearLog(bool withStatistics);
    // Restarts the started harvester for new settings (configuring the
    // farmer first when `configureFarmer`), under the same busy rule as a
    // start or stop.
    Error Restart(bool configureFarmer);
    Error CheckCmdInit();
    // Ends the follower and any certificate download of this controller and
    // waits for them (their messages may need the caller's window meanwhile:
    // call it where that window keeps serving). The harvester keeps running.
    void Shutdown();
    bool CheckExe() const;  // true when the client executable is missing
    QString GetInitPath(const QStringList& pieces = {}) const;
    // The fork's config.yaml, read once and kept while it is watched. The
    // record's farmer address and port are the user's: reading the file
    // never changes them (its farmer.port is the local farmer service's).
    Result<std::shared_ptr<Client>> GetClient();
    QStringList GetPlotPath() const;
    Error SaveExtJson();
    void DownLoadSSL();
    HarvesterTotal GetTotal() const;
    bool GetReOpen() const { return reOpen.load(); }
    bool isFollowing() const;

    // Shows the statistics and starts following the log.
    Error startEnd();

    // How long the follower waits after a live challenge line, and how often
    // it polls; tests shorten them.
    void setFollowerTiming(int challengePauseMs, int pollMs);

    // Handles one line of the log, as the follower does (for tests and the benchmark).
    void handleLogLine(const QByteArray& line);
    // The follower has read to the end of the log (or is stopping): a
    // catch-up ends here, and where the follower stands is saved with the figures.
    void logEnd();
    void feedAlerts(const LogEvent& ev);
    // The plots the client could not open, by file name, since the harvester
    // started (or its statistics were cleared).
    QStringList failedPlots() const;
    // What the log said of single plots since then: those the client could
    // not open and those it left out, each with its reason (by path as the
    // client wrote it).
    struct PlotFindings {
        std::map<QString, QString> failed;  // the client's reason
        std::map<QString, QString>
            leftOut;  // "copying", "farmerKey", "poolKey", "compression", "duplicate"
    };
    PlotFindings plotFindings() const;

  private:
    // Claims the controller for a start (or a stop or restart): false when
    // another sequence runs (`*busy` then) or the state is not the one it
    // needs.
    bool tryBegin(bool forStart, bool* busy = nullptr);
    Error NewTailFile();
    // Ends the follower and writes its last figures; `report` tells a failed write.
    void stopFollower(bool report);
    Error checkPlotPath();
    Error startHarvester();
    bool processStartLog(const QByteArray& line, QStringList& kept);
    Error stopHarvester();
    Error stopTaskPidList(const QString& folder);
    void removeLogFile();
    Error saveHarvesterInfo(bool now);
    void downLoadSSL(bool counted);
    bool startCaTask();
    void cancelCaDownload();

    void showMsgMust(const QString& text);
    void showMsg(const QString& text);
    void showTotal();
    QString farmerAddress() const;

    const MessageFn showMsg_;
    const TotalFn showTotal_;

    std::mutex beginMutex_;           // makes the busy test-and-set one step
    mutable std::shared_mutex lock_;  // the follower and the statistics
    HarvesterTotal total_;
    HistoryRecorder history_;  // under lock_, like total_
    std::unique_ptr<LogFollower> tail_;
    PlotFindings findings_;  // under lock_
    LogParser parser_;       // used by the follower's thread only
    // Follower thread only: a row stored before positions were kept was
    // counted up to this stamp; 0 once the log is past it (or for a row with
    // a position, which the follower resumes instead).
    qint64 legacyStamp_ = 0;
    qint64 lastLineStamp_ = 0;     // the stamp the history last saw
    char lastStampText_[19] = {};  // its text to the second, as a passed-over line had it
    unsigned sinceShown_ = 0;      // challenges caught up since the clock was last read
    bool unsaved_ = false;         // lines handled since the follower's place was last saved
    qint64 batchPlots_ = 0;        // follower thread only: refresh_batch sums
    double batchSize_ = 0;

    std::mutex clientMutex_;
    std::shared_ptr<Client> client_;

    // The one background task that starts a CA download for a log line.
    std::mutex caTaskMutex_;
    std::thread caTask_;
    std::atomic<bool> caTaskDone_{true};

    std::atomic<int> challengePauseMs_{100};
    std::atomic<int> pollMs_{250};
    std::chrono::steady_clock::time_point lastShown_{};  // follower thread
    bool shownLate_ = false;                             // figures not yet shown; follower thread

    // The pause after a live challenge line, cut short when the follower stops.
    void pauseAfterChallenge();
    std::mutex pauseMutex_;
    std::condition_variable pauseWake_;
    bool followerStopping_ = false;

    // A CA download under way refers to this controller until it completes.
    std::mutex caMutex_;
    CancelHandle caCancel_;
    std::atomic<int> caInFlight_{0};
};

}  // namespace pw
