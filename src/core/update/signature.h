#pragma once

#include "common/error.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

namespace pw {

// A downloaded file's signature sidecar ("<file>.sig" beside it on the
// update server):
//   plotwarden-signature 2
//   file: <file name>
//   sha256: <64 lower-case hex digits>
//   version: <the version text it is published as>
//   ed25519: <base64 of the Ed25519 signature over the four lines above>
// The version is signed so that an older signed release cannot be offered
// as a newer one. Version 1 sidecars (without it) are refused.
struct Sidecar {
    QString file;
    QByteArray sha256;  // lower-case hex
    QString version;
    QByteArray signature;  // raw, 64 bytes
};

// The four signed lines, each ending in "\n".
QByteArray sidecarSignedPart(const QString& file, const QByteArray& sha256Hex,
                             const QString& version);
// Reads a sidecar; the error says what is wrong with it.
Result<Sidecar> parseSidecar(const QByteArray& text);

// The file's SHA-256 in lower-case hex, read in pieces.
Result<QByteArray> sha256File(const QString& path);

// The publisher keys this program trusts: those built in (CMake option
// PW_UPDATE_KEYS) and the settings key "updateKeys" (a JSON list), each the
// base64 of a raw 32-byte Ed25519 public key. Malformed entries are left out.
QStringList trustedUpdateKeys();

// Checks a downloaded file against its sidecar: the sidecar names `fileName`
// and `version` (the version on offer), the file's hash is the sidecar's,
// and one of `keys` made the signature. The error is in the user's language
// ("signature check failed: …"). `knownSha256` (hex), when given, is the
// file's hash taken while it was written; the file is then not read again.
Error verifySignedFile(const QString& path, const QString& fileName, const QString& version,
                       const QByteArray& sidecarText, const QStringList& keys,
                       const QByteArray& knownSha256 = {});

// "signature check failed: no trusted publisher key is set …", said before
// any download when no key is trusted.
Error noTrustedKeyError();

// The file's SHA-256 in lower-case hex, read from its start through an open file.
Result<QByteArray> sha256Of(QIODevice& file);

// For the publisher: a new key pair, the private key written to
// `privateKeyPath` (PEM, mode 0600, never over an existing file); the public
// key as base64 of its raw 32 bytes.
Result<QString> generateSigningKey(const QString& privateKeyPath);
// The sidecar text for `path` published as `fileName` in `version`, signed
// with the key in `privateKeyPath`.
Result<QByteArray> signFile(const QString& path, const QString& fileName, const QString& version,
                            const QString& privateKeyPath);

}  // namespace pw
