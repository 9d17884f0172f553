/*
 * Loads a YAML config file into a tree, serves reads from a copy in memory and writes edits back
 * to disk. NewClient, reload and SaveForkConfig share GetForkConfig as their read path, so a
 * failed load ends each of them before the tree in use is touched. The watch's callback drives
 * reload. Two locks divide the work: writeMutex_ covers a whole save, mutex_ just the access to
 * the tree, so readers do not wait for file access. A save takes writeMutex_ first, then mutex_.
 */
#include "forkconfig/fork_config.h"
#include "common/paths.h"

#include "common/whole_file.h"
#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <mutex>

namespace pw {

FarmerPeer farmerPeer(const ConfigTree& tree) {
    const ConfigNode* peer = nullptr;
    // An absent or empty farmer_peers, or one that is not a list, falls back to the single
    // farmer_peer.
    if (const ConfigNode* list = tree.find(QStringLiteral("harvester.farmer_peers"));
        list && list->kind() == ConfigNode::Kind::List && !list->items().empty())
        peer = &list->items().front();
    else
        peer = tree.find(QStringLiteral("harvester.farmer_peer"));
    // A filled list whose first item is not a map also ends here, with no host and port 0: the
    // fallback is not tried for it.
    if (!peer || !peer->isMap()) return {};
    FarmerPeer out;
    const auto& entries = peer->entries();
    if (auto h = entries.find(QStringLiteral("host")); h != entries.end())
        out.host = h->second.toText();
    // A port node of a kind other than Int reads as 0, the same as no port.
    if (auto p = entries.find(QStringLiteral("port")); p != entries.end())
        out.port = p->second.kind() == ConfigNode::Kind::Int ? p->second.intValue() : 0;
    return out;
}

Result<ConfigTree> GetForkConfig(const QString& path) {
    if (!QFileInfo::exists(path))
        return {{}, Error(shownPath(path) + QStringLiteral("config file not found"))};
    // Opened so that the client can still replace or delete its file while we
    // read it (Windows refuses both while a plain reader holds the file).
    std::FILE* file = platform::openSharedForReading(path);
    if (!file) {
        // The open has already failed; the probe just finds words for the reason. A directory
        // passes the exists check above, so it is told apart first.
        QFile probe(path);
        const QString why = !QFileInfo(path).isFile() ? QStringLiteral("not a regular file")
                            : !probe.open(QIODevice::ReadOnly) ? probe.errorString()
                                                               : QStringLiteral("cannot be opened");
        return {{}, Error(shownPath(path) + QStringLiteral("error loading config: ") + why)};
    }
    QByteArray text;
    char buffer[16384];
    size_t n = 0;
    // A file of 40000 bytes arrives as 16384, 16384 and 7232.
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, qsizetype(n));
    // fread gives 0 at the end and on failure alike. The flag has to be read before fclose, or a
    // half-read file would be parsed as whole.
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError)
        return {{}, Error(shownPath(path) + QStringLiteral("error loading config: read error"))};
    auto [tree, err] = ConfigTree::parse(text);
    if (err)
        return {{}, Error(shownPath(path) + QStringLiteral("error loading config: ") + err.text())};
    return {tree, {}};
}

Client::Client(QString root, QString file, ConfigTree tree)
    : rootPath_(std::move(root)), configFile_(std::move(file)), config_(std::move(tree)) {}

Client::~Client() {
    // The callback holds a plain pointer to this object, so the watch must end while the tree and
    // its mutex still exist.
    watch_.reset();  // waits for a reload in progress
}

Result<std::shared_ptr<Client>> Client::NewClient(const QString& rootPath,
                                                  const QString& configFile) {
    auto [tree, err] = GetForkConfig(configFile);
    if (err) return {nullptr, err};
    std::shared_ptr<Client> client(new Client(rootPath, configFile, tree));
    QString watchError;
    // A shared_ptr captured here would let the client own itself through watch_, and it would
    // never be destroyed.
    Client* raw = client.get();
    client->watch_ = FileWatch::start(
        configFile,
        [raw](FileWatch::Event event, const QString& detail) {
            if (event == FileWatch::Event::Changed) {
                std::printf("config changed. Reloading ...\n");
                std::fflush(stdout);
                raw->reload();
            } else {
                // The tree stays readable but is no longer refreshed; HarvestsInfo::GetClient
                // checks this flag and builds a new client.
                raw->watching_ = false;
                std::printf("watch error: %s\n", detail.toLocal8Bit().constData());
                std::fflush(stdout);
            }
        },
        &watchError);
    if (!client->watch_) return {nullptr, Error(watchError)};
    return {client, {}};
}

void Client::reload() {
    // Read and parsed before the lock is taken, so readers go on with the old tree meanwhile.
    auto [tree, err] = GetForkConfig(configFile_);
    if (err) return;  // the previous tree stays in use
    std::unique_lock lock(mutex_);
    config_ = std::move(tree);
}

ConfigTree Client::Config() const {
    std::shared_lock lock(mutex_);
    return config_;
}
QString Client::getString(const QString& key) const {
    std::shared_lock lock(mutex_);
    return config_.getString(key);
}
qint64 Client::getInt(const QString& key) const {
    std::shared_lock lock(mutex_);
    return config_.getInt(key);
}
bool Client::getBool(const QString& key) const {
    std::shared_lock lock(mutex_);
    return config_.getBool(key);
}
bool Client::exists(const QString& key) const {
    std::shared_lock lock(mutex_);
    return config_.exists(key);
}
bool Client::watching() const {
    return watching_.load();
}

Error Client::SaveForkConfig(const std::vector<Change>& changes) {
    // Held from the read to the write: two saves starting from the same text would lose the first
    // one's changes.
    std::lock_guard writing(writeMutex_);
    // The file may have been replaced (a client's init) since it was last
    // read: the changes go onto what it holds now.
    auto [tree, err] = GetForkConfig(configFile_);
    if (err) return err;
    // All or nothing: if the second of three changes is refused, the first is dropped with this
    // local tree and the file is not written.
    for (const auto& [key, value] : changes)
        if (Error e = tree.set(key, value)) return e;
    const QByteArray text = tree.toYaml();
    // Never a file the clients would read differently from what we meant.
    if (auto [check, checkErr] = ConfigTree::parse(text); checkErr || !(check == tree))
        return Error(shownPath(configFile_) +
                     QStringLiteral(": the new text would not read back as "
                                    "written, the file is left as it was"));
    // A client reading its file at this moment keeps it in place on Windows:
    // the write waits for it a moment.
    if (Error e = writeFileWhole(configFile_, text)) return e;
    std::unique_lock lock(mutex_);
    config_ = std::move(tree);
    return {};
}

}  // namespace pw
