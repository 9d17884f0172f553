#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <mutex>

namespace pw {

// What one harvester's processes (its client's daemon and harvester) use.
struct HarvesterResources {
    int processes = 0;
    qint64 residentBytes = 0;
    double cpuShare = -1;  // of one core since the sample before; -1 until there is one
    qint64 at = 0;         // when sampled, Unix seconds; 0: never
};

// Samples the processes of every fork (those whose executable lies in the
// fork's folder below the blockchain folder) through the platform layer.
// Thread-safe.
class ForkResources {
  public:
    // `folderOf` gives the fork's folder, with its trailing separator.
    void sample(const QStringList& forks, const std::function<QString(const QString&)>& folderOf,
                qint64 nowMs);
    HarvesterResources of(const QString& fork) const;

  private:
    mutable std::mutex mutex_;
    std::map<QString, HarvesterResources> forks_;
    std::map<quint32, double> cpu_;  // processor seconds per process at the last sample
    qint64 lastMs_ = 0;
};

// "312 MB, 1.4 % CPU" in the user's language ("-" when never sampled or
// no process of the harvester runs).
QString resourcesText(const HarvesterResources& r);

}  // namespace pw
