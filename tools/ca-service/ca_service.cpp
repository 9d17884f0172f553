#include "ca_service.h"

#include "catalog/fork_catalog.h"
#include "catalog/harvester_item.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>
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

la_ssize_t appendToString(archive*, void* client, const void* buffer, size_t length) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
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
    struct File {
        QString path, name;
    };
    std::vector<File> files;
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    const QDir root(folder);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo fi(path);
        if (fi.isSymLink() || !fi.isFile()) continue;
        // A folder reached through a link would lead outside: none is followed.
        if (!fi.canonicalFilePath().startsWith(root.canonicalPath() + QChar('/'))) continue;
        total += fi.size();
        if (total > kMaxFolderBytes) {
            error = "CA folder too large";
            return std::nullopt;
        }
        files.push_back({path, QStringLiteral("ca/") + root.relativeFilePath(path)});
    }
    if (files.empty()) {
        error = "CA folder is empty";
        return std::nullopt;
    }
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_bytes_in_last_block(a, 1);  // no padding after the archive
    bool ok = archive_write_set_options(a, "zip:encryption=aes256") == ARCHIVE_OK &&
              archive_write_set_passphrase(a, password_.toUtf8().constData()) == ARCHIVE_OK &&
              archive_write_open2(a, &out, nullptr, appendToString, nullptr, nullptr) == ARCHIVE_OK;
    for (const File& f : files) {
        if (!ok) break;
        QFile in(f.path);
        if (!in.open(QIODevice::ReadOnly)) {
            ok = false;
            break;
        }
        const QByteArray data = in.readAll();
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, f.name.toUtf8().constData());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0600);
        archive_entry_set_size(e, data.size());
        archive_entry_set_mtime(e, QFileInfo(f.path).lastModified().toSecsSinceEpoch(), 0);
        ok = archive_write_header(a, e) == ARCHIVE_OK &&
             archive_write_data(a, data.constData(), static_cast<size_t>(data.size())) ==
                 data.size();
        archive_entry_free(e);
    }
    if (archive_write_close(a) != ARCHIVE_OK) ok = false;
    if (!ok)
        error = std::string("cannot pack the CA folder: ") +
                (archive_error_string(a) ? archive_error_string(a) : "read error");
    archive_write_free(a);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace pw::ca_service
