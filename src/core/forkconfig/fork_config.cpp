#include "forkconfig/fork_config.h"

#include "platform/platform.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>
#include <mutex>
#include <thread>

namespace pw {

FarmerPeer farmerPeer(const ConfigTree& tree) {
    const ConfigNode* peer = nullptr;
    if (const ConfigNode* list = tree.find(QStringLiteral("harvester.farmer_peers"));
        list && list->kind() == ConfigNode::Kind::List && !list->items().empty())
        peer = &list->items().front();
    else
        peer = tree.find(QStringLiteral("harvester.farmer_peer"));
    if (!peer || !peer->isMap()) return {};
    FarmerPeer out;
    const auto& entries = peer->entries();
    if (auto h = entries.find(QStringLiteral("host")); h != entries.end())
        out.host = h->second.toText();
    if (auto p = entries.find(QStringLiteral("port")); p != entries.end())
        out.port = p->second.kind() == ConfigNode::Kind::Int ? p->second.intValue() : 0;
    return out;
}

Result<ConfigTree> GetForkConfig(const QString& path) {
    QFile file(path);
    if (!QFileInfo::exists(path))
        return {{}, Error(path + QStringLiteral("config file not found"))};
    if (!file.open(QIODevice::ReadOnly))
        return {{}, Error(path + QStringLiteral("error loading config: ") + file.errorString())};
    auto [tree, err] = ConfigTree::parse(file.readAll());
    if (err) return {{}, Error(path + QStringLiteral("error loading config: ") + err.text())};
    return {tree, {}};
}

Client::Client(QString root, QString file, ConfigTree tree)
    : rootPath_(std::move(root)), configFile_(std::move(file)), config_(std::move(tree)) {}

Client::~Client() {
    watch_.reset();  // waits for a reload in progress
}

Result<std::shared_ptr<Client>> Client::NewClient(const QString& rootPath,
                                                  const QString& configFile) {
    auto [tree, err] = GetForkConfig(configFile);
    if (err) return {nullptr, err};
    std::shared_ptr<Client> client(new Client(rootPath, configFile, tree));
    QString watchError;
    Client* raw = client.get();
    client->watch_ = FileWatch::start(
        configFile,
        [raw](FileWatch::Event event, const QString& detail) {
            if (event == FileWatch::Event::Changed) {
                std::printf("config changed. Reloading ...\n");
                std::fflush(stdout);
                raw->reload();
            } else {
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
    std::lock_guard writing(writeMutex_);
    // The file may have been replaced (a client's init) since it was last
    // read: the changes go onto what it holds now.
    auto [tree, err] = GetForkConfig(configFile_);
    if (err) return err;
    for (const auto& [key, value] : changes)
        if (Error e = tree.set(key, value)) return e;
    const QByteArray text = tree.toYaml();
    // Never a file the clients would read differently from what we meant.
    if (auto [check, checkErr] = ConfigTree::parse(text); checkErr || !(check == tree))
        return Error(configFile_ + QStringLiteral(": the new text would not read back as "
                                                  "written, the file is left as it was"));
    QElapsedTimer held;
    held.start();
    for (;;) {
        QSaveFile file(configFile_);  // writes beside, renames over; keeps the permissions
        if (!file.open(QIODevice::WriteOnly))
            return Error(configFile_ + QStringLiteral(": ") + file.errorString());
        // A short write is not always reported by the write itself (a file
        // size limit): the bytes on disk are counted before the file goes in place.
        if (file.write(text) != text.size() || !file.flush() || file.size() != text.size()) {
            const QString why = file.error() != QFileDevice::NoError
                                    ? file.errorString()
                                    : QStringLiteral("only %1 of %2 bytes written")
                                          .arg(file.size())
                                          .arg(text.size());
            file.cancelWriting();
            return Error(configFile_ + QStringLiteral(": ") + why);
        }
        if (file.commit()) break;
        // A client reading its file at this moment keeps it in place on Windows.
        if (held.elapsed() >= platform::busyFileRetryMs())
            return Error(configFile_ + QStringLiteral(": ") + file.errorString());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::unique_lock lock(mutex_);
    config_ = std::move(tree);
    return {};
}

}  // namespace pw
