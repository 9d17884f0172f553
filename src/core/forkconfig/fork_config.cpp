#include "forkconfig/fork_config.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>
#include <mutex>

namespace pw {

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
Error Client::set(const QString& key, const ConfigNode& value) {
    std::unique_lock lock(mutex_);
    return config_.set(key, value);
}

Error Client::SaveForkConfig() {
    if (!QFileInfo::exists(configFile_))
        return Error(configFile_ + QStringLiteral("config file not found"));
    const QByteArray text = Config().toYaml();
    QSaveFile file(configFile_);  // writes beside, renames over; keeps the permissions
    if (!file.open(QIODevice::WriteOnly))
        return Error(configFile_ + QStringLiteral(": ") + file.errorString());
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return Error(configFile_ + QStringLiteral(": ") + file.errorString());
    }
    if (!file.commit()) return Error(configFile_ + QStringLiteral(": ") + file.errorString());
    return {};
}

}  // namespace pw
