#include "ca_service.h"

#include "catalog/fork_catalog.h"
#include "catalog/harvester_item.h"
#include "net/zip_pack.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>

#include <cstring>

namespace pw::ca_service {

namespace {

bool parseAddress(const std::string& text, int& family, unsigned char* bytes) {
    std::string a = text;
    // An IPv4 client of a dual-stack socket is reported as ::ffff:a.b.c.d.
    if (a.rfind("::ffff:", 0) == 0 && a.find('.') != std::string::npos) a = a.substr(7);
    if (inet_pton(AF_INET, a.c_str(), bytes) == 1) {
        family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, a.c_str(), bytes) == 1) {
        family = AF_INET6;
        return true;
    }
    return false;
}

}  // namespace

std::optional<Cidr> Cidr::parse(const std::string& text) {
    Cidr c;
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    if (!parseAddress(address, c.family, c.bytes) || address.rfind("::ffff:", 0) == 0)
        return std::nullopt;
    const int bits = c.family == AF_INET ? 32 : 128;
    c.prefix = bits;
    if (slash != std::string::npos) {
        const std::string p = text.substr(slash + 1);
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        c.prefix = std::stoi(p);
        if (c.prefix > bits) return std::nullopt;
    }
    return c;
}

bool Cidr::contains(const std::string& address) const {
    int fam = 0;
    unsigned char b[16] = {};
    if (!parseAddress(address, fam, b) || fam != family) return false;
    const int whole = prefix / 8, rest = prefix % 8;
    if (std::memcmp(b, bytes, whole) != 0) return false;
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (b[whole] & mask) == (bytes[whole] & mask);
}

std::vector<Cidr> defaultAllowList() {
    std::vector<Cidr> list;
    for (const char* r : {"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                          "fc00::/7", "fe80::/10"})
        list.push_back(*Cidr::parse(r));
    return list;
}

bool allowed(const std::vector<Cidr>& list, const std::string& address) {
    for (const Cidr& c : list)
        if (c.contains(address)) return true;
    return false;
}

CaArchives::CaArchives(QString dataDir, QString password)
    : dataDir_(std::move(dataDir)), password_(std::move(password)) {}

QString CaArchives::caFolder(const QString& fork) const {
    HarvesterItem item;
    item.Name = fork;
    if (const ForkInfo* info = findFork(fork)) item.applyCatalog(*info);
    PathContext ctx;
    ctx.style = nativePathStyle();
    ctx.dataPath = dataDir_;
    return item.GetNetworkPath(
        {QStringLiteral("config"), QStringLiteral("ssl"), QStringLiteral("ca")}, ctx);
}

Answer CaArchives::handle(const std::optional<std::string>& name, bool remove) {
    if (!name || name->empty()) return {400, "missing fork name\n"};
    const QString fork = QString::fromStdString(*name);
    // Only a name of the catalogue ever becomes part of a path.
    if (!findFork(fork) || fork.contains(QChar('/')) || fork.contains(QChar('\\')) ||
        fork.contains(QStringLiteral("..")))
        return {400, "unknown fork\n"};
    std::lock_guard lock(mutex_);
    if (remove) {
        cache_.erase(fork);
        return {200, "removed\n"};
    }
    if (const auto it = cache_.find(fork); it != cache_.end())
        return {200, it->second, "application/zip"};
    const QString folder = caFolder(fork);
    const QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink()) return {400, "no CA folder for " + *name + "\n"};
    std::string error;
    const std::optional<std::string> zip = zipFolder(folder, error);
    if (!zip) return {500, error + "\n"};
    cache_[fork] = *zip;
    return {200, *zip, "application/zip"};
}

std::optional<std::string> CaArchives::zipFolder(const QString& folder, std::string& error) const {
    // Packed into a file of this service's own, read back and dropped.
    const QString archive = scratch_.filePath(QStringLiteral("ca-%1.zip").arg(quintptr(this)));
    if (const Error err =
            packFolder(folder, QStringLiteral("ca"), password_, archive, kMaxFolderBytes)) {
        error = err.text().toStdString();
        return std::nullopt;
    }
    QFile f(archive);
    std::optional<std::string> out;
    if (f.open(QIODevice::ReadOnly))
        out = f.readAll().toStdString();
    else
        error = "cannot read the packed archive";
    f.close();
    QFile::remove(archive);
    return out;
}

}  // namespace pw::ca_service
