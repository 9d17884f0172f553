/*
 * Implements the harvester record: its JSON extension, its locked fields, the paths composed from
 * its names, and the ordering of the record list. applyCatalog adds the catalogue's names and
 * parses Ext; before it has run, the path methods lack the folder and program names they build on.
 * Those methods take no lock and rely on the names staying unchanged, while the fields that do
 * change go through the generated accessors.
 */
#include "catalog/harvester_item.h"

#include "catalog/fork_catalog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace pw {

ExtJson ExtJson::parse(const QString& text) {
    ExtJson ext;
    if (text.isEmpty()) return ext;
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject()) return ext;
    const QJsonObject obj = doc.object();
    if (obj.contains(QLatin1String("plot_path"))) {
        const QJsonValue v = obj.value(QLatin1String("plot_path"));
        // Entries that are not strings are dropped one by one: ["/a", 5, "/b"] gives /a and /b. A
        // value that is no array leaves the list empty.
        if (v.isArray()) {
            QStringList paths;
            for (const QJsonValue& p : v.toArray())
                if (p.isString()) paths.append(p.toString());
            ext.PlotPath = paths;
        }
    }
    const QJsonValue use = obj.value(QLatin1String("plot_path_use"));
    // Only a JSON true or false counts; a 1 or a quoted "false" leaves the default, true.
    if (use.isBool()) ext.PlotPathUse = use.toBool();
    return ext;
}

QString ExtJson::toJson() const {
    // Built by hand to keep the key order fixed.
    QJsonArray paths;
    for (const QString& p : PlotPath)
        paths.append(p);
    QString out = QStringLiteral("{\"plot_path\":");
    // QJsonDocument quotes and escapes the paths; the fixed text around them needs neither.
    out += QString::fromUtf8(QJsonDocument(paths).toJson(QJsonDocument::Compact));
    out += QStringLiteral(",\"plot_path_use\":");
    out += PlotPathUse ? QStringLiteral("true") : QStringLiteral("false");
    out += QChar('}');
    return out;
}

HarvesterItem& HarvesterItem::operator=(const HarvesterItem& other) {
    // Without this test a self-assignment would lock the same mutex twice below, which is
    // undefined.
    if (this == &other) return *this;
    // Takes both mutexes without deadlock, even when two threads assign a pair of records to each
    // other at once. The mutex itself is not copied. A new field has to be added to the list
    // below, or copies lose it; the copy constructor comes through here too.
    std::scoped_lock lock(mutex_, other.mutex_);
    Name = other.Name;
    IP = other.IP;
    Port = other.Port;
    Sort = other.Sort;
    Checked = other.Checked;
    Ext = other.Ext;
    Eth = other.Eth;
    Version = other.Version;
    NewVersion = other.NewVersion;
    ExeName = other.ExeName;
    Network = other.Network;
    DirName = other.DirName;
    Update = other.Update;
    ExtJson = other.ExtJson;
    return *this;
}

// Makes a getter that returns a copy and a setter, each holding the lock for that one access.
// Reading a value and then setting it is therefore two steps, between which another thread may
// change it.
#define PW_LOCKED_FIELD(Type, getter, setter, field) \
    Type HarvesterItem::getter() const {             \
        std::lock_guard lock(mutex_);                \
        return field;                                \
    }                                                \
    void HarvesterItem::setter(const Type& value) {  \
        std::lock_guard lock(mutex_);                \
        field = value;                               \
    }

PW_LOCKED_FIELD(QString, ip, setIp, IP)
PW_LOCKED_FIELD(QString, version, setVersion, Version)
PW_LOCKED_FIELD(QString, newVersion, setNewVersion, NewVersion)
PW_LOCKED_FIELD(pw::ExtJson, extJson, setExtJson, ExtJson)
PW_LOCKED_FIELD(qint64, port, setPort, Port)
PW_LOCKED_FIELD(qint64, sort, setSort, Sort)
PW_LOCKED_FIELD(bool, checked, setChecked, Checked)
PW_LOCKED_FIELD(bool, update, setUpdate, Update)
#undef PW_LOCKED_FIELD

PathContext PathContext::current() {
    return PathContext{nativePathStyle(), baseDirectory(), dataDirectory()};
}

// Writes without the lock, so it belongs before the record is shared. Ext has to be loaded by
// then, because ExtJson is parsed from it here; a later setExtJson does not change Ext.
void HarvesterItem::applyCatalog(const ForkInfo& fork) {
    DirName = fork.dirName;
    ExeName = fork.exeName;
    Network = fork.network;
    Eth = fork.eth;
    ExtJson = ExtJson::parse(Ext);
}

QString HarvesterItem::GetBlockchainPath(const PathContext& ctx) const {
    const QChar sep = pathSeparator(ctx.style);
    return ctx.baseDir + QStringLiteral("blockchain") + sep;
}

QString HarvesterItem::GetExePath(const PathContext& ctx) const {
    return GetBlockchainPath(ctx) + Name + pathSeparator(ctx.style);
}

// The folder follows Name but the file in it follows ExeName: for rose this ends in
// blockchain/rose/chia, with .exe added in Windows style.
QString HarvesterItem::GetExeFile(const PathContext& ctx) const {
    QString file = GetExePath(ctx) + ExeName;
    if (ctx.style == PathStyle::Windows) file += QStringLiteral(".exe");
    return file;
}

QString HarvesterItem::GetSSLPath(const PathContext& ctx) const {
    const QChar sep = pathSeparator(ctx.style);
    return ctx.baseDir + QStringLiteral("ssl") + sep + Name + sep;
}

QString HarvesterItem::GetDataPath(const QStringList& pieces, const PathContext& ctx) const {
    if (pieces.isEmpty()) return cleanPath(ctx.style, ctx.dataPath);
    return joinPath(ctx.style, {ctx.dataPath, joinPath(ctx.style, pieces)});
}

QString HarvesterItem::GetDirPath(const QStringList& pieces, const PathContext& ctx) const {
    const QString root = GetDataPath({QChar('.') + DirName}, ctx);
    if (pieces.isEmpty()) return root;
    return joinPath(ctx.style, {root, joinPath(ctx.style, pieces)});
}

QString HarvesterItem::GetNetworkPath(const QStringList& pieces, const PathContext& ctx) const {
    const QString root = GetDirPath({Network}, ctx);
    if (pieces.isEmpty()) return root;
    return joinPath(ctx.style, {root, joinPath(ctx.style, pieces)});
}

// Three layouts, tested in this order: with Eth, inside the network folder (bpxV3:
// .bpx/beacon/keys); for ssd, inside its data root (.ssd/keys); otherwise directly in the data
// directory (chia: .chia_keys).
QString HarvesterItem::GetKeysPath(const PathContext& ctx) const {
    if (Eth) return GetNetworkPath({QStringLiteral("keys")}, ctx);
    if (Name == QLatin1String("ssd")) return GetDirPath({QStringLiteral("keys")}, ctx);
    return GetDataPath({QChar('.') + ExeName + QStringLiteral("_keys")}, ctx);
}

void HarvesterList::sort() {
    // Deliberately not stable: equal orders have no fixed order.
    std::sort(
        items_.begin(), items_.end(),
        [](const HarvesterItemPtr& a, const HarvesterItemPtr& b) { return a->sort() < b->sort(); });
}

// Gives nullptr for an unknown name. The result shares ownership, so the record stays alive even
// if the list goes first.
HarvesterItemPtr HarvesterList::find(const QString& name) const {
    for (const HarvesterItemPtr& item : items_)
        if (item->Name == name) return item;
    return nullptr;
}

}  // namespace pw
