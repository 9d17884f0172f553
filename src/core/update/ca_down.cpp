#include "update/ca_down.h"

#include "common/paths.h"
#include "i18n/lang.h"
#include "net/unzip.h"
#include "store/harvester_cfg.h"
#include "update/chia_update.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>

#include <mutex>

namespace pw {

bool isIpAddress(const QString& text) {
    // Exactly a dotted quad (four decimal numbers 0-255, no leading zeros), as
    // the clients take it: "127.1", "0x7f.0.0.1" or "010.0.0.1" (which some
    // parsers read as 8.0.0.1) are not addresses here.
    static const QRegularExpression v4(QRegularExpression::anchoredPattern(
        QStringLiteral("(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])"
                       "(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}")));
    if (v4.match(text).hasMatch()) return true;
    // Or an IPv6 address: hex digits and colons (a dotted quad at its end),
    // without a zone or anything around it.
    static const QRegularExpression v6chars(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f:.]+")));
    // The colon test keeps short IPv4 forms away from QHostAddress, which would accept them.
    if (!text.contains(QChar(':')) || !v6chars.match(text).hasMatch()) return false;
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

Error checkFarmerAddress(const QString& ip) {
    if (isIpAddress(ip)) return {};
    return Error(IdRes(QStringLiteral("FormMain.ipErr")) + QStringLiteral(": ") + ip);
}

Result<QString> CADown::buildUrl(const QString& ip, const QString& name, bool remove) const {
    // Which fork, and why: with 76 rows "ip address is incorrect" alone says too little.
    if (ip.trimmed().isEmpty())
        return {{}, Error(IdResF(QStringLiteral("ssl.noFarmerAddress"), {name}))};
    if (Error err = checkFarmerAddress(ip)) return {{}, err};
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_-]+$"));
    // The name goes into the query without URL encoding; an "&" or "=" in it could add a
    // parameter, such as a remove=1 on a plain fetch.
    if (!plainName.match(name).hasMatch())
        return {{}, Error(QStringLiteral("invalid fork name: %1").arg(name))};
    // Built by parts with libcurl's URL API, so no part can spill into another.
    CURLU* url = curl_url();
    // A URL needs brackets around an IPv6 host, or its colons would read as the port separator:
    // "::1" becomes "[::1]".
    const QByteArray host = (ip.contains(QChar(':')) ? QChar('[') + ip + QChar(']') : ip).toUtf8();
    const QByteArray port = QByteArray::number(Port());
    const QByteArray query =
        (QStringLiteral("name=") + name + (remove ? QStringLiteral("&remove=1") : QString()))
            .toUtf8();
    // The first failing step leaves its code in rc and the later ones are skipped, so the message
    // names the original cause. A null handle from curl_url() also ends up here, as a bad-handle
    // code.
    CURLUcode rc = curl_url_set(url, CURLUPART_SCHEME, "http", 0);
    if (!rc) rc = curl_url_set(url, CURLUPART_HOST, host.constData(), 0);
    if (!rc) rc = curl_url_set(url, CURLUPART_PORT, port.constData(), 0);
    if (!rc) rc = curl_url_set(url, CURLUPART_PATH, "/ssl", 0);
    if (!rc) rc = curl_url_set(url, CURLUPART_QUERY, query.constData(), 0);
    char* text = nullptr;
    if (!rc) rc = curl_url_get(url, CURLUPART_URL, &text, 0);
    Result<QString> result;
    if (rc) {
        result.error =
            Error(QStringLiteral("%1: %2").arg(ip, QString::fromUtf8(curl_url_strerror(rc))));
    } else {
        result.value = QString::fromUtf8(text);
    }
    // Both are owned here and released on success and failure alike; the text was copied into the
    // QString before, and is still null when a step failed.
    curl_free(text);
    curl_url_cleanup(url);
    return result;
}

Result<QString> CADown::fetchUrl(const QString& ip, const QString& name) const {
    return buildUrl(ip, name, false);
}
Result<QString> CADown::dropUrl(const QString& ip, const QString& name) const {
    return buildUrl(ip, name, true);
}

Result<QString> CADown::RemoveZip(const QString& ip, const QString& name) const {
    auto [url, err] = dropUrl(ip, name);
    if (err) return {{}, err};
    return RequestGet(url, false);
}

namespace {

// The files of `from` (and its folders) that `to` does not have, copied
// into it: the CA files the archive does not carry stay, as an unpacking
// over the folder kept them.
Error copyMissing(const QString& from, const QString& to) {
    if (!QFileInfo(from).isDir()) return {};
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (QFileInfo(file).isSymLink()) continue;
        const QString copy = to + QDir(from).relativeFilePath(file).prepend(QChar('/'));
        if (QFileInfo::exists(copy)) continue;
        QDir().mkpath(QFileInfo(copy).absolutePath());
        if (!QFile::copy(file, copy))
            return Error(IdResF(QStringLiteral("update.swapReplace"), {copy}));
    }
    return {};
}

QByteArray readAll(const QString& path, bool* ok) {
    QFile f(path);
    *ok = f.open(QIODevice::ReadOnly);
    return *ok ? f.readAll() : QByteArray();
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

Error checkCaFolder(const QString& folder) {
    if (!QFileInfo::exists(folder + QStringLiteral("/private_ca.crt")))
        return Error(IdRes(QStringLiteral("ssl.caNoCertificate")));
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        bool ok = false;
        const QByteArray bytes = readAll(file, &ok);
        if (!ok || bytes.isEmpty())
            return Error(IdResF(QStringLiteral("ssl.caEmpty"), {QFileInfo(file).fileName()}));
        if (!file.endsWith(QStringLiteral(".crt"))) continue;
        // A certificate and its key, where both are in the folder, belong
        // together (a key swapped without its certificate breaks every
        // connection to the farmer). Texts that are no PEM are left to the
        // client to judge.
        const QString keyFile = file.left(file.size() - 4) + QStringLiteral(".key");
        const QByteArray key = readAll(keyFile, &ok);
        if (!ok) continue;
        const bool pemCert = bytes.startsWith("-----BEGIN"), pemKey = key.startsWith("-----BEGIN");
        if (!pemCert && !pemKey) continue;
        const QVariantList names = {QFileInfo(keyFile).fileName(), QFileInfo(file).fileName()};
        std::unique_ptr<BIO, BioFree> certBio(
            BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
        std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(key.constData(), int(key.size())));
        std::unique_ptr<X509, X509Free> cert(
            pemCert ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
        std::unique_ptr<EVP_PKEY, KeyFree> pkey(
            pemKey ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!cert || !pkey || X509_check_private_key(cert.get(), pkey.get()) != 1)
            return Error(IdResF(QStringLiteral("ssl.caMismatch"), names));
    }
    return {};
}

DownloadStart CADown::Update(const QString& path, const QString& ip, const QString& name,
                             ProgressFn progress, std::function<void()> before,
                             std::function<void()> after, CompletionFn callback,
                             std::function<void(const CancelHandle&)> onSent) {
    auto [url, urlErr] = fetchUrl(ip, name);
    if (urlErr) return {urlErr, nullptr};
    const QString archive = path + QStringLiteral("_ca.zip");
    QFile::remove(archive);  // every sync starts from the beginning
    if (Error err = MkdirAll(path)) return {err, nullptr};
    restoreInterruptedSwap(path + QStringLiteral("ca"));  // a swap cut short is undone

    const QString password = harvesterCfg().ArchivePassword;
    auto completion = [this, path, ip, name, archive, password, progress,
                       before = std::move(before), after = std::move(after),
                       callback = std::move(callback)](const Error& err, bool cancelled) {
        if (err) {
            if (callback) callback(err, cancelled);
            return;
        }
        if (before) before();
        Error result;
        if (QFile::exists(archive)) {
            if (progress) progress(100, IdRes(QStringLiteral("zip.unZipFile")));
            // Put together beside the folder (the old files, the archive's
            // over them), checked, then swapped in by renames: a sync that
            // fails anywhere leaves the folder as it was, never a new
            // certificate beside an old key.
            const QString folder = path + QStringLiteral("ca");
            const QString staging = path + QStringLiteral("ca.new");
            const QString unpacked = staging + QStringLiteral("/ca");
            result = removeTree(staging);
            if (!result)
                result =
                    DeCompress(QStringLiteral("ca"), archive, staging, {password}, kCaUnpackLimits);
            // The archive itself carries the certificate.
            if (!result && !QFileInfo::exists(unpacked + QStringLiteral("/private_ca.crt")))
                result = Error(IdRes(QStringLiteral("ssl.caNoCertificate")));
            if (!result) result = copyMissing(folder, unpacked);
            if (!result) result = checkCaFolder(unpacked);
            if (!result) result = swapFolder(staging + QStringLiteral("/ca"), folder);
            removeTree(staging);
            QFile::remove(archive);
        }
        RemoveZip(ip, name);  // also after a failed unpacking; the answer does not matter
        if (!result && after) after();
        if (callback) callback(result, cancelled);
    };
    DownloadOptions options;
    options.followRedirects = false;
    options.onSent = std::move(onSent);
    return DownloadFile(url, archive, progress, completion, 0, options);
}

std::shared_ptr<CADown> NewCADown(qint64 port) {
    return std::make_shared<CADown>(port);
}

namespace {
// A function-local static is built on first use, so the lock works even when called during the
// start-up of other static objects.
std::mutex& instanceMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<CADown>& instance() {
    static std::shared_ptr<CADown> p;
    return p;
}
}  // namespace

// Returns a copy of the pointer taken under the lock: a caller's instance stays alive even if
// setCaDown replaces it meanwhile. The result is null until an instance has been set.
std::shared_ptr<CADown> caDown() {
    std::lock_guard lock(instanceMutex());
    return instance();
}

void setCaDown(std::shared_ptr<CADown> value) {
    std::lock_guard lock(instanceMutex());
    instance() = std::move(value);
}

}  // namespace pw
