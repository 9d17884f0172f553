#pragma once

#include "common/paths.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <vector>

namespace pw {

struct ForkInfo;

// A harvester's own extension, stored as JSON in the `ext` column.
struct ExtJson {
    QStringList PlotPath;     // "plot_path": own plot directories
    bool PlotPathUse = true;  // "plot_path_use": use the shared list instead

    // Reads `text` over the defaults; empty or broken JSON keeps the defaults.
    static ExtJson parse(const QString& text);
    // Compact JSON: {"plot_path":[...],"plot_path_use":false}
    QString toJson() const;

    bool operator==(const ExtJson&) const = default;
};

// What a record's paths are composed from. `current()` reads the live base
// directory and data directory; tests pass their own (also in Windows style).
struct PathContext {
    PathStyle style = PathStyle::Posix;
    QString baseDir;   // ends in a separator
    QString dataPath;  // the shared data directory

    static PathContext current();
};

// One harvester (one fork): its stored row plus what the catalogue and the
// running program add.
class HarvesterItem {
public:
    // Columns of harvester_list.
    QString Name;
    QString IP;
    qint64 Port = 0;
    qint64 Sort = 0;
    bool Checked = true;
    QString Ext;
    // In memory only.
    bool Eth = false;
    QString Version;
    QString NewVersion;
    QString ExeName;
    QString Network = QStringLiteral("mainnet");
    QString DirName;
    bool Update = false;
    pw::ExtJson ExtJson;

    static QString TableName() { return QStringLiteral("harvester_list"); }

    // Takes the catalogue's names and parses `Ext` over the defaults.
    void applyCatalog(const ForkInfo& fork);

    QString GetBlockchainPath(const PathContext& ctx = PathContext::current()) const;
    QString GetExePath(const PathContext& ctx = PathContext::current()) const;
    // The client executable itself: GetExePath() + ExeName (+ ".exe" on Windows).
    QString GetExeFile(const PathContext& ctx = PathContext::current()) const;
    QString GetSSLPath(const PathContext& ctx = PathContext::current()) const;
    QString GetDataPath(const QStringList& pieces = {},
                        const PathContext& ctx = PathContext::current()) const;
    QString GetDirPath(const QStringList& pieces = {},
                       const PathContext& ctx = PathContext::current()) const;
    QString GetNetworkPath(const QStringList& pieces = {},
                           const PathContext& ctx = PathContext::current()) const;
    QString GetKeysPath(const PathContext& ctx = PathContext::current()) const;
};

using HarvesterItemPtr = std::shared_ptr<HarvesterItem>;

// The records in display order. Sorting is by `Sort` and not stable: records
// of equal order come out in no fixed order.
class HarvesterList {
public:
    HarvesterList() = default;
    explicit HarvesterList(std::vector<HarvesterItemPtr> items) : items_(std::move(items)) {}

    int Len() const { return static_cast<int>(items_.size()); }
    bool Less(int i, int j) const { return items_[i]->Sort < items_[j]->Sort; }
    void Swap(int i, int j) { std::swap(items_[i], items_[j]); }
    void sort();

    void append(HarvesterItemPtr item) { items_.push_back(std::move(item)); }
    const HarvesterItemPtr& operator[](int i) const { return items_[i]; }
    HarvesterItemPtr find(const QString& name) const;
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    bool empty() const { return items_.empty(); }

private:
    std::vector<HarvesterItemPtr> items_;
};

}  // namespace pw
