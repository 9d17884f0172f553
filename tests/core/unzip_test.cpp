/*
 * Packs a small CA folder into zip archives, unpacks them with DeCompress and checks the files,
 * their permissions and the returned error. Ordinary and encrypted archives come from the system's
 * zip and 7z, and those tests are skipped where test::unixToolsUnreachable gives a reason.
 * Archives with hostile names, no entries or huge contents are written through libarchive instead.
 * The fixture lays out the same source tree before each test, and archives and targets sit beside
 * it in the home. An Error that converts to true means failure, so the failing cases also look at
 * what was left on disk.
 */
#include "net/unzip.h"
#include "client/command.h"
#include "i18n/lang.h"
#include "support/temp_home.h"
#include "support/test_platform.h"

#include <archive.h>
#include <archive_entry.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <filesystem>

#include <gtest/gtest.h>

namespace pw {
namespace {

class UnzipTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        writeFile("src/ca/private_ca.crt", "CERT");
        // The size matters to other tests: 20000 bytes exceed the 4096-byte file limit and reach
        // well past offset 5000, where an archive gets damaged.
        writeFile("src/ca/private_ca.key", QByteArray(20000, 'k'));
        writeFile("src/ca/sub/notes.txt", "notes");
        std::filesystem::permissions(homePath("src/ca/private_ca.key").toStdString(),
                                     std::filesystem::perms(0750));
    }

    // Runs a packer in `dir`; the archive lands in the home.
    void pack(const QString& dir, const QString& program, const QStringList& args) {
        // The ASSERT macros return without a value, so this helper has to stay void. Paths in args
        // are relative to dir: from "src", "../a.zip" is the home's a.zip.
        QProcess p;
        p.setWorkingDirectory(homePath(dir));
        p.start(program, args);
        ASSERT_TRUE(waitForProcessEnd(p, 60000)) << program.toStdString();
        ASSERT_EQ(p.exitCode(), 0)
            << p.readAllStandardError().toStdString() << p.readAllStandardOutput().toStdString();
    }

    // The marker keeps a missing file apart from an empty one, so a comparison with expected
    // content fails for both and shows which it was.
    QByteArray read(const QString& rel) {
        QFile f(homePath(rel));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // An archive with entries of any name, made with libarchive's writer.
    void writeRaw(const QString& rel,
                  const std::vector<std::pair<std::string, std::string>>& entries,
                  bool symlinkLast = false) {
        // With no entries the loop is passed over and closing still writes a valid, empty zip.
        archive* a = archive_write_new();
        archive_write_set_format_zip(a);
        ASSERT_EQ(archive_write_open_filename(a, homePath(rel).toUtf8().constData()), ARCHIVE_OK);
        for (size_t i = 0; i < entries.size(); ++i) {
            archive_entry* e = archive_entry_new();
            archive_entry_set_pathname(e, entries[i].first.c_str());
            // For a link the second string is the target, not content. With two entries and
            // symlinkLast set, i = 1 gives 1 + 1 == 2, so the second becomes the link.
            const bool link = symlinkLast && i + 1 == entries.size();
            archive_entry_set_filetype(e, link ? AE_IFLNK : AE_IFREG);
            archive_entry_set_perm(e, 0644);
            if (link) {
                archive_entry_set_symlink(e, entries[i].second.c_str());
            } else {
                // The size goes into the header, so it has to be set before the header is written;
                // the data follows it.
                archive_entry_set_size(e, static_cast<la_int64_t>(entries[i].second.size()));
            }
            archive_write_header(a, e);
            if (!link) archive_write_data(a, entries[i].second.data(), entries[i].second.size());
            archive_entry_free(e);
        }
        // Closing writes the zip's central directory, without which the file is incomplete.
        archive_write_close(a);
        archive_write_free(a);
    }
};

TEST_F(UnzipTest, EncryptedArchivesFromTheRealTools) {
    if (const QString why = test::unixToolsUnreachable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    struct Case {
        const char* name;
        QString program;
        QStringList args;
    };
    // The cases cross the cipher with the packing method: -0 and -mm=Copy store the bytes
    // unpacked, the others deflate them.
    const Case cases[] = {
        {"pkware-deflated", "zip", {"-q", "-r", "-P", "s3cret", "../a.zip", "ca"}},
        {"pkware-stored", "zip", {"-q", "-0", "-r", "-P", "s3cret", "../a.zip", "ca"}},
        {"aes256-deflated",
         "7z",
         {"a", "-bd", "-tzip", "-mem=AES256", "-ps3cret", "../a.zip", "ca"}},
        {"aes256-stored",
         "7z",
         {"a", "-bd", "-tzip", "-mm=Copy", "-mem=AES256", "-ps3cret", "../a.zip", "ca"}},
        {"aes128", "7z", {"a", "-bd", "-tzip", "-mem=AES128", "-ps3cret", "../a.zip", "ca"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both packers add to an archive that exists, and files left in out would satisfy the
        // checks below. Each case therefore starts without either.
        QFile::remove(homePath("a.zip"));
        QDir(homePath("out")).removeRecursively();
        pack("src", c.program, c.args);
        // The first entry is "ca/...": the archive's own top folder is used.
        const Error err = DeCompress("ca", homePath("a.zip"), homePath("out"), {"s3cret"});
        ASSERT_FALSE(err) << err.text().toStdString();
        EXPECT_EQ(read("out/ca/private_ca.crt"), "CERT");
        EXPECT_EQ(read("out/ca/private_ca.key"), QByteArray(20000, 'k'));
        EXPECT_EQ(read("out/ca/sub/notes.txt"), "notes");
        // The name passed in and the archive's top folder are both "ca"; they must not be stacked.
        EXPECT_FALSE(QFileInfo::exists(homePath("out/ca/ca")));
        const auto perms =
            std::filesystem::status(homePath("out/ca/private_ca.key").toStdString()).permissions();
        // Stored as 0750: executable, and a CA key is the owner's only: 0700.
        EXPECT_EQ(static_cast<unsigned>(perms) & 0777, 0700u);
        const auto plain =
            std::filesystem::status(homePath("out/ca/private_ca.crt").toStdString()).permissions();
        EXPECT_EQ(static_cast<unsigned>(plain) & 0777, 0644u);
    }
}

TEST_F(UnzipTest, LooseEntriesGoIntoTheNamedFolder) {
    if (const QString why = test::unixToolsUnreachable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // Packed from inside the CA folder, so the entries are "private_ca.crt" and "sub/..." with no
    // common top folder. The archive goes two levels up, into the home.
    pack("src/ca", "7z",
         {"a", "-bd", "-tzip", "-mem=AES256", "-ps3cret", "../../loose.zip", "private_ca.crt",
          "sub"});
    ASSERT_FALSE(DeCompress("ca", homePath("loose.zip"), homePath("ssl"), {"s3cret"}));
    EXPECT_EQ(read("ssl/ca/private_ca.crt"), "CERT");
    EXPECT_EQ(read("ssl/ca/sub/notes.txt"), "notes");
    // Without a folder name everything lands in the target itself.
    ASSERT_FALSE(DeCompress("", homePath("loose.zip"), homePath("flat"), {"s3cret"}));
    EXPECT_EQ(read("flat/private_ca.crt"), "CERT");
    // An empty archive is no error.
    writeRaw("empty.zip", {});
    EXPECT_FALSE(DeCompress("ca", homePath("empty.zip"), homePath("e")));
}

TEST_F(UnzipTest, AWrongPasswordFailsAndLeavesNoPartialFile) {
    if (const QString why = test::unixToolsUnreachable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    pack("src", "7z", {"a", "-bd", "-tzip", "-mem=AES256", "-ps3cret", "../a.zip", "ca"});
    const Error err = DeCompress("ca", homePath("a.zip"), homePath("out"), {"wrong"});
    ASSERT_TRUE(err);
    EXPECT_FALSE(QFileInfo::exists(homePath("out/ca/private_ca.crt")));
    EXPECT_FALSE(QFileInfo::exists(homePath("out/ca/private_ca.key")));
    // Hidden files are listed too, so a temporary file under a dotted name would be found.
    for (const QString& f : QDir(homePath("out/ca")).entryList(QDir::Files | QDir::Hidden))
        ADD_FAILURE() << "left behind: " << f.toStdString();

    // The older zip cipher checks a password against very little data, so a wrong one may show
    // only once the content is unpacked.
    QFile::remove(homePath("a.zip"));
    pack("src", "zip", {"-q", "-r", "-P", "s3cret", "../a.zip", "ca"});
    EXPECT_TRUE(DeCompress("ca", homePath("a.zip"), homePath("out2"), {"wrong"}));
    EXPECT_TRUE(DeCompress("ca", homePath("missing.zip"), homePath("out3")));
}

// A disk that takes no more (here a file size limit, which binds root too):
// the system's reason, not that the writing was "canceled by application".
TEST_F(UnzipTest, AFullDiskSaysWhyAndLeavesNoPartialFile) {
    if (const QString why = test::unixToolsUnreachable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    if (!test::canLimitFileSize()) GTEST_SKIP() << "no file size limit on this system";
    pack("src", "zip", {"-q", "-0", "-r", "../plain.zip", "ca"});
    Error err;
    {
        // The limit holds for this block only, so the archive is packed before it and the results
        // are checked after it. The 4-byte certificate fits in 4096 bytes, the 20000-byte key does
        // not.
        const test::FileSizeLimit full(4096);
        err = DeCompress("ca", homePath("plain.zip"), homePath("out"));
    }
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.text().contains("canceled")) << err.text().toStdString();
    EXPECT_TRUE(err.text().contains("File too large")) << err.text().toStdString();
    EXPECT_TRUE(err.text().contains("private_ca.key")) << err.text().toStdString();
    EXPECT_FALSE(QFileInfo::exists(homePath("out/ca/private_ca.key")));
}

TEST_F(UnzipTest, ADamagedEntryLeavesNothingOfItself) {
    if (const QString why = test::unixToolsUnreachable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // Stored without packing, so offset 5000 falls inside the key's own bytes. The 14 bytes
    // written there change no length or header; the entry's checksum is what no longer matches.
    pack("src", "zip", {"-q", "-0", "-r", "../plain.zip", "ca/private_ca.key"});
    QFile f(homePath("plain.zip"));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(5000);
    f.write("DAMAGEDDAMAGED");
    f.close();
    EXPECT_TRUE(DeCompress("ca", homePath("plain.zip"), homePath("out")));
    EXPECT_FALSE(QFileInfo::exists(homePath("out/ca/private_ca.key")));
}

TEST_F(UnzipTest, EntriesThatWouldLeaveTheTargetAreRefused) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        bool link;
    };
    const Case cases[] = {
        {"dotdot", {{"ca/ok.txt", "ok"}, {"ca/../../x.txt", "evil"}}, false},
        {"absolute", {{"ca/ok.txt", "ok"}, {"/tmp/pw-unzip-abs.txt", "evil"}}, false},
        {"drive", {{"ca/ok.txt", "ok"}, {"C:/x.txt", "evil"}}, false},
        {"symlink", {{"ca/ok.txt", "ok"}, {"ca/passwd", "/etc/passwd"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(homePath("evil.zip"));
        writeRaw("evil.zip", c.entries, c.link);
        const Error err = DeCompress("ca", homePath("evil.zip"), homePath("t/inner"));
        EXPECT_TRUE(err);
        // From t/inner, "ca/../../x.txt" goes into ca, back to t/inner and up to t, which makes
        // t/x.txt.
        EXPECT_FALSE(QFileInfo::exists(homePath("t/x.txt")));
        EXPECT_FALSE(QFileInfo::exists(homePath("x.txt")));
        EXPECT_FALSE(QFileInfo::exists("/tmp/pw-unzip-abs.txt"));
        // exists() follows links, so a link to the real /etc/passwd would count as present.
        EXPECT_FALSE(QFileInfo(homePath("t/inner/ca/passwd")).exists());
    }
}

TEST_F(UnzipTest, AnArchiveThatExpandsFarTooMuchIsRefusedAndTakenBack) {
    setApplicationName("plotWarden");
    // The message is compared as English text below.
    ChangeLang(kLangEnglish);
    const std::string zeros(40 << 20, '\0');  // packs about 1000 times
    writeRaw("bomb.zip", {{"ca/first.txt", "fine"}, {"ca/sub/zeros.bin", zeros}});
    // 40 MiB in under 1 MiB is a ratio above 40, so the archive itself is small and only its
    // contents are excessive.
    ASSERT_LT(QFileInfo(homePath("bomb.zip")).size(), 1 << 20);
    // Over the CA archives' total, and over the packages' ratio.
    for (const UnpackLimits& limits : {kCaUnpackLimits, kPackageUnpackLimits}) {
        const Error err = DeCompress("ca", homePath("bomb.zip"), homePath("out"), {}, limits);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.text().contains("more than allowed")) << err.text().toStdString();
        // The target folder itself must go, along with ca/first.txt, which precedes the huge
        // entry. The second round thus starts without it as well.
        EXPECT_FALSE(QFileInfo::exists(homePath("out"))) << "what it wrote stays behind";
    }
    // What was there before stays.
    writeFile("keep/ca/own.txt", "mine");
    // The target's ca folder exists already, so taking back must spare it and own.txt while
    // first.txt and sub go.
    EXPECT_TRUE(DeCompress("ca", homePath("bomb.zip"), homePath("keep"), {}, kCaUnpackLimits));
    EXPECT_EQ(read("keep/ca/own.txt"), "mine");
    EXPECT_FALSE(QFileInfo::exists(homePath("keep/ca/first.txt")));
    EXPECT_FALSE(QFileInfo::exists(homePath("keep/ca/sub")));
}

}  // namespace
}  // namespace pw
