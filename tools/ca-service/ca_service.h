// pw-ca-service: hands the farm's CA folder of a fork to the harvesters.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace pw::ca_service {

// What one request gets: status, body and its type, and what only the
// service's log says (paths of the farmer machine are never sent).
struct Answer {
    Answer(int s, QByteArray b, QByteArray t = "text/plain; charset=utf-8", QString detail = {})
        : status(s), body(std::move(b)), type(std::move(t)), logDetail(std::move(detail)) {}
    int status = 200;
    QByteArray body;
    QByteArray type;
    QString logDetail;
};

// The CA folders of one data directory, zipped on request and kept until
// the client asks to drop them. Safe from several threads at once.
class CaArchives {
  public:
    CaArchives(QString dataDir, QString password);

    // GET /ssl with the request's query values: name (required) and remove.
    Answer handle(const std::optional<QString>& name, bool remove);

    // The CA folder of a fork of the catalogue (whether or not it exists).
    QString caFolder(const QString& fork) const;

  private:
    // Zips the folder's regular files under "ca/", encrypted with the
    // password; links and what they lead to are left out. Empty on failure.
    std::optional<QByteArray> zipFolder(const QString& folder, QString& error);

    const QString dataDir_;
    const QString password_;
    QTemporaryDir scratch_;
    std::atomic<int> packs_{0};
    std::mutex mutex_;  // over the cache only: packing runs outside it
    std::map<QString, QByteArray> cache_;
};

// Largest CA folder served; a real one holds a few files of a few kilobytes.
inline constexpr std::int64_t kMaxFolderBytes = 16 << 20;
inline constexpr int kMaxFolderFiles = 1000;

}  // namespace pw::ca_service
