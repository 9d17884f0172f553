#include "harvest/harvests_info.h"

#include "alerts/alert_engine.h"
#include "client/command.h"
#include "client/fork_client.h"
#include "client/process_control.h"
#include "harvest/statistics.h"
#include "harvest/totals_writer.h"
#include "i18n/lang.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "update/ca_down.h"

#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <cstring>

namespace pw {

namespace {

// Plots kept by name from the log: a broken disk must not grow this without end.
constexpr size_t kMaxPlotFindings = 10000;

QString msg(const char* key) {
    return IdRes(QString::fromLatin1(key));
}

}  // namespace

HarvestsInfo::HarvestsInfo(HarvesterItemPtr item, HarvesterTotal total, MessageFn showMsg,
                           TotalFn showTotal)
    : Item(std::move(item)),
      showMsg_(std::move(showMsg)),
      showTotal_(std::move(showTotal)),
      total_(std::move(total)),
      history_(total_.LineStamp > 0 ? total_.LineStamp : total_.Timestamp, total_.LostSince) {}

HarvestsInfo::~HarvestsInfo() {
    Shutdown();
}

void HarvestsInfo::Shutdown() {
    stopFollower(false);
    cancelCaDownload();
    // A CA download's completion still refers to this controller: wait for it.
    for (int i = 0; i < 3000 && caInFlight_.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(caTaskMutex_);
    if (caTask_.joinable()) caTask_.join();
}

void HarvestsInfo::showMsgMust(const QString& text) {
    if (showMsg_) showMsg_(Item->Name, text);
}

void HarvestsInfo::showMsg(const QString& text) {
    if (!Running.load() && State.load() != Stopped) showMsgMust(text);
}

void HarvestsInfo::showTotal() {
    if (showTotal_) showTotal_(GetTotal());
}

HarvesterTotal HarvestsInfo::GetTotal() const {
    std::shared_lock lock(lock_);
    return total_;
}

bool HarvestsInfo::isFollowing() const {
    std::shared_lock lock(lock_);
    return tail_ != nullptr;
}

QString HarvestsInfo::farmerAddress() const {
    return Item->ip() + QChar(':') + QString::number(Item->port());
}

void HarvestsInfo::setFollowerTiming(int challengePauseMs, int pollMs) {
    challengePauseMs_ = challengePauseMs;
    pollMs_ = pollMs;
}

bool HarvestsInfo::tryBegin(bool forStart, bool* busy) {
    std::lock_guard lock(beginMutex_);
    if (busy) *busy = Running.load();
    if (Running.load()) return false;
    if (forStart ? State.load() != Stopped : State.load() <= Stopped) return false;
    Running = true;
    return true;
}

bool HarvestsInfo::CheckExe() const {
    return !QFileInfo::exists(Item->GetExeFile());
}

QString HarvestsInfo::GetInitPath(const QStringList& pieces) const {
    return Item->GetNetworkPath(pieces);
}

QStringList HarvestsInfo::GetPlotPath() const {
    const ExtJson ext = Item->extJson();
    return ext.PlotPathUse ? harvesterCfg().PlotPath : ext.PlotPath;
}

Error HarvestsInfo::Start() {
    // Already started: nothing to do. Busy with another sequence: said, not
    // taken for a success.
    if (bool busy = false; !tryBegin(true, &busy))
        return busy ? Error(IdResF(QStringLiteral("fork.busy"), {Item->Name})) : Error();
    const QChar sep = QDir::separator();
    if (!QFileInfo::exists(Item->GetSSLPath() + QStringLiteral("ca") + sep +
                           QStringLiteral("private_ca.crt")))
        DownLoadSSL();
    showMsgMust(msg("starting"));
    removeLogFile();
    {
        // A new run: the time it was stopped was no time without a farmer.
        std::unique_lock lock(lock_);
        history_.newRun();
        findings_ = {};
    }
    if (Item->Name == QLatin1String("stai")) stopTaskPidList(QStringLiteral("staicoin"));
    Error err = CheckCmdInit();
    if (!err) err = checkPlotPath();
    if (!err) err = startHarvester();
    Running = false;
    return err;
}

Error HarvestsInfo::Restart(bool configureFarmer) {
    bool busy = false;
    if (!tryBegin(false, &busy))
        return Error(
            IdResF(QString::fromLatin1(busy ? "fork.busy" : "fork.notStarted"), {Item->Name}));
    Error err = configureFarmer ? ConfigureFarmer(*Item) : Error();
    if (!err) err = RebootHarvester(*Item);
    Running = false;
    return err;
}

Error HarvestsInfo::CheckCmdInit() {
    if (QFileInfo::exists(
            Item->GetNetworkPath({QStringLiteral("config"), QStringLiteral("config.yaml")})))
        return {};
    if (CheckExe()) return Error(msg("first_down_fork"));
    showMsgMust(msg("init"));
    const Error err = runStatus(CommandExecEnv(*Item, {QStringLiteral("init")}));
    showMsgMust(err ? msg("init_err") : msg("init_suc"));
    return err;
}

Error HarvestsInfo::checkPlotPath() {
    showMsgMust(msg("check_directory"));
    auto [have, err] = GetPlotsDir(*Item);
    if (err) return err;
    showMsgMust(msg("check_directory_suc"));
    const QStringList wanted = GetPlotPath();
    QStringList remove, add;
    for (const QString& d : have)
        if (!wanted.contains(d)) remove << d;
    for (const QString& d : wanted)
        if (!have.contains(d) && !add.contains(d)) add << d;
    // Removals first, then additions; one failing directory stops nothing.
    for (const QString& d : remove) {
        const Error e = runStatus(CommandExecEnv(
            *Item, {QStringLiteral("plots"), QStringLiteral("remove"), QStringLiteral("-d"), d}));
        showMsgMust(e ? IdResF(QStringLiteral("rm_plot_path_err"), {d}) + e.text()
                      : IdResF(QStringLiteral("rm_plot_path_suc"), {d}));
    }
    for (const QString& d : add) {
        const Error e = runStatus(CommandExecEnv(
            *Item, {QStringLiteral("plots"), QStringLiteral("add"), QStringLiteral("-d"), d}));
        showMsgMust(e ? IdResF(QStringLiteral("add_plot_path_err"), {d}) + e.text()
                      : IdResF(QStringLiteral("add_plot_path_suc"), {d}));
    }
    return {};
}

bool HarvestsInfo::processStartLog(const QByteArray& raw, QStringList& kept) {
    const QString line = QString::fromUtf8(raw);
    kept << line.trimmed();
    if (line.startsWith(QLatin1String("Failed"))) {
        showMsgMust(line.trimmed());
        return false;  // stop reading
    }
    if (line.startsWith(QLatin1String("Copying your CA from"))) {
        showMsgMust(msg("setFarmerSSL"));
    } else if (line.startsWith(QLatin1String("Logging level updated"))) {
        showMsgMust(msg("setFarmerIP") + QChar('(') + farmerAddress() + QStringLiteral(")..."));
    } else if (line.startsWith(QLatin1String("Restart any running"))) {
        showMsgMust(msg("startHarvester"));
    } else if (line.indexOf(QLatin1String("Already running"), 1) > 0 ||
               line.indexOf(QLatin1String(": started"), 1) > 0) {
        State = Started;
    }
    return true;
}

Error HarvestsInfo::startHarvester() {
    const QChar sep = QDir::separator();
    const QString caFolder =
        baseDirectory() + QStringLiteral("ssl") + sep + Item->Name + sep + QStringLiteral("ca");
    QStringList kept;
    // Three runs in sequence, no shell: the farmer address is the user's text.
    const Error runErr =
        runSequence(startSequenceCommands(*Item, caFolder, Item->ip(), Item->port()), kStartAnswers,
                    [&](const QByteArray& line) { return processStartLog(line, kept); });
    if (State.load() == Started) return startEnd();
    if (runErr) kept << runErr.text();
    showMsgMust(msg("error") + QChar(':') + kept.join(QChar('\n')));
    return Error(msg("error"));
}

Error HarvestsInfo::startEnd() {
    showTotal();
    return NewTailFile();
}

Error HarvestsInfo::Stop() {
    // A CA download for this harvester is not wanted any more, also not one
    // that a start under way still waits for (when this stop is the restart
    // after that download, it has ended and nothing happens).
    cancelCaDownload();
    if (bool busy = false; !tryBegin(false, &busy))
        return busy ? Error(IdResF(QStringLiteral("fork.busy"), {Item->Name})) : Error();
    showMsgMust(msg("stopping"));
    stopHarvester();
    stopFollower(true);
    const Error err = stopTaskPidList(Item->Name);
    if (!err) State = Stopped;
    Running = false;
    return err;
}

Error HarvestsInfo::stopHarvester() {
    auto [out, err] =
        runOutput(CommandExecEnv(*Item, {QStringLiteral("stop"), QStringLiteral("harvester")}));
    if (err) return err;
    const QString text = QString::fromUtf8(out);
    for (const char* marker : {"Not running", "Stopped", "Couldn't connect"})
        if (text.indexOf(QLatin1String(marker), 1) > 0) return {};
    return Error(text);
}

Error HarvestsInfo::stopTaskPidList(const QString& folder) {
    showMsgMust(msg("checkPid"));
    // Below the base directory's blockchain folder (where the start-up scan
    // found the clients), not necessarily the working directory's.
    const QChar sep = QDir::separator();
    const QString path = baseDirectory() + QStringLiteral("blockchain") + sep + folder + sep;
    auto [ids, err] = GetProcessIdByPath(path);
    if (err || ids.isEmpty()) return err;
    const Error killErr = TaskKill(ids);
    if (!killErr) showMsgMust(IdResF(QStringLiteral("killPid"), {static_cast<qint64>(ids.size())}));
    return killErr;
}

void HarvestsInfo::removeLogFile() {
    RemoveLogFile(Item->GetNetworkPath({QStringLiteral("log")}));
}

Error HarvestsInfo::ClearLog(bool withStatistics) {
    // A running harvester's log is emptied in place, never deleted under it.
    RemoveLogFile(Item->GetNetworkPath({QStringLiteral("log")}), State.load() > Stopped);
    GetVersion(*Item);
    if (!withStatistics) {
        showTotal();
        return {};
    }
    // No row of the figures before the clear may be written after it.
    const TotalsWriter::Hold hold(Item->Name);
    const Error err = HarvesterTotalClear(Item->Name);
    if (err) {
        showMsg(msg("clear_log_err") + err.text());
        return err;
    }
    {
        std::unique_lock lock(lock_);
        total_ = HarvesterTotal{};
        total_.Name = Item->Name;
        history_.clear();
        findings_ = {};
    }
    showMsg(msg("clear_log_suc"));
    return {};
}

Result<std::shared_ptr<Client>> HarvestsInfo::GetClient() {
    std::lock_guard lock(clientMutex_);
    const QString root = Item->GetNetworkPath();
    // A file that was removed or replaced is read again.
    if (!client_ || client_->RootPath() != root || !client_->watching()) {
        client_.reset();
        auto [client, err] = Client::NewClient(
            root, Item->GetNetworkPath({QStringLiteral("config"), QStringLiteral("config.yaml")}));
        if (err) {
            showMsgMust(msg("error") + QChar(':') + err.text());
            return {nullptr, err};
        }
        client_ = client;
    }
    return {client_, {}};
}

Error HarvestsInfo::SaveExtJson() {
    const QString json = Item->extJson().toJson();
    return Database::instance().exec(
        QStringLiteral("UPDATE `harvester_list` SET `ext` = ? WHERE `name` = ?"),
        {json, Item->Name});
}

void HarvestsInfo::DownLoadSSL() {
    downLoadSSL(false);
}

void HarvestsInfo::downLoadSSL(bool counted) {
    if (!counted) ++DownSSLTime;
    std::shared_ptr<CADown> ca = caDown();
    if (!ca) {
        showMsgMust(msg("sync_ssl_err") + msg("noCertificateService"));
        DownSSLTime = 0;
        return;
    }
    ++caInFlight_;
    const DownloadStart start = ca->Update(
        Item->GetSSLPath(), Item->ip(), Item->Name, nullptr, nullptr,
        [this] {
            // The new CA is in place: set the harvester up again with it.
            if (State.load() > Stopped) {
                Stop();
                Start();
            }
        },
        [this](const Error& err, bool) {
            showMsgMust(err ? msg("sync_ssl_err") + err.text() : msg("sync_ssl_suc"));
            DownSSLTime = 0;
            --caInFlight_;
        },
        [this](const CancelHandle& cancel) {
            // Known before the answer's header: a stop or the program's end
            // can end the download while it still waits for the service.
            std::lock_guard lock(caMutex_);
            caCancel_ = cancel;
        });
    if (start.error) {
        showMsgMust(msg("sync_ssl_err") + start.error.text());
        DownSSLTime = 0;
        --caInFlight_;
    }
}

void HarvestsInfo::cancelCaDownload() {
    std::lock_guard lock(caMutex_);
    if (caCancel_) caCancel_();
}

bool HarvestsInfo::startCaTask() {
    // At most one task: a finished one is reaped here, one under way refuses.
    std::lock_guard lock(caTaskMutex_);
    if (caTask_.joinable()) {
        if (!caTaskDone_.load()) return false;
        caTask_.join();
    }
    caTaskDone_ = false;
    caTask_ = std::thread([this] {
        downLoadSSL(true);
        caTaskDone_ = true;
    });
    return true;
}

// ------------------------------------------------------------------ following the log

Error HarvestsInfo::NewTailFile() {
    std::unique_lock lock(lock_);
    if (tail_) return {};
    batchPlots_ = 0;
    batchSize_ = 0;
    lastLineStamp_ = 0;
    std::memset(lastStampText_, 0, sizeof lastStampText_);
    // Where the figures were made: the follower goes on there. A row of an
    // earlier version has only its stamp.
    const LogPosition resume{total_.LogFile, total_.LogOffset, total_.LogCheck};
    legacyStamp_ = resume.valid() ? 0 : total_.Timestamp;
    {
        std::lock_guard pause(pauseMutex_);
        followerStopping_ = false;
    }
    tail_ = std::make_unique<LogFollower>(
        Item->GetNetworkPath({QStringLiteral("log"), QStringLiteral("debug.log")}),
        [this](const QByteArray& line) { handleLogLine(line); }, pollMs_.load(),
        [this] { logEnd(); }, resume);
    return {};
}

void HarvestsInfo::stopFollower(bool report) {
    std::unique_ptr<LogFollower> tail;
    {
        std::unique_lock lock(lock_);
        tail.swap(tail_);
    }
    {
        std::lock_guard pause(pauseMutex_);
        followerStopping_ = true;
    }
    pauseWake_.notify_all();
    if (tail) tail->stop();  // outside the lock: the follower may be waiting for it
    // The last figures go to the store now, not with a later batch.
    // (At the program's end nobody is left to tell of a failure.)
    if (Error err = TotalsWriter::instance().flush(Item->Name); err && report)
        showMsg(msg("save_harvester_err") + err.text());
}

void HarvestsInfo::pauseAfterChallenge() {
    std::unique_lock lock(pauseMutex_);
    pauseWake_.wait_for(lock, std::chrono::milliseconds(challengePauseMs_.load()),
                        [this] { return followerStopping_; });
}

Error HarvestsInfo::saveHarvesterInfo(bool now) {
    HarvesterTotal t;
    std::vector<HistoryBucket> history;
    // Where the follower stands: every line up to there is in the figures.
    const LogFollower* follower = LogFollower::running();
    if (follower) unsaved_ = false;
    const LogPosition at = follower ? follower->position() : LogPosition{};
    {
        // The figures, the place in the log and the buckets that led to them, taken together.
        std::unique_lock lock(lock_);
        if (at.valid()) {
            total_.LogFile = at.file;
            total_.LogOffset = at.offset;
            total_.LogCheck = at.check;
        }
        total_.LineStamp = history_.lastLine();
        total_.LostSince = history_.lostSince();
        t = total_;
        history = history_.take();
    }
    // Written with the other harvesters' rows within a second, or now.
    TotalsWriter& writer = TotalsWriter::instance();
    const Error earlier = writer.queue(
        {
            {QStringLiteral("name"), Item->Name},
            {QStringLiteral("plots"), t.Plots},
            {QStringLiteral("plots_err"), t.PlotsErr},
            {QStringLiteral("plots_size"), t.PlotsSize},
            {QStringLiteral("proofs"), t.Proofs},
            {QStringLiteral("proofs_sum"), t.ProofsSum},
            {QStringLiteral("eligible"), t.Eligible},
            {QStringLiteral("eligible_sum"), t.EligibleSum},
            {QStringLiteral("eligible_count"), t.EligibleCount},
            {QStringLiteral("eligible_time"), t.EligibleTime},
            {QStringLiteral("eligible_time_sum"), t.EligibleTimeSum},
            {QStringLiteral("harvests_count"), t.HarvestsCount},
            {QStringLiteral("harvests_time"), t.HarvestsTime},
            {QStringLiteral("harvests_time_sum"), t.HarvestsTimeSum},
            {QStringLiteral("timestamp"), t.Timestamp},
            {QStringLiteral("utime"), QDateTime::currentSecsSinceEpoch()},
            {QStringLiteral("proofs_dropped"), t.ProofsDropped},
            {QStringLiteral("log_file"), t.LogFile},
            {QStringLiteral("log_offset"), t.LogOffset},
            {QStringLiteral("log_check"), t.LogCheck},
            {QStringLiteral("line_stamp"), t.LineStamp},
            {QStringLiteral("lost_since"), t.LostSince},
        },
        history);
    if (!now) return earlier;
    const Error err = writer.flush(Item->Name);
    return err ? err : earlier;
}

void HarvestsInfo::feedAlerts(const LogEvent& ev) {
    if (const std::shared_ptr<AlertEngine> alerts = alertEngine())
        alerts->event(Item->Name, ev, GetTotal().Plots, QDateTime::currentSecsSinceEpoch());
}

QStringList HarvestsInfo::failedPlots() const {
    std::shared_lock lock(lock_);
    QStringList out;
    for (const auto& [plot, reason] : findings_.failed)
        out << plot;
    return out;
}

HarvestsInfo::PlotFindings HarvestsInfo::plotFindings() const {
    std::shared_lock lock(lock_);
    return findings_;
}

void HarvestsInfo::logEnd() {
    const LogFollower* follower = LogFollower::running();
    const bool stopping = follower && follower->stopping();
    if (reOpen.load() && !stopping) {
        // Caught up with the log's end, however old its last line: the
        // figures shown, one save and one summary; what follows is live.
        shownLate_ = false;
        showTotal();  // the caught-up figures, while the store writes them
        if (Error err = saveHarvesterInfo(true)) showMsg(msg("save_harvester_err") + err.text());
        const HarvesterTotal t = GetTotal();
        showMsg(IdResF(QStringLiteral("harvester_info"),
                       {t.Plots, t.Eligible, t.Proofs, t.HarvestsTime}));
        reOpen = false;
        return;
    }
    // At the log's end: the figures held back while catching up.
    if (shownLate_) {
        shownLate_ = false;
        showTotal();
    }
    // Lines that are no challenge moved the follower on too (or a stop cut a
    // catch-up short): where it stands goes with the next batch of figures.
    // (Most live ends follow a challenge, saved with its place already.)
    if (!follower || !unsaved_) return;
    if (Error err = saveHarvesterInfo(false)) showMsg(msg("save_harvester_err") + err.text());
}

void HarvestsInfo::handleLogLine(const QByteArray& line) {
    const std::string_view text(line.constData(), static_cast<size_t>(line.size()));
    // Catching up, only challenges and dropped proofs count: most of a long
    // log is passed over without a full reading, its stamps told to the
    // history only (which sees from them when the harvester ran).
    const bool catchingUp = reOpen.load(std::memory_order_relaxed);
    if (catchingUp && parser_.skippable(text)) {
        // Most lines share their second with the one before: not read again.
        qint64 stamp = 0;
        if (text.size() > 23 && text[23] == ' ' &&
            std::memcmp(text.data(), lastStampText_, sizeof lastStampText_) != 0 &&
            parser_.parseStamp(text.substr(0, 23), &stamp) && stamp != lastLineStamp_ &&
            stamp > legacyStamp_) {
            unsaved_ = true;
            std::memcpy(lastStampText_, text.data(), sizeof lastStampText_);
            lastLineStamp_ = stamp;
            legacyStamp_ = 0;
            std::unique_lock lock(lock_);
            history_.line(stamp);
        }
        return;
    }
    const LogEvent ev = parser_.parse(text);
    if (ev.kind == LogEvent::Kind::Skip) return;
    unsaved_ = true;
    // A line is counted once because of where it stands in the log: the
    // follower resumes after the last one counted. Only a row of an earlier
    // version, which kept no position, is resumed by its stamp (once: the
    // first line past it ends that).
    if (legacyStamp_ > 0) {
        if (ev.stamp < legacyStamp_ ||
            (ev.stamp == legacyStamp_ && ev.kind == LogEvent::Kind::Challenge))
            return;
        if (ev.stamp > legacyStamp_) legacyStamp_ = 0;
    }
    if (ev.stamp != lastLineStamp_) {
        lastLineStamp_ = ev.stamp;
        std::unique_lock lock(lock_);
        history_.line(ev.stamp);
    }
    const bool live = !catchingUp;
    // Live lines also go to the alerts, once this line's figures are in.
    struct AlertFeed {
        HarvestsInfo* self;
        const LogEvent& ev;
        bool live;
        ~AlertFeed() {
            if (live) self->feedAlerts(ev);
        }
    } feed{this, ev, live};

    if (ev.kind == LogEvent::Kind::ProofDropped) {
        if (ev.phaseOut) {
            std::unique_lock lock(lock_);
            total_.ProofsDropped = saturatingAdd(total_.ProofsDropped, qint64(1));
            history_.proofDropped(ev.stamp);
        }
        if (live) showMsg(msg("proofDropped") + ev.text);
        return;
    }

    if (live) {
        switch (ev.kind) {
            case LogEvent::Kind::SearchingDirs:
                if (!ev.text.isEmpty()) showMsg(msg("findPlotPath") + ev.text);
                return;
            case LogEvent::Kind::FoundPlot:
                return;
            case LogEvent::Kind::PlotWarning: {
                std::unique_lock lock(lock_);
                ++total_.PlotsErr;
                if (!ev.plot.isEmpty() && !ev.reason.isEmpty() &&
                    findings_.leftOut.size() < kMaxPlotFindings)
                    findings_.leftOut[ev.plot] = ev.reason;
                lock.unlock();
                showMsg(msg("addPlotErr") + ev.text);
                return;
            }
            case LogEvent::Kind::PlotLoadFailed: {
                // A plot the client cannot open: a plot error, kept by name
                // (a bounded few: a broken disk must not grow this without end).
                std::unique_lock lock(lock_);
                ++total_.PlotsErr;
                if (!ev.text.isEmpty() &&
                    (findings_.failed.size() < kMaxPlotFindings || findings_.failed.count(ev.text)))
                    findings_.failed[ev.text] = ev.reason;
                // Failing to open: listed as such, not also as left out.
                findings_.leftOut.erase(ev.text);
                lock.unlock();
                showMsg(msg("addPlotErr") + ev.text);
                return;
            }
            case LogEvent::Kind::LookupFailed:
                showMsg(msg("lookupFailed") + ev.text);
                return;
            case LogEvent::Kind::LoadedTotal: {
                std::unique_lock lock(lock_);
                total_.Plots = ev.plots;
                total_.PlotsSize = ev.size;
                lock.unlock();
                showMsg(IdResF(QStringLiteral("plotTotalSize"),
                               {ev.words[0], ev.words[1], ev.words[2]}));
                return;
            }
            case LogEvent::Kind::RefreshBatch: {
                // 1.2.4 to 1.2.9 report the plots they load batch by batch.
                batchPlots_ = saturatingAdd(batchPlots_, ev.plots);
                batchSize_ = saturatingAdd(batchSize_, ev.size);
                std::unique_lock lock(lock_);
                total_.Plots = batchPlots_;
                total_.PlotsSize = batchSize_;
                return;
            }
            case LogEvent::Kind::PlotRefresh: {
                std::unique_lock lock(lock_);
                total_.Plots = ev.plots;
                return;
            }
            default:
                break;
        }
    }

    if (ev.kind == LogEvent::Kind::Challenge) {
        State = Farming;
        {
            std::unique_lock lock(lock_);
            applyChallenge(total_, ev);
            // A size of 0 with plots means no size line was read yet: unknown.
            history_.challenge(ev.stamp, ev.time, ev.eligible, ev.proofs, total_.Plots,
                               total_.PlotsSize > 0 || total_.Plots == 0 ? total_.PlotsSize : -1);
        }
        if (!live) {
            // Catching up: the window sees the figures a few times a second,
            // not for each of a long log's challenges (the clock is read
            // every few dozen of them).
            shownLate_ = true;
            if ((++sinceShown_ & 31) != 1) return;
            const auto now = std::chrono::steady_clock::now();
            if (now - lastShown_ >= std::chrono::milliseconds(200)) {
                lastShown_ = now;
                shownLate_ = false;
                showTotal();
            } else {
                shownLate_ = true;
            }
            return;
        }
        showTotal();
        showMsg(
            IdResF(QStringLiteral("harvester_info"), {ev.plots, ev.eligible, ev.proofs, ev.time}));
        if (Error err = saveHarvesterInfo(false)) showMsg(msg("save_harvester_err") + err.text());
        pauseAfterChallenge();
        return;
    }
    if (!live) return;

    switch (ev.kind) {
        case LogEvent::Kind::Connected:
            State = Farming;
            showMsg(msg("link_farmer") + farmerAddress());
            break;
        case LogEvent::Kind::Disconnected:
            State = Started;
            showMsg(msg("link_farmer_down") + farmerAddress());
            break;
        case LogEvent::Kind::Reconnecting:
            showMsg(msg("link_farmer") + farmerAddress());
            break;
        case LogEvent::Kind::CannotConnect: {
            QString detail = ev.text;
            if (ev.certificateFailed) {
                const QChar sep = QDir::separator();
                detail = IdResF(QStringLiteral("ssl_err_copy"),
                                {baseDirectory() + QStringLiteral("ssl") + sep + Item->Name + sep +
                                 QStringLiteral("ca")});
                // One CA download at a time: only the step from 0 to 1 starts one.
                int none = 0;
                if (DownSSLTime.compare_exchange_strong(none, 1) && !startCaTask())
                    DownSSLTime = 0;  // the last task is still ending; a later line retries
            } else if (ev.connectCallFailed) {
                detail = IdResF(QStringLiteral("link_check"), {farmerAddress()});
            } else if (ev.timedOut) {
                detail = IdResF(QStringLiteral("link_timeout"), {farmerAddress()});
            }
            State = Started;
            showMsg(msg("link_farmer_err") + detail);
            break;
        }
        default:
            break;
    }
}

}  // namespace pw
