/*
 * Keeps the list of harvesters and one controller per harvester, and carries scans, starts, stops,
 * log clearing and settings to them. The build step reads the list and creates the controllers,
 * which the other methods then look up by name. A process scan sets each controller's state, and
 * the log start acts on that state, so the scan has to come first. Edits to an item stay in memory
 * behind its update flag until a save method writes its row. The list has its own lock, and
 * callers loop over a copy of it.
 */
#include "harvest/server.h"

#include "client/fork_client.h"
#include "forkconfig/fork_config.h"
#include "i18n/lang.h"
#include "platform/platform.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "update/ca_down.h"
#include "update/chia_update.h"

#include <QDir>

#include <algorithm>

namespace pw {

Error GetHarvesterCfg() {
    if (Error err = OpenStore()) return err.prefixed(IdRes(QStringLiteral("server.readCfgErr")));
    return {};
}

Error Server::build(MessageFn showMsg, TotalFn showTotal) {
    showMsg_ = showMsg;
    auto [list, err] = HarvesterListGet();
    {
        std::unique_lock lock(lock_);
        HarvesterList_ = list;
    }
    // The list is already stored here, so whatever came back along with an error stays visible
    // through harvesterList().
    if (err) return err;
    // A store made anew knows no farmer: each client's own file tells it.
    if (storeFallback().defaults)
        for (const HarvesterItemPtr& item : list) {
            // An address that is already set wins over the client's file; an unreadable file or
            // one without a usable host and port leaves the item as it was.
            if (!item->ip().isEmpty()) continue;
            auto [tree, readErr] = GetForkConfig(
                item->GetNetworkPath({QStringLiteral("config"), QStringLiteral("config.yaml")}));
            if (readErr) continue;
            const FarmerPeer peer = farmerPeer(tree);
            if (peer.host.isEmpty() || peer.port <= 0) continue;
            item->setIp(peer.host);
            item->setPort(peer.port);
        }
    setCaDown(NewCADown(harvesterCfg().HttpPort));
    for (const HarvesterItemPtr& item : list) {
        HarvesterTotal total = HarvesterTotalOne(item->Name);
        total.Name =
            item->Name;  // a harvester without stored statistics gets a zeroed record of its own
        // A second build would replace the controller of the same name; anyone still holding the
        // old shared pointer keeps that old one alive.
        HarvesterInfo[item->Name] = std::make_shared<HarvestsInfo>(item, total, showMsg, showTotal);
    }
    return {};
}

// Returned by value, so a caller's loop runs without the lock and the sort in SaveConfigAll cannot
// reorder what it walks through.
HarvesterList Server::harvesterList() const {
    std::shared_lock lock(lock_);
    return HarvesterList_;
}

// Looks up with find, since operator[] would add an empty entry for an unknown name; callers must
// expect a null pointer.
std::shared_ptr<HarvestsInfo> Server::controller(const QString& name) const {
    const auto it = HarvesterInfo.find(name);
    return it == HarvesterInfo.end() ? nullptr : it->second;
}

// The scan is applied before its error is returned: a scan that fails with no names still sets
// every listed controller to Stopped.
Error Server::GetLogProcessList() {
    const ForkProcessScan scan = GetProcessNameListByPath(QStringLiteral("blockchain"));
    applyProcessScan(scan);
    return scan.error;
}

void Server::applyProcessScan(const ForkProcessScan& scan) {
    if (!scan.prefix.isEmpty()) setBaseDirectory(scan.prefix);
    for (const HarvesterItemPtr& item : harvesterList()) {
        // A client swap cut short by a crash left only <fork>.old: it comes back.
        restoreInterruptedSwap(item->GetBlockchainPath() + item->Name);
        GetVersion(*item);
        const std::shared_ptr<HarvestsInfo> c = controller(item->Name);
        if (!c) continue;
        if (scan.names.contains(item->Name)) {
            c->State = HarvestsInfo::Started;
            c->reOpen = true;
        } else {
            c->State = HarvestsInfo::Stopped;
        }
    }
}

void Server::StartLogProcessList() {
    for (const HarvesterItemPtr& item : harvesterList()) {
        const std::shared_ptr<HarvestsInfo> c = controller(item->Name);
        if (!c || c->State.load() != HarvestsInfo::Started) continue;
        const Error err = c->startEnd();
        // The state is read again after startEnd(): an error is shown only if the controller is
        // not running and has not become Stopped in the meantime.
        if (err && !c->Running.load() && c->State.load() != HarvestsInfo::Stopped && showMsg_)
            showMsg_(item->Name, err.text());
    }
}

// Returns the update flag, not success. Giving the address already set returns false when nothing
// is pending, but true when an earlier change still is; an unknown name also gives false.
bool Server::SetServerIP(const QString& name, const QString& ip) {
    const std::shared_ptr<HarvestsInfo> c = controller(name);
    if (!c) return false;
    if (c->Item->ip() != ip) {
        c->Item->setIp(ip);
        c->Item->setUpdate(true);
    }
    return c->Item->update();
}

Error Server::SaveConfigIP() {
    for (const auto& [name, c] : HarvesterInfo) {
        if (!c->Item->update()) continue;
        if (Error err = Database::instance().exec(
                QStringLiteral("UPDATE `harvester_list` SET `ip` = ? WHERE `name` = ?"),
                {c->Item->ip(), name}))
            return err;
    }
    return {};
}

Error Server::writeRow(const HarvesterItem& item) {
    return Database::instance().exec(
        QStringLiteral(
            "UPDATE `harvester_list` SET `ip` = ?, `port` = ?, `sort` = ? WHERE `name` = ?"),
        {item.ip(), item.port(), item.sort(), item.Name});
}

// With items given, only the first one is written, whatever its update flag; an empty vector means
// every controller whose flag is set. The lock is taken after the database write, so readers of
// the list do not wait for it.
Error Server::SaveConfigAll(const std::vector<HarvesterItemPtr>& items) {
    if (!items.empty()) {
        const Error err = writeRow(*items.front());
        std::unique_lock lock(lock_);
        HarvesterList_.sort();  // whatever the write gave
        return err;
    }
    for (const auto& [name, c] : HarvesterInfo) {
        if (!c->Item->update()) continue;
        if (Error err = writeRow(*c->Item)) return err;
    }
    return {};
}

Error Server::SaveConfigCheck() {
    for (const auto& [name, c] : HarvesterInfo) {
        if (c->State.load() != HarvestsInfo::Stopped) {
            c->Item->setChecked(true);  // a running harvester always stays shown
            continue;
        }
        if (Error err = Database::instance().exec(
                QStringLiteral("UPDATE `harvester_list` SET `checked` = ? WHERE `name` = ?"),
                {qint64(c->Item->checked() ? 1 : 0), name}))
            return err;
    }
    return {};
}

// The store is written first, so a failed write leaves the old paths in memory. Unlike
// saveSetting, this writes even an unchanged list.
Error Server::SavePathList(const QStringList& list) {
    if (Error err = SetPlotPath(list)) return err;
    updateHarvesterCfg([&](HarvesterCfg& c) { c.PlotPath = list; });
    return {};
}

namespace {

// Writes one settings key when the value differs from the one in memory, and
// only then takes it into memory.
template <class T, class Write>
Error saveSetting(T HarvesterCfg::*field, const T& value, Write write) {
    if (harvesterCfg().*field == value) return {};
    if (Error err = write(value)) return err;
    updateHarvesterCfg([&](HarvesterCfg& c) { c.*field = value; });
    return {};
}

}  // namespace

Error Server::SaveDataPath(const QString& path) {
    // Every fork's root lies below it: an empty or relative one would put
    // them below whatever the working folder is.
    if (path.trimmed().isEmpty() || !QDir::isAbsolutePath(path))
        return Error(
            IdResF(QStringLiteral("FormConfig.dataPathErr"), {platform::defaultDataDirectory()}));
    return saveSetting(&HarvesterCfg::DataPath, path, SetDataPath);
}
Error Server::SaveAutoUpdate(bool on) {
    return saveSetting(&HarvesterCfg::AutoUpdate, on, SetAutoUpdate);
}
Error Server::SaveAutoRun(bool on) {
    return saveSetting(&HarvesterCfg::AutoRun, on, SetAutoRun);
}
Error Server::SaveHttpPort(qint64 port) {
    return saveSetting(&HarvesterCfg::HttpPort, port, SetHttpPort);
}

Error Server::SaveArchivePassword(const QString& password) {
    return saveSetting(&HarvesterCfg::ArchivePassword, password, [](const QString& p) {
        return saveConfigItem(QStringLiteral("archivePassword"), p);
    });
}

// The callback runs on the calling thread before this returns, for an unknown name too, and may be
// left empty.
void Server::StartHarvester(const QString& name, const std::function<void(const Error&)>& done) {
    const std::shared_ptr<HarvestsInfo> c = controller(name);
    const Error err = c ? c->Start() : Error(QStringLiteral("unknown harvester %1").arg(name));
    if (done) done(err);
}

void Server::StopHarvester(const QString& name, const std::function<void(const Error&)>& done) {
    const std::shared_ptr<HarvestsInfo> c = controller(name);
    const Error err = c ? c->Stop() : Error(QStringLiteral("unknown harvester %1").arg(name));
    if (done) done(err);
}

void Server::Shutdown() {
    for (const auto& [name, c] : HarvesterInfo)
        c->Shutdown();
}

Error Server::ClearLog(bool withStatistics) {
    for (const HarvesterItemPtr& item : harvesterList()) {
        const std::shared_ptr<HarvestsInfo> c = controller(item->Name);
        // The comparison relies on the order of the state values: Stopped and anything below it is
        // skipped, as is a controller that is running.
        if (!c || c->Running.load() || c->State.load() <= HarvestsInfo::Stopped) continue;
        if (Error err = c->ClearLog(withStatistics)) return err;
    }
    return {};
}

Server& server() {
    // Never deleted, so no destructor runs at exit while other code may still use the instance;
    // the language makes its first creation thread-safe.
    static Server* instance = new Server;  // lives until the process ends
    return *instance;
}

Error NewServer(MessageFn showMsg, TotalFn showTotal) {
    return server().build(std::move(showMsg), std::move(showTotal));
}

}  // namespace pw
