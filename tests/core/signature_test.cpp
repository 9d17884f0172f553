/*
 * Signs a release file and verifies it again through the sidecar text that signing returns. The
 * fixture makes a publisher key and a file; the first test alters one input at a time (sidecar,
 * keys or file) and expects the matching refusal, and the second covers the key file, bad signing
 * input and the key list read from the settings. Messages are compared as text, so the language
 * has to be set before anything is checked.
 */
#include "update/signature.h"
#include "i18n/lang.h"
#include "store/harvester_cfg.h"
#include "support/temp_home.h"
#include "support/test_platform.h"

#include <QFile>

#include <gtest/gtest.h>

namespace pw {
namespace {

class SignatureTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        setApplicationName("plotWarden");
        // Set for each test anew, because the first test ends in Chinese.
        ChangeLang(kLangEnglish);
        auto [key, err] = generateSigningKey(homePath("publisher.pem"));
        ASSERT_FALSE(err) << err.text().toStdString();
        publicKey_ = key;
        // The distinct tail lets a later test change one byte at the very end, which is noticed
        // only if the whole file is hashed.
        writeFile("flax.zip", QByteArray(300000, 'z') + "end");
    }
    QString publicKey_;
};

TEST_F(SignatureTest, APublishedFileVerifiesAndEveryFaultIsRefused) {
    auto [sidecar, err] =
        signFile(homePath("flax.zip"), "flax.zip", "1.10", homePath("publisher.pem"));
    ASSERT_FALSE(err) << err.text().toStdString();
    EXPECT_TRUE(sidecar.startsWith("plotwarden-signature 2\nfile: flax.zip\nsha256: "));
    EXPECT_TRUE(sidecar.contains("\nversion: 1.10\ned25519: "));
    EXPECT_FALSE(verifySignedFile(homePath("flax.zip"), "flax.zip", "1.10", sidecar, {publicKey_}));

    auto [otherKey, e2] = generateSigningKey(homePath("other.pem"));
    ASSERT_FALSE(e2);
    // The content is the same, but the sidecar names chia.zip, so the name alone must cause the
    // refusal.
    auto [forChia, e3] =
        signFile(homePath("flax.zip"), "chia.zip", "1.10", homePath("publisher.pem"));
    ASSERT_FALSE(e3);
    // An older release, signed as what it is, offered as the newest.
    auto [older, e4] = signFile(homePath("flax.zip"), "flax.zip", "1.9", homePath("publisher.pem"));
    ASSERT_FALSE(e4);
    QByteArray flipped = sidecar;
    // The label is 9 characters long, so 12 reaches the fourth character of the signature. It is
    // swapped for another base64 letter: the text still decodes, and the failure comes from the
    // signature check and not from parsing.
    const qsizetype sig = flipped.indexOf("ed25519: ") + 12;
    flipped[sig] = flipped[sig] == 'A' ? 'B' : 'A';
    // One refused call: `says` is the reason that follows the common "signature check failed: "
    // prefix.
    struct Case {
        const char* what;
        QByteArray sidecar;
        QStringList keys;
        QString says;
    };
    // The expected reasons also fix which check speaks first. Changing the version line to 1.11
    // breaks the signature too, yet the version mismatch is what gets reported. Putting an "f"
    // before the hash makes 65 digits, which already fails as malformed.
    const Case cases[] = {
        {"no key", sidecar, {}, "no trusted publisher key is set (setting updateKeys)"},
        {"another key", sidecar, {otherKey}, "not signed by a trusted key"},
        {"a sidecar for another file", forChia, {publicKey_}, "signed for another file"},
        {"a signature changed", flipped, {publicKey_}, "not signed by a trusted key"},
        {"empty", "", {publicKey_}, "malformed signature file"},
        {"a line missing",
         sidecar.left(sidecar.indexOf("ed25519")),
         {publicKey_},
         "malformed signature file"},
        {"another release offered as this one",
         older,
         {publicKey_},
         "signed as version 1.9, offered as 1.10"},
        {"its version changed",
         QByteArray(sidecar).replace("version: 1.10", "version: 1.11"),
         {publicKey_},
         "signed as version 1.11, offered as 1.10"},
        {"the version line taken out",
         QByteArray(sidecar).replace("version: 1.10\n", ""),
         {publicKey_},
         "malformed signature file"},
        {"a sidecar of the first format",
         "plotwarden-signature 1\nfile: flax.zip\nsha256: " + QByteArray(64, 'a') +
             "\ned25519: AAAA\n",
         {publicKey_},
         "the signature names no version (publish the release again with this pw-publish)"},
        {"bad base64",
         sidecar.left(sidecar.indexOf("ed25519: ") + 9) + "*not base64*\n",
         {publicKey_},
         "malformed signature file"},
        {"a hash of 65 digits",
         QByteArray(sidecar).replace("sha256: ", "sha256: f"),
         {publicKey_},
         "malformed signature file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // File, name and version stay fixed, so a refusal can come only from the sidecar or the
        // keys of the case.
        const Error e =
            verifySignedFile(homePath("flax.zip"), "flax.zip", "1.10", c.sidecar, c.keys);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.text(), "signature check failed: " + c.says);
    }
    // A key among others is enough; the file changed after signing is not.
    EXPECT_FALSE(verifySignedFile(homePath("flax.zip"), "flax.zip", "1.10", sidecar,
                                  {otherKey, publicKey_}));
    // The length stays the same and one letter differs, so a comparison of sizes would not notice
    // it.
    writeFile("flax.zip", QByteArray(300000, 'z') + "End");
    EXPECT_EQ(
        verifySignedFile(homePath("flax.zip"), "flax.zip", "1.10", sidecar, {publicKey_}).text(),
        "signature check failed: the file's hash differs");
    // A file that can't be read must be an error, never a pass.
    EXPECT_TRUE(verifySignedFile(homePath("gone.zip"), "flax.zip", "1.10", sidecar, {publicKey_}));
    // The reasons speak the user's language too, not only their frame.
    ChangeLang(kLangChinese);
    EXPECT_EQ(
        verifySignedFile(homePath("flax.zip"), "flax.zip", "1.10", sidecar, {publicKey_}).text(),
        QString::fromUtf8("签名校验失败：文件哈希不一致"));
}

TEST_F(SignatureTest, KeysAreNeverOverwrittenAndTrustedKeysComeFromTheSettings) {
    // A non-empty answer is the reason why permissions can't be checked here; the check is then
    // skipped.
    if (test::ownerOnlyUncheckable().isEmpty()) {
        EXPECT_TRUE(test::ownerOnly(homePath("publisher.pem")));
    }
    QFile pem(homePath("publisher.pem"));
    ASSERT_TRUE(pem.open(QIODevice::ReadOnly));
    const QByteArray before = pem.readAll();
    // An error alone would not tell whether the key had already been cut short, so the bytes are
    // compared as well.
    EXPECT_TRUE(generateSigningKey(homePath("publisher.pem")).error);
    pem.seek(0);
    EXPECT_EQ(pem.readAll(), before);
    // The zip file is passed as the private key here, and the next call has an empty version; both
    // must be refused.
    EXPECT_TRUE(signFile(homePath("flax.zip"), "flax.zip", "1.0", homePath("flax.zip")).error);
    EXPECT_TRUE(signFile(homePath("flax.zip"), "flax.zip", "", homePath("publisher.pem")).error);

    ASSERT_FALSE(Init());
    EXPECT_EQ(trustedUpdateKeys(), QStringList());  // none built in, none set
    // The setting is a JSON array. Of its four entries one is a usable key; the short text, the
    // number and the text that isn't base64 are skipped without spoiling the rest of the list.
    ASSERT_FALSE(saveConfigItem("updateKeys",
                                QString("[\"%1\", \"short\", 7, \"%2\"]").arg(publicKey_, "!!!!")));
    EXPECT_EQ(trustedUpdateKeys(), QStringList({publicKey_}));
}

}  // namespace
}  // namespace pw
