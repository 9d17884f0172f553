#pragma once

#include "common/error.h"
#include "forkconfig/config_tree.h"
#include "forkconfig/file_watcher.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace pw {

// The farmer a harvester's file points it at: the first of
// harvester.farmer_peers (clients from 2.1.2 on) or harvester.farmer_peer.
// Empty host and port 0 when the file names none.
struct FarmerPeer {
    QString host;
    qint64 port = 0;
};
FarmerPeer farmerPeer(const ConfigTree& tree);

// Reads a fork's config.yaml into a tree. Errors name the file: a missing
// file gives "<path>config file not found".
Result<ConfigTree> GetForkConfig(const QString& path);

// One fork's config.yaml: the tree, kept up to date while the file changes
// on disk, with dotted-key reads and typed sets. Safe from any thread.
class Client {
  public:
    // Loads the file and starts watching it; null with the error when either fails.
    static Result<std::shared_ptr<Client>> NewClient(const QString& rootPath,
                                                     const QString& configFile);
    ~Client();

    const QString& RootPath() const { return rootPath_; }
    const QString& ConfigFile() const { return configFile_; }

    ConfigTree Config() const;  // a snapshot
    QString getString(const QString& key) const;
    qint64 getInt(const QString& key) const;
    bool getBool(const QString& key) const;
    bool exists(const QString& key) const;

    // False once the file was removed or the watch failed: the tree in
    // memory may then be older than the file, and the owner makes a new client.
    bool watching() const;

    using Change = std::pair<QString, ConfigNode>;
    // Sets `changes` (the strict rule of ConfigTree::set) on the file as it is
    // on disk now, never on the tree in memory, which may be older, and writes
    // it back whole: the new text goes to a file beside the old one, which
    // then replaces it, so a crash never leaves half a file. The tree in
    // memory takes the changes only once the file holds them.
    Error SaveForkConfig(const std::vector<Change>& changes);

  private:
    Client(QString root, QString file, ConfigTree tree);
    void reload();

    const QString rootPath_;
    const QString configFile_;
    mutable std::shared_mutex mutex_;
    ConfigTree config_;
    std::mutex writeMutex_;  // one read-change-write at a time
    std::atomic<bool> watching_{true};
    std::unique_ptr<FileWatch> watch_;
};

}  // namespace pw
