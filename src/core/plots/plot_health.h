#pragma once

#include "alerts/alert_engine.h"
#include "harvest/harvests_info.h"
#include "plots/plot_scan.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace pw {

// The plot directories of one fork, as its client's config.yaml has them.
struct ForkPlotSource {
    QString fork;
    QStringList directories;
    bool recursive = false;
    bool followLinks = false;
};
// Reads them from the fork's config (empty when it has none).
ForkPlotSource plotSourceOf(HarvestsInfo& controller);

// A plot of a fork's list, and what became of it.
struct PlotListEntry {
    enum class State { Farmed, FailedToOpen, LeftOut, Duplicate };
    PlotFile file;
    QString directory;
    State state = State::Farmed;
    // FailedToOpen: the client's words; LeftOut: "copying", "farmerKey",
    // "poolKey", "compression"; Duplicate: the other copy's path.
    QString reason;
};
// The state's name in the user's language, and the reason's.
QString plotStateText(PlotListEntry::State state);
QString plotReasonText(const PlotListEntry& entry);
// A directory's plots by format and k-size: "v1 1200, v2 50; k32 1248, k33 2".
QString plotFormatsText(const PlotDirectory& directory);
// A directory's trouble ("gone", "unreadable", "lost") in the user's language.
QString plotTroubleText(const QString& trouble);

// A fork's plots as the files show them.
struct ForkPlotFigures {
    bool known = false;  // every directory of the fork has been scanned
    qint64 plots = 0;
    qint64 bytes = 0;
    qint64 oldFormat = 0;
    qint64 newFormat = 0;
    int directories = 0;
    int troubled = 0;       // gone, unreadable, or with fewer plots than before
    qint64 duplicates = 0;  // files whose plot id another file of the fork has too
};

// The tile's plot size: the log's figure, else the files' (clients that
// log only a count), else unknown beside a count, never "0.000T" for plots
// that are there.
QString plotSizeText(const HarvesterTotal& total, const ForkPlotFigures& files);

// The plot directories of every shown fork, read by stat on the farm's
// task: figures per directory and per fork, the plot lists, and the alerts
// that name a directory (one per directory, whichever forks use it).
// Thread-safe: scans run on one task, readers may be anywhere.
class PlotHealth {
  public:
    explicit PlotHealth(std::shared_ptr<AlertEngine> alerts);
    ~PlotHealth();

    // One pass over the forks' directories (a directory several forks share
    // is scanned once), compared with what was seen before.
    void scan(const std::vector<ForkPlotSource>& sources, qint64 now);
    // Something changed in a directory (a watch fired) or a fork's plot
    // count moved: the next tick scans early.
    void wake() { woken_ = true; }
    bool takeWake() { return woken_.exchange(false); }
    qint64 lastScan() const;

    struct Directory {
        std::shared_ptr<const PlotDirectory> scan;
        QStringList forks;
        qint64 most = 0;  // the most plots seen in it since the start
        QString trouble;  // "gone", "unreadable", "lost" or empty
    };
    std::vector<Directory> directories(const QString& fork = {}) const;
    ForkPlotFigures figures(const QString& fork) const;
    // The fork's plots with their states, from the files and what the
    // client's log said of them.
    std::vector<PlotListEntry> plotList(const QString& fork,
                                        const HarvestsInfo::PlotFindings& log) const;

  private:
    std::shared_ptr<AlertEngine> alerts_;
    std::atomic<bool> woken_{false};
    mutable std::mutex mutex_;
    qint64 lastScan_ = 0;
    std::map<QString, Directory> dirs_;                   // by path
    std::map<QString, QStringList> forkDirs_;             // fork: its directories
    std::map<QString, qint64> duplicates_;                // fork: its duplicate files
    std::map<QString, platform::VolumeInfo> lastVolume_;  // for a directory that went
    std::map<QString, std::unique_ptr<platform::FolderWatch>> watches_;
};

}  // namespace pw
