#pragma once

#include "catalog/harvester_item.h"
#include "client/process_control.h"
#include "common/error.h"
#include "harvest/harvests_info.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>

namespace pw {

// Opens the database and loads the settings; the error names the step.
Error GetHarvesterCfg();

// The harvester registry: one controller per harvester record, keyed by fork
// name, and the records in display order. Built once; controllers are never
// added or removed afterwards.
class Server {
  public:
    // Reads the merged harvester list, creates the certificate-sync client and
    // a controller per record. A failed list read still leaves the list.
    Error build(MessageFn showMsg, TotalFn showTotal);

    // The records in display order (a copy of the list; safe while the list is re-sorted).
    HarvesterList harvesterList() const;
    // The controller of `name`, or null.
    std::shared_ptr<HarvestsInfo> controller(const QString& name) const;
    const std::map<QString, std::shared_ptr<HarvestsInfo>>& controllers() const {
        return HarvesterInfo;
    }

    // Finds fork processes already running: moves the base directory to
    // where they run, reads every client's version, marks the running ones.
    Error GetLogProcessList();
    void applyProcessScan(const ForkProcessScan& scan);
    // Shows and follows every harvester found running.
    void StartLogProcessList();

    bool SetServerIP(const QString& name, const QString& ip);
    Error SaveConfigIP();
    Error SaveConfigAll(const std::vector<HarvesterItemPtr>& items = {});
    Error SaveConfigCheck();
    Error SavePathList(const QStringList& list);
    Error SaveDataPath(const QString& path);
    Error SaveAutoUpdate(bool on);
    Error SaveAutoRun(bool on);
    Error SaveHttpPort(qint64 port);
    Error SaveArchivePassword(const QString& password);

    void StartHarvester(const QString& name, const std::function<void(const Error&)>& done);
    void StopHarvester(const QString& name, const std::function<void(const Error&)>& done);
    Error ClearLog(bool withStatistics);
    // Shutdown of every controller.
    void Shutdown();

  private:
    // Writes ip, port and sort of the record's row.
    Error writeRow(const HarvesterItem& item);

    mutable std::shared_mutex lock_;  // guards the order of HarvesterList
    HarvesterList HarvesterList_;
    std::map<QString, std::shared_ptr<HarvestsInfo>> HarvesterInfo;
    MessageFn showMsg_;
};

// The program-wide registry.
Server& server();
// Builds the program-wide registry.
Error NewServer(MessageFn showMsg, TotalFn showTotal);

}  // namespace pw
