#pragma once

#include "common/error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace pw {

// A downloaded file's signature sidecar ("<file>.sig" beside it on the
// update server):
//   plotwarden-signature 1
//   file: <file name>
//   sha256: <64 lower-case hex digits>
//   ed25519: <base64 of the Ed25519 signature over the three lines above>
struct Sidecar {
    QString file;
    QByteArray sha256;     // lower-case hex
    QByteArray signature;  // raw, 64 bytes
};

// The three signed lines, each ending in "\n".
QByteArray sidecarSignedPart(const QString& file, const QByteArray& sha256Hex);
// Reads a sidecar; the error says what is wrong with it.
Result<Sidecar> parseSidecar(const QByteArray& text);

// The file's SHA-256 in lower-case hex, read in pieces.
Result<QByteArray> sha256File(const QString& path);

// The publisher keys this program trusts: those built in (CMake option
// PW_UPDATE_KEYS) and the settings key "updateKeys" (a JSON list), each the
// base64 of a raw 32-byte Ed25519 public key. Malformed entries are left out.
QStringList trustedUpdateKeys();

// Checks a downloaded file against its sidecar: the sidecar names `fileName`,
// the file's hash is the sidecar's, and one of `keys` made the signature.
// The error is in the user's language ("signature check failed: …").
// `knownSha256` (hex), when given, is the file's hash taken while it was
// written; the file is then not read again.
Error verifySignedFile(const QString& path, const QString& fileName, const QByteArray& sidecarText,
                       const QStringList& keys, const QByteArray& knownSha256 = {});

// For the publisher: a new key pair, the private key written to
// `privateKeyPath` (PEM, mode 0600, never over an existing file); the public
// key as base64 of its raw 32 bytes.
Result<QString> generateSigningKey(const QString& privateKeyPath);
// The sidecar text for `path` published as `fileName`, signed with the key in
// `privateKeyPath`.
Result<QByteArray> signFile(const QString& path, const QString& fileName,
                            const QString& privateKeyPath);

}  // namespace pw
