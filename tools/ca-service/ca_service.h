// pw-ca-service: hands the farm's CA folder of a fork to the harvesters.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pw::ca_service {

// An address range: an IPv4 or IPv6 network and its prefix length.
struct Cidr {
    int family = 0;  // AF_INET or AF_INET6
    unsigned char bytes[16] = {};
    int prefix = 0;

    // "10.0.0.0/8", "fc00::/7", or a single address; nullopt when malformed.
    static std::optional<Cidr> parse(const std::string& text);
    bool contains(const std::string& address) const;
};

// Loopback and the private ranges.
std::vector<Cidr> defaultAllowList();
bool allowed(const std::vector<Cidr>& list, const std::string& address);

// What one request gets: status, body and its type.
struct Answer {
    int status = 200;
    std::string body;
    std::string type = "text/plain; charset=utf-8";
};

// The CA folders of one data directory, zipped on request and kept until
// the client asks to drop them.
class CaArchives {
  public:
    CaArchives(QString dataDir, QString password);

    // GET /ssl with the request's query values: name (required) and remove.
    Answer handle(const std::optional<std::string>& name, bool remove);

    // The CA folder of a fork of the catalogue (whether or not it exists).
    QString caFolder(const QString& fork) const;

  private:
    // Zips the folder's regular files under "ca/", encrypted with the
    // password; links and what they lead to are left out. Empty on failure.
    std::optional<std::string> zipFolder(const QString& folder, std::string& error) const;

    const QString dataDir_;
    const QString password_;
    QTemporaryDir scratch_;
    std::mutex mutex_;
    std::map<QString, std::string> cache_;
};

// Largest CA folder served; a real one holds a few kilobytes.
inline constexpr std::int64_t kMaxFolderBytes = 16 << 20;

}  // namespace pw::ca_service
