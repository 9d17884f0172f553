#pragma once

#include "common/error.h"
#include "forkconfig/config_tree.h"
#include "forkconfig/file_watcher.h"

#include <QString>

#include <memory>
#include <shared_mutex>

namespace pw {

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
    Error set(const QString& key, const ConfigNode& value);

    // Writes the whole tree back. The new text goes to a file beside the old
    // one, which then replaces it, so a crash never leaves half a file.
    Error SaveForkConfig();

  private:
    Client(QString root, QString file, ConfigTree tree);
    void reload();

    const QString rootPath_;
    const QString configFile_;
    mutable std::shared_mutex mutex_;
    ConfigTree config_;
    std::unique_ptr<FileWatch> watch_;
};

}  // namespace pw
