/*
 * Scans the plot directories that the forks' configurations name, keeps the latest result for
 * each, and turns it into totals, per-plot lists, display texts and alerts. plotSourceOf() reads
 * one fork's configuration into a source, and PlotHealth::scan() takes all sources together, so a
 * directory shared by several forks is scanned once. Results sit in maps guarded by mutex_, which
 * the readers directories() and figures() lock for themselves. Until a scan has covered a fork,
 * its figures come back as not known. The trouble and reason codes stored here are short words
 * that the text functions translate for display.
 */
#include "plots/plot_health.h"

#include "i18n/lang.h"

#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <set>

namespace pw {

namespace {

// Takes whichever separator comes last, so both path styles and mixtures work: "D:\plots/a.plot"
// gives "a.plot". With no separator both searches return -1 and the whole text is the name.
QString fileNameOf(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf(QChar('/')), path.lastIndexOf(QChar('\\')));
    return cut < 0 ? path : path.mid(cut + 1);
}

// The separator itself is dropped, so "/plots/a.plot" gives "/plots"; a bare name gives an empty
// folder.
QString folderOf(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf(QChar('/')), path.lastIndexOf(QChar('\\')));
    return cut < 0 ? QString() : path.left(cut);
}

}  // namespace

// Each early return hands back a source with the fork's name and no directories, so callers need
// no separate error path.
ForkPlotSource plotSourceOf(HarvestsInfo& controller) {
    ForkPlotSource source;
    source.fork = controller.Item->Name;
    if (!QFileInfo::exists(
            controller.GetInitPath({QStringLiteral("config"), QStringLiteral("config.yaml")})))
        return source;  // no client set up yet: nothing to look at
    auto [client, err] = controller.GetClient();
    if (err || !client) return source;
    const ConfigTree tree = client->Config();
    // Entries that are not text or are blank are skipped. Trimming serves the blank test only; the
    // path is kept exactly as configured, because it is later the key that matches directories
    // between forks.
    if (const ConfigNode* list = tree.find(QStringLiteral("harvester.plot_directories")))
        for (const ConfigNode& item : list->items())
            if (item.kind() == ConfigNode::Kind::Text && !item.textValue().trimmed().isEmpty())
                source.directories << item.textValue();
    source.recursive = tree.getBool(QStringLiteral("harvester.recursive_plot_scan"));
    source.followLinks = tree.getBool(QStringLiteral("harvester.recursive_follow_links"));
    return source;
}

QString plotStateText(PlotListEntry::State state) {
    switch (state) {
        case PlotListEntry::State::Farmed:
            return IdRes(QStringLiteral("plots.state.farmed"));
        case PlotListEntry::State::FailedToOpen:
            return IdRes(QStringLiteral("plots.state.failed"));
        case PlotListEntry::State::LeftOut:
            return IdRes(QStringLiteral("plots.state.leftOut"));
        case PlotListEntry::State::Duplicate:
            return IdRes(QStringLiteral("plots.state.duplicate"));
    }
    // The switch has no default, so a value outside the four named states ends up here as empty
    // text.
    return {};
}

QString plotReasonText(const PlotListEntry& entry) {
    switch (entry.state) {
        case PlotListEntry::State::LeftOut: {
            // Maps reason codes to resource ids, not to finished texts, so IdRes is asked on each
            // call. A code without an entry is shown as it stands.
            static const std::map<QString, QString> keys = {
                {QStringLiteral("copying"), QStringLiteral("plots.reason.copying")},
                {QStringLiteral("farmerKey"), QStringLiteral("plots.reason.farmerKey")},
                {QStringLiteral("poolKey"), QStringLiteral("plots.reason.poolKey")},
                {QStringLiteral("compression"), QStringLiteral("plots.reason.compression")},
                {QStringLiteral("duplicate"), QStringLiteral("plots.reason.duplicate")}};
            const auto it = keys.find(entry.reason);
            return it == keys.end() ? entry.reason : IdRes(it->second);
        }
        // Here the reason is the path of the copy found first, set by plotList(). It is empty when
        // only the log reported the duplicate, and then no text is shown.
        case PlotListEntry::State::Duplicate:
            return entry.reason.isEmpty()
                       ? QString()
                       : IdResF(QStringLiteral("plots.reason.copyOf"), {entry.reason});
        default:
            return entry.reason;
    }
}

// Sources in order of preference: the size the harvester reports, then the bytes found on disk,
// then "unknown" if plots are counted without a size. Only with no plots at all does it say
// 0.000T. The divisor is 2^40, so 549755813888 bytes read as "0.500T".
QString plotSizeText(const HarvesterTotal& total, const ForkPlotFigures& files) {
    const auto tib = [](double v) { return QString::number(v, 'f', 3) + QChar('T'); };
    if (total.PlotsSize > 0) return tib(total.PlotsSize);
    if (files.known && files.bytes > 0) return tib(double(files.bytes) / 1099511627776.0);
    if (total.Plots > 0) return IdRes(QStringLiteral("unknown"));
    return tib(0);
}

// Three old plots of k 32 and one new one whose k was not found give "v1 3, v2 1; k32 3, k? 1".
// Without any sizes the part from the semicolon on is left out.
QString plotFormatsText(const PlotDirectory& d) {
    QString text = QStringLiteral("v1 %1, v2 %2").arg(d.oldFormat).arg(d.newFormat);
    QStringList sizes;
    for (const auto& [k, n] : d.byK)
        sizes << (k > 0 ? QStringLiteral("k%1 %2").arg(k).arg(n) : QStringLiteral("k? %1").arg(n));
    if (!sizes.isEmpty()) text += QStringLiteral("; ") + sizes.join(QStringLiteral(", "));
    return text;
}

// Takes the codes scan() stores: "gone", "unreadable" and "lost". Any other non-empty code reads
// as lost, so a new code needs its own branch here.
QString plotTroubleText(const QString& trouble) {
    if (trouble.isEmpty()) return QStringLiteral("-");
    if (trouble == QLatin1String("gone")) return IdRes(QStringLiteral("plots.trouble.gone"));
    if (trouble == QLatin1String("unreadable"))
        return IdRes(QStringLiteral("plots.trouble.unreadable"));
    return IdRes(QStringLiteral("plots.trouble.lost"));
}

// The alert engine may be null: scan() then uses default settings and skips the reporting at its
// end.
PlotHealth::PlotHealth(std::shared_ptr<AlertEngine> alerts) : alerts_(std::move(alerts)) {}

PlotHealth::~PlotHealth() = default;

qint64 PlotHealth::lastScan() const {
    std::lock_guard lock(mutex_);
    return lastScan_;
}

// Works in three steps: read the disks without the lock, update the shared state under mutex_,
// then report to the alert engine with the lock released. Slow disks therefore do not block
// readers, who see the previous pass until the new one is stored.
void PlotHealth::scan(const std::vector<ForkPlotSource>& sources, qint64 now) {
    // What to scan: each directory once, as inclusively as any fork asks.
    std::map<QString, PlotDirectoryRequest> requests;
    std::map<QString, QStringList> forksOf, dirsOf;
    for (const ForkPlotSource& s : sources)
        for (const QString& d : s.directories) {
            PlotDirectoryRequest& r = requests[d];
            r.path = d;
            // Flags are only ever switched on: if one fork wants recursion and another does not,
            // the shared scan is recursive and both forks get its counts.
            r.recursive = r.recursive || s.recursive;
            r.followLinks = r.followLinks || s.followLinks;
            if (!forksOf[d].contains(s.fork)) forksOf[d] << s.fork;
            if (!dirsOf[s.fork].contains(d)) dirsOf[s.fork] << d;
        }
    // The file systems asked in one go: the mount table is read once a pass.
    QStringList paths;
    for (auto& [path, request] : requests) {
        // The scan need not look up the volume itself; it is filled in below from the single
        // volumesOf() call.
        request.withVolume = false;
        paths << path;
    }
    const std::vector<platform::VolumeInfo> volumes = platform::volumesOf(paths);
    std::map<QString, std::shared_ptr<const PlotDirectory>> found;
    size_t at = 0;
    for (const auto& [path, request] : requests) {
        auto d = std::make_shared<PlotDirectory>(scanPlotDirectory(request));
        // Volumes are matched by position: paths was built by walking the same ordered map, so at
        // must advance for every request, including directories that do not exist.
        if (d->exists) d->volume = volumes[at];
        ++at;
        found[path] = std::move(d);
    }

    const AlertSettings settings = alerts_ ? alerts_->settings() : AlertSettings{};
    struct Told {
        QString place;
        bool on;
        QStringList args;
    };
    std::vector<Told> told;
    std::map<QString, QStringList> fallen;
    {
        std::lock_guard lock(mutex_);
        // Directories no fork uses any more: their alerts end with them.
        for (auto it = dirs_.begin(); it != dirs_.end();) {
            if (found.count(it->first)) {
                ++it;
                continue;
            }
            // Only a directory that was in trouble has an alert to end. Erasing the entry also
            // forgets its highest count, so a directory configured again later starts afresh.
            if (!it->second.trouble.isEmpty()) told.push_back({it->first, false, {}});
            watches_.erase(it->first);
            it = dirs_.erase(it);
        }
        for (const auto& [path, scan] : found) {
            Directory& d = dirs_[path];
            d.scan = scan;
            d.forks = forksOf[path];
            // The highest count seen is the baseline for losses. It rises only on readable scans
            // and never falls while the directory stays configured, so a slow loss over many
            // passes still adds up.
            if (scan->readable) d.most = std::max(d.most, scan->plots);
            if (scan->volume.ok) lastVolume_[path] = scan->volume;
            // An unreadable directory counts as holding no plots, so its whole baseline becomes
            // the drop.
            const qint64 plots = scan->readable ? scan->plots : 0;
            const qint64 drop = d.most - plots;
            QString trouble;
            // A directory never seen with plots raises no trouble, even when it is missing. For
            // losses, a threshold of 0 switches that test off, and either test suffices. The
            // percentage is multiplied out to avoid a rounding division: with 40 plots and 5
            // percent, losing 2 gives 200 >= 200 and counts, losing 1 gives 100 and does not.
            if (d.most > 0) {
                if (!scan->exists)
                    trouble = QStringLiteral("gone");
                else if (!scan->readable)
                    trouble = QStringLiteral("unreadable");
                else if (drop > 0 && ((settings.plotDrop > 0 && drop >= settings.plotDrop) ||
                                      (settings.plotDropPercent > 0 &&
                                       drop * 100 >= settings.plotDropPercent * d.most)))
                    trouble = QStringLiteral("lost");
            }
            // The last volume known to be good is used, so an alert can still name the device
            // after the directory has vanished.
            const platform::VolumeInfo& v = lastVolume_[path];
            const QString mount = !v.device.isEmpty()  ? v.device
                                  : !v.mount.isEmpty() ? v.mount
                                                       : IdRes(QStringLiteral("unknown"));
            // d.trouble still holds the previous pass's code here, so a directory that has
            // recovered is told once with the condition off. It must be overwritten only after
            // this test.
            if (!trouble.isEmpty() || !d.trouble.isEmpty())
                told.push_back({path,
                                !trouble.isEmpty(),
                                {path, mount, QString::number(d.most), QString::number(plots),
                                 d.forks.join(QStringLiteral(", ")), trouble}});
            d.trouble = trouble;
            // Any drop is passed on per fork, even one below the thresholds that make a directory
            // "lost".
            if (drop > 0)
                for (const QString& fork : d.forks)
                    fallen[fork] << path;
            // A watch wakes the next scan when something in it changes.
            if (scan->exists && scan->readable && !watches_.count(path))
                watches_[path] = platform::watchFolder(path, [this] { wake(); });
            else if (!scan->exists)
                watches_.erase(path);
        }
        forkDirs_ = dirsOf;
        // Plot ids found more than once (rare), then which forks' directories
        // hold their copies: one hashed pass over every file, not one per fork.
        duplicates_.clear();
        // A path is added once per file, so two copies inside one directory list that directory
        // twice and are still counted.
        QHash<QString, QStringList> where;
        where.reserve(qsizetype(dirs_.size()) * 256);
        for (const auto& [path, d] : dirs_)
            for (const PlotFile& f : d.scan->files)
                if (!f.plot.id.isEmpty()) where[f.plot.id] << path;
        for (auto it = where.cbegin(); it != where.cend(); ++it) {
            if (it.value().size() < 2) continue;
            for (const auto& [fork, forkPaths] : dirsOf) {
                qint64 copies = 0;
                for (const QString& path : it.value())
                    copies += forkPaths.contains(path);
                // The first copy is not a duplicate. With an id found twice in A and once in B, a
                // fork using only A gets 1, and a fork using both gets 2.
                if (copies > 1) duplicates_[fork] += copies - 1;
            }
        }
        lastScan_ = now;
    }
    if (!alerts_) return;
    for (const Told& t : told)
        alerts_->setPlaceCondition(AlertKind::PlotDirectory, t.place, t.on, t.args, now);
    // figures() locks mutex_ itself, so this has to run after the block above has released it. An
    // old-format count of -1 tells the engine that the figure is not known.
    for (const ForkPlotSource& s : sources) {
        const ForkPlotFigures f = figures(s.fork);
        alerts_->setPlotScan(s.fork, fallen[s.fork], f.known ? f.oldFormat : -1, now);
    }
}

// An empty fork name means every directory. The entries are copies that share their scan results,
// so callers can read them after the lock is gone.
std::vector<PlotHealth::Directory> PlotHealth::directories(const QString& fork) const {
    std::lock_guard lock(mutex_);
    std::vector<Directory> out;
    if (fork.isEmpty()) {
        for (const auto& [path, d] : dirs_)
            out.push_back(d);
        return out;
    }
    const auto it = forkDirs_.find(fork);
    if (it == forkDirs_.end()) return out;
    for (const QString& path : it->second)
        if (const auto d = dirs_.find(path); d != dirs_.end()) out.push_back(d->second);
    return out;
}

ForkPlotFigures PlotHealth::figures(const QString& fork) const {
    ForkPlotFigures f;
    std::lock_guard lock(mutex_);
    const auto it = forkDirs_.find(fork);
    // A fork that named no directories has no entry either, so it too is not known, as opposed to
    // known with zero plots.
    if (it == forkDirs_.end()) return f;
    f.known = true;
    if (const auto d = duplicates_.find(fork); d != duplicates_.end()) f.duplicates = d->second;
    for (const QString& path : it->second) {
        const auto d = dirs_.find(path);
        if (d == dirs_.end() || !d->second.scan) {
            // One directory without a scan makes the whole figure unknown, though the others are
            // still summed.
            f.known = false;
            continue;
        }
        const PlotDirectory& s = *d->second.scan;
        ++f.directories;
        if (!d->second.trouble.isEmpty()) ++f.troubled;
        f.plots += s.plots;
        f.bytes += s.bytes;
        f.oldFormat += s.oldFormat;
        f.newFormat += s.newFormat;
    }
    return f;
}

// Lists the scanned files first, with states from the log, then adds plots that only the log
// mentions. A failure to open outranks being left out, and both outrank a duplicate found by id.
std::vector<PlotListEntry> PlotHealth::plotList(const QString& fork,
                                                const HarvestsInfo::PlotFindings& log) const {
    std::vector<PlotListEntry> out;
    // The log names plots by the client's path: matched by file name, which
    // holds the plot id. Copies of one plot share the name: which copy is the
    // duplicate comes from the files (the second one found by id).
    std::map<QString, const std::pair<const QString, QString>*> failed, leftOut;
    for (const auto& entry : log.failed)
        failed[fileNameOf(entry.first)] = &entry;
    for (const auto& entry : log.leftOut)
        leftOut[fileNameOf(entry.first)] = &entry;
    std::map<QString, QString> firstById;
    std::set<QString> listed;
    for (const Directory& d : directories(fork)) {
        if (!d.scan) continue;
        for (const PlotFile& f : d.scan->files) {
            PlotListEntry e;
            e.file = f;
            e.directory = d.scan->path;
            if (const auto it = failed.find(f.name); it != failed.end()) {
                e.state = PlotListEntry::State::FailedToOpen;
                e.reason = it->second->second;
            } else if (const auto l = leftOut.find(f.name);
                       l != leftOut.end() && l->second->second != QLatin1String("duplicate")) {
                e.state = PlotListEntry::State::LeftOut;
                e.reason = l->second->second;
            } else if (!f.plot.id.isEmpty()) {
                // emplace keeps the first path for an id, so the first copy in directory order
                // stays Farmed-or-default and each later one names it as the reason.
                const auto [first, fresh] = firstById.emplace(f.plot.id, f.path);
                if (!fresh) {
                    e.state = PlotListEntry::State::Duplicate;
                    e.reason = first->second;
                }
            }
            listed.insert(f.name);
            out.push_back(std::move(e));
        }
    }
    // What the log names and the files do not show (yet).
    const auto fromLog = [&](const std::map<QString, QString>& plots, bool isFailure) {
        for (const auto& [path, reason] : plots) {
            const QString name = fileNameOf(path);
            // Skips names already listed from the files, and also names repeated within the log.
            // As the failures go first, a plot in both log lists appears once, as failed.
            if (!listed.insert(name).second) continue;
            PlotListEntry e;
            e.file.path = path;
            e.file.name = name;
            e.file.plot = parsePlotName(name);
            e.directory = folderOf(path);
            e.state = isFailure                              ? PlotListEntry::State::FailedToOpen
                      : reason == QLatin1String("duplicate") ? PlotListEntry::State::Duplicate
                                                             : PlotListEntry::State::LeftOut;
            // The log's word "duplicate" is not a path, which is what plotReasonText() expects for
            // this state, so the reason is left empty.
            e.reason = e.state == PlotListEntry::State::Duplicate ? QString() : reason;
            out.push_back(std::move(e));
        }
    };
    fromLog(log.failed, true);
    fromLog(log.leftOut, false);
    return out;
}

}  // namespace pw
