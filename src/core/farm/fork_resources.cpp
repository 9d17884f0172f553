/*
 * Measures memory and processor use per fork and words it for display. Each sample replaces the
 * one before as a whole, and the processor share comes from the difference between two samples, so
 * the first one yields memory only.
 */
#include "farm/fork_resources.h"

#include "client/process_control.h"
#include "i18n/lang.h"
#include "platform/platform.h"

#include <functional>

namespace pw {

void ForkResources::sample(const QStringList& forks,
                           const std::function<QString(const QString&)>& folderOf, qint64 nowMs) {
    auto [processes, err] = platform::listProcesses();
    // A failed listing keeps the last figures and their time, so the next share spans the longer
    // interval.
    if (err) return;
    std::map<QString, HarvesterResources> found;
    std::map<quint32, double> cpu;
    // Held to the end, also while `folderOf` runs: that callback must not call of() or sample() on
    // this object, as the mutex is not recursive.
    std::lock_guard lock(mutex_);
    // Zero on the first sample or when the clock has not moved forward; the share then stays -1.
    const double wall = lastMs_ > 0 && nowMs > lastMs_ ? double(nowMs - lastMs_) / 1000 : 0;
    for (const QString& fork : forks) {
        HarvesterResources r;
        r.at = nowMs / 1000;
        double used = 0;
        bool timed = wall > 0;
        for (const QString& id : processIdsUnder(nativePathStyle(), processes, folderOf(fork))) {
            const quint32 pid = id.toUInt();
            const platform::ProcessUsage u = platform::processUsage(pid);
            if (u.residentBytes < 0 && u.cpuSeconds < 0) continue;  // gone meanwhile
            ++r.processes;
            if (u.residentBytes > 0) r.residentBytes += u.residentBytes;
            if (u.cpuSeconds >= 0) {
                cpu[pid] = u.cpuSeconds;
                const auto before = cpu_.find(pid);
                if (before != cpu_.end())
                    used += std::max(0.0, u.cpuSeconds - before->second);
                else
                    timed = false;  // a process new since the last sample: no share yet
            }
        }
        // Processor seconds risen from 10.0 to 10.5 over 5 s of wall time give 0.1, shown as 10.0.
        // Several busy cores can push it above 1.
        if (timed) r.cpuShare = used / wall;
        found[fork] = r;
    }
    forks_ = std::move(found);
    // Replaced, not merged, so that ended processes drop out and their ids don't pile up.
    cpu_ = std::move(cpu);
    lastMs_ = nowMs;
}

HarvesterResources ForkResources::of(const QString& fork) const {
    std::lock_guard lock(mutex_);
    const auto it = forks_.find(fork);
    return it == forks_.end() ? HarvesterResources{} : it->second;
}

QString resourcesText(const HarvesterResources& r) {
    // A fork left out of the last sample comes from of() with `at` 0 and ends here too.
    if (r.at == 0 || r.processes == 0) return QStringLiteral("-");
    const QString memory = QString::number(double(r.residentBytes) / 1048576, 'f', 0);
    if (r.cpuShare < 0) return IdResF(QStringLiteral("resources.memory"), {memory});
    return IdResF(QStringLiteral("resources.both"),
                  {memory, QString::number(r.cpuShare * 100, 'f', 1)});
}

}  // namespace pw
