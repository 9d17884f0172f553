#pragma once

#include "common/error.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <variant>

namespace pw {

// The application settings, kept as key/value rows in harvester_config.
struct HarvesterCfg {
    QStringList PlotPath;     // "plotPath"
    QString Layout;           // "layout", e.g. "4X10"
    qint64 HttpPort = 0;      // "httpPort"
    QString DataPath;         // "dataPath"
    bool AutoUpdate = false;  // "autoUpdate"
    bool AutoRun = false;     // "autoRun"
    // "archivePassword": opens the fork and CA archives. Kept out of the code
    // so an installation can change it; never logged or shown.
    QString ArchivePassword;

    bool operator==(const HarvesterCfg&) const = default;
};

// A snapshot of the one application-wide settings instance.
HarvesterCfg harvesterCfg();
// Changes the instance in place under its lock. Callers change it only after
// the matching database write succeeded.
void updateHarvesterCfg(const std::function<void(HarvesterCfg&)>& change);

// Opens config/harvester.db below the working directory and creates the
// tables and indexes when they are missing.
Error Init();

// Reads the settings into the application-wide instance; on a first run
// writes the first-run rows.
Error InitHarvesterCfg();

// Creates the tables and indexes of the open store where they are missing.
Error createSchema();

// Opens the store and reads the settings as Init() and InitHarvesterCfg()
// do. When that fails the farm goes on all the same: with a copy in memory
// of a store it can still read, else with a new store in place of a damaged
// one (moved aside under "harvester.db.damaged-<time>", never deleted), else
// with an empty store in memory; only when none of these works is the error
// returned. `storeFallback()` then tells how it goes on.
Error OpenStore();

struct StoreFallback {
    QString text;           // what the farmer is told; empty: the store opened as it should
    bool defaults = false;  // the settings are the first run's (and the automatic start is on)
};
StoreFallback storeFallback();

// The settings that a first run writes and an empty key falls back to.
inline constexpr const char* kDefaultLayout = "4X10";
inline constexpr qint64 kDefaultHttpPort = 88;
// How long a settings save waits for a database another program holds.
inline constexpr int kSettingsBusyMs = 3000;
inline constexpr const char* kDefaultArchivePassword = "Rk8Wq2Tn5Zm1Pb7Hs4Lc9Vx3Jd6Fy0Ga2";

// Read rules, exposed for the tests and the windows.
QStringList getJsonStringArray(const QString& text);
QString toJsonStringArray(const QStringList& list);
qint64 parseHttpPort(const QString& text);
bool parseFlag(const QString& text);

// Writes one settings key; text stays text, integers are written as integers.
Error saveConfigItem(const QString& key, const std::variant<QString, qint64>& value);

// One settings key's text; empty when the key is not there.
Result<QString> readConfigItem(const QString& key);

Error SetPlotPath(const QStringList& list);
Error SetDataPath(const QString& path);
Error SetAutoUpdate(bool on);
Error SetAutoRun(bool on);
Error SetHttpPort(qint64 port);
Error SetLayout(const QString& layout);

}  // namespace pw
