/*
 * Makes and checks the small text, the sidecar, that goes with a release file and vouches for its
 * name, digest and version. signFile hashes the file, signs the text built by sidecarSignedPart
 * and appends the signature as a last line. verifySignedFile parses that text, compares its fields
 * with what the caller expects, rebuilds the signed part and tries the given public keys in turn.
 * generateSigningKey makes the key pair for this, and trustedUpdateKeys collects the public halves
 * that are accepted. No state is shared between calls.
 */
#include "update/signature.h"
#include "common/paths.h"

#include "i18n/lang.h"
#include "platform/platform.h"
#include "store/harvester_cfg.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

#ifndef PW_UPDATE_KEYS
#define PW_UPDATE_KEYS ""
#endif

namespace pw {

namespace {

// This line is part of the signed text, so the format number is covered by the signature too.
constexpr const char* kMagic = "plotwarden-signature 2";
// Recognised only to give such a sidecar its own message; it is never accepted.
constexpr const char* kOldMagic = "plotwarden-signature 1";

// `why` is a message key of the language files.
Error failed(const char* why) {
    return Error(
        IdResF(QStringLiteral("update.signatureFailed"), {IdRes(QString::fromLatin1(why))}));
}
// For a detail that is already finished text, where failed() takes a message key.
Error failedWith(const QString& detail) {
    return Error(IdResF(QStringLiteral("update.signatureFailed"), {detail}));
}

// With these deleters the OpenSSL objects are freed on every early return.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

// Lower case only, as toHex() writes it: the digests are later compared byte by byte, so "AB"
// would never equal "ab".
bool isHex64(const QByteArray& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Qt's default decoding skips characters that are not base64; here one such character fails the
// whole text. Callers must look at `ok` before using the result.
QByteArray strictBase64(const QByteArray& text, bool* ok) {
    const auto r = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    *ok = static_cast<bool>(r);
    return r.decoded;
}

}  // namespace

// Signing and checking both build the message here, so they agree to the byte. Changing a label, a
// space or the final line break makes every signature already given fail.
QByteArray sidecarSignedPart(const QString& file, const QByteArray& sha256Hex,
                             const QString& version) {
    return QByteArray(kMagic) + "\nfile: " + file.toUtf8() + "\nsha256: " + sha256Hex +
           "\nversion: " + version.toUtf8() + "\n";
}

// On an error the value may be partly filled, so callers must test the error first.
Result<Sidecar> parseSidecar(const QByteArray& text) {
    Result<Sidecar> out;
    QList<QByteArray> lines = text.split('\n');
    // Blank lines at the end are tolerated; blank lines elsewhere change the count and are refused
    // below.
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    // Tested before the general shape, or an old sidecar could only be reported as malformed.
    if (!lines.isEmpty() && lines[0].trimmed() == kOldMagic) {
        out.error = failed("update.sigNoVersion");
        return out;
    }
    // Exactly five lines in this order. They are not trimmed, so a carriage return left by Windows
    // line ends already makes the first one differ.
    if (lines.size() != 5 || lines[0] != kMagic || !lines[1].startsWith("file: ") ||
        !lines[2].startsWith("sha256: ") || !lines[3].startsWith("version: ") ||
        !lines[4].startsWith("ed25519: ")) {
        out.error = failed("update.sigMalformed");
        return out;
    }
    // The offsets are the label lengths: 6 for "file: ", 8 for "sha256: ", 9 for "version: " and
    // "ed25519: ".
    out.value.file = QString::fromUtf8(lines[1].mid(6));
    out.value.sha256 = lines[2].mid(8);
    out.value.version = QString::fromUtf8(lines[3].mid(9));
    bool ok = false;
    out.value.signature = strictBase64(lines[4].mid(9).trimmed(), &ok);
    // Two different 64s: the digest is 64 hex characters (32 bytes), the signature 64 raw bytes
    // after decoding.
    if (out.value.file.isEmpty() || out.value.version.isEmpty() || !isHex64(out.value.sha256) ||
        !ok || out.value.signature.size() != 64)
        out.error = failed("update.sigMalformed");
    return out;
}

Result<QByteArray> sha256Of(QIODevice& f) {
    Result<QByteArray> out;
    // Hashes from the beginning wherever the caller left the device, and leaves it at its end.
    if (!f.seek(0)) {
        out.error = Error(f.errorString());
        return out;
    }
    // OpenSSL's digest uses the processor's SHA instructions: several times
    // the speed of Qt's own, which is what a package of a gigabyte needs.
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        out.error = Error(QStringLiteral("SHA-256 is not available"));
        return out;
    }
    // Read in blocks of 1 MiB, so memory use does not grow with the file.
    std::vector<char> buf(1 << 20);
    for (;;) {
        const qint64 n = f.read(buf.data(), static_cast<qint64>(buf.size()));
        // A read error must not pass for the end of the file, or the digest of a part would be
        // returned as that of the whole.
        if (n < 0) {
            out.error = Error(f.errorString());
            return out;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    out.value =
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex();
    return out;
}

Result<QByteArray> sha256File(const QString& path) {
    QFile f(path);
    // Unbuffered, since sha256Of already reads in large blocks.
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {{}, Error(shownPath(path) + QStringLiteral(": ") + f.errorString())};
    auto [hash, err] = sha256Of(f);
    if (err) return {{}, Error(shownPath(path) + QStringLiteral(": ") + err.text())};
    return {hash, {}};
}

// Keys from the setting are added to the built-in ones, whereas the mirrors setting replaces its
// built-in list. A key listed twice stays twice, which costs one more attempt in verifySignedFile.
QStringList trustedUpdateKeys() {
    QStringList keys;
    auto add = [&](const QString& key) {
        bool ok = false;
        // An Ed25519 public key is 32 raw bytes, 44 characters in base64; entries of another
        // length are dropped without a message.
        if (strictBase64(key.trimmed().toLatin1(), &ok).size() == 32 && ok) keys << key.trimmed();
    };
    for (const QString& k :
         QString::fromLatin1(PW_UPDATE_KEYS).split(QChar(','), Qt::SkipEmptyParts))
        add(k);
    if (auto [text, err] = readConfigItem(QStringLiteral("updateKeys")); !err) {
        const QJsonArray list = QJsonDocument::fromJson(text.toUtf8()).array();
        for (const QJsonValue& v : list)
            if (v.isString()) add(v.toString());
    }
    return keys;
}

Error noTrustedKeyError() {
    return failed("update.noTrustedKey");
}

// The comparisons that need no file access come first, so a sidecar for another file or version is
// refused before a large package is read.
Error verifySignedFile(const QString& path, const QString& fileName, const QString& version,
                       const QByteArray& sidecarText, const QStringList& keys,
                       const QByteArray& knownSha256) {
    if (keys.isEmpty()) return noTrustedKeyError();
    auto [sidecar, err] = parseSidecar(sidecarText);
    if (err) return err;
    // Name and version are compared with the caller's, because a correctly signed sidecar of
    // another file or an older release would pass the signature check itself.
    if (sidecar.file != fileName) return failed("update.sigOtherFile");
    if (sidecar.version != version)
        return failedWith(
            IdResF(QStringLiteral("update.sigOtherVersion"), {sidecar.version, version}));
    // A digest the caller already has spares a second read; `path` is then not opened at all. It
    // must be the lower-case hex digest of that very file.
    auto [hash, hashErr] =
        knownSha256.isEmpty() ? sha256File(path) : Result<QByteArray>{knownSha256, {}};
    if (hashErr) return failedWith(hashErr.text());
    if (hash != sidecar.sha256) return failed("update.sigHashDiffers");
    // Rebuilt from the parsed fields, so the values compared above are the ones the signature is
    // checked against.
    const QByteArray message = sidecarSignedPart(sidecar.file, sidecar.sha256, sidecar.version);
    // One matching key is enough, so old and new keys can be accepted side by side.
    for (const QString& key : keys) {
        bool ok = false;
        const QByteArray raw = strictBase64(key.toLatin1(), &ok);
        Pkey pkey(EVP_PKEY_new_raw_public_key(
            EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.constData()),
            static_cast<size_t>(raw.size())));
        MdCtx ctx(EVP_MD_CTX_new());
        // A key that cannot be loaded is passed over and the next one tried. No digest is named
        // because Ed25519 takes the whole message in a single call.
        if (!pkey || !ctx ||
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
            continue;
        // Only 1 means a match; 0 (wrong signature) and negative values (an error) both lead on to
        // the next key.
        if (EVP_DigestVerify(ctx.get(),
                             reinterpret_cast<const unsigned char*>(sidecar.signature.constData()),
                             static_cast<size_t>(sidecar.signature.size()),
                             reinterpret_cast<const unsigned char*>(message.constData()),
                             static_cast<size_t>(message.size())) == 1)
            return {};
    }
    return failed("update.sigUntrusted");
}

// Writes the private key to the file and returns the public key in base64, the form
// trustedUpdateKeys reads.
Result<QString> generateSigningKey(const QString& privateKeyPath) {
    Result<QString> out;
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        out.error = Error(QStringLiteral("cannot make a key"));
        return out;
    }
    // From here the key has an owner; the returns below need no free of their own.
    Pkey key(raw);
    // The key in PEM, in memory first: the file gets it whole or not at all.
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
    if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        out.error = Error(QStringLiteral("cannot make a key"));
        return out;
    }
    char* data = nullptr;
    // `data` points into the BIO's own memory, so `pem` must live until the write is done.
    const long size = BIO_get_mem_data(pem.get(), &data);
    // Created new with owner-only access: an existing key is never replaced.
    QFile file(privateKeyPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        out.error = Error(shownPath(privateKeyPath) + QStringLiteral(": ") + file.errorString());
        return out;
    }
    // Windows knows no modes: before the key is in it, the file's access list
    // becomes this user's alone.
    if (Error err = platform::restrictToOwner(privateKeyPath)) {
        file.close();
        QFile::remove(privateKeyPath);
        out.error = err;
        return out;
    }
    // Qt buffers writes, so a full disk may show only at the flush. The partial file is removed,
    // as NewOnly would otherwise refuse the same path next time.
    if (file.write(data, size) != size || !file.flush()) {
        file.close();
        QFile::remove(privateKeyPath);
        out.error = Error(shownPath(privateKeyPath) + QStringLiteral(": cannot write the key"));
        return out;
    }
    file.close();
    unsigned char pub[32];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != 32) {
        out.error = Error(QStringLiteral("cannot read the public key"));
        return out;
    }
    out.value = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(pub), static_cast<qsizetype>(len)).toBase64());
    return out;
}

Result<QByteArray> signFile(const QString& path, const QString& fileName, const QString& version,
                            const QString& privateKeyPath) {
    Result<QByteArray> out;
    // A line break would add a line to the sidecar, which parseSidecar accepts with five lines
    // only.
    if (version.isEmpty() || version.contains(QChar('\n'))) {
        out.error = Error(QStringLiteral("a release needs a version of one line"));
        return out;
    }
    // Read through Qt: a wide-character path on Windows.
    QFile file(privateKeyPath);
    if (!file.open(QIODevice::ReadOnly)) {
        out.error = Error(shownPath(privateKeyPath) + QStringLiteral(": ") + file.errorString());
        return out;
    }
    const QByteArray text = file.read(64 * 1024);  // a key is a few hundred bytes
    // The BIO reads from `text` without copying it, so `text` must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(
        BIO_new_mem_buf(text.constData(), static_cast<int>(text.size())), BIO_free);
    Pkey key(pem ? PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr) : nullptr);
    // Other key types are refused here, since verifySignedFile loads public keys as Ed25519 only.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        out.error =
            Error(shownPath(privateKeyPath) + QStringLiteral(": not an Ed25519 private key"));
        return out;
    }
    auto [hash, err] = sha256File(path);
    if (err) {
        out.error = err;
        return out;
    }
    // The signature covers this short text, and the file's content only through the digest in it.
    const QByteArray message = sidecarSignedPart(fileName, hash, version);
    unsigned char sig[64];
    size_t sigLen = sizeof sig;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sigLen,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<size_t>(message.size())) != 1) {
        out.error = Error(QStringLiteral("cannot sign ") + path);
        return out;
    }
    // The message already ends in a line break, so the signature becomes the fifth line: 64 bytes,
    // 88 characters in base64.
    out.value =
        message + "ed25519: " +
        QByteArray(reinterpret_cast<const char*>(sig), static_cast<qsizetype>(sigLen)).toBase64() +
        "\n";
    return out;
}

}  // namespace pw
