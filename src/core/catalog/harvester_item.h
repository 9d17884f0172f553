#pragma once

#include "common/paths.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <mutex>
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
// running program add. The record is shared by the registry, its controller
// and the windows on several threads: Name and the catalogue's names never
// change after the merge; the other fields are read and written through the
// accessors below once the record is shared (they take the record's lock).
class HarvesterItem {
  public:
    HarvesterItem() = default;
    HarvesterItem(const HarvesterItem& other) { *this = other; }
    HarvesterItem& operator=(const HarvesterItem& other);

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

    // Locked access to the fields that change while the record is shared.
    QString ip() const;
    void setIp(const QString& ip);
    qint64 port() const;
    void setPort(const qint64& port);
    qint64 sort() const;
    void setSort(const qint64& sort);
    bool checked() const;
    void setChecked(const bool& checked);
    bool update() const;
    void setUpdate(const bool& update);
    QString version() const;
    void setVersion(const QString& version);
    QString newVersion() const;
    void setNewVersion(const QString& version);
    pw::ExtJson extJson() const;
    void setExtJson(const pw::ExtJson& ext);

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

  private:
    mutable std::mutex mutex_;
};

using HarvesterItemPtr = std::shared_ptr<HarvesterItem>;

// The records in display order. Sorting is by `Sort` and not stable: records
// of equal order come out in no fixed order.
class HarvesterList {
  public:
    HarvesterList() = default;
    explicit HarvesterList(std::vector<HarvesterItemPtr> items) : items_(std::move(items)) {}

    int Len() const { return static_cast<int>(items_.size()); }
    bool Less(int i, int j) const { return items_[i]->sort() < items_[j]->sort(); }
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
