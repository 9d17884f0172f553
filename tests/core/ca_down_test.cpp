#include "update/ca_down.h"
#include "i18n/lang.h"
#include "net/zip_pack.h"
#include "store/harvester_cfg.h"
#include "support/http_server.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace pw {
namespace {

using namespace std::chrono_literals;

TEST(CADownUrlTest, UrlsAreBuiltFromCheckedParts) {
    CADown ca(88);
    EXPECT_EQ(ca.fetchUrl("10.0.0.16", "flax").value, "http://10.0.0.16:88/ssl?name=flax");
    EXPECT_EQ(ca.dropUrl("10.0.0.16", "flax").value, "http://10.0.0.16:88/ssl?name=flax&remove=1");
    // An IPv6 address needs brackets, or its colons would run into the one before the port.
    EXPECT_EQ(ca.fetchUrl("fe80::1", "chia").value, "http://[fe80::1]:88/ssl?name=chia");
    ca.SetPort(8088);
    EXPECT_EQ(ca.Port(), 8088);
    EXPECT_EQ(ca.fetchUrl("10.0.0.16", "bpxV3").value, "http://10.0.0.16:8088/ssl?name=bpxV3");
    // Even a well-formed host name such as farmer-1.lan is refused: only literal addresses pass.
    for (const char* bad : {"", "1.2.3.4/x", "a b", "user@host", "h?x", "h#x", "1.2.3.4:80",
                            "-x.lan", "x..y", "farmer-1.lan", "127.1"})
        EXPECT_TRUE(ca.fetchUrl(bad, "flax").error) << bad;
    // Pasted in unchecked, this name would turn the fetch URL into exactly the drop URL above.
    EXPECT_TRUE(ca.fetchUrl("10.0.0.16", "flax&remove=1").error);
}

TEST(AddressCheckTest, ExactlyADottedQuadOrAnIPv6Address) {
    for (const char* good : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "10.0.0.16", "192.168.1.10",
                             "fe80::1", "::1", "2001:db8::8a2e:370:7334", "::ffff:1.2.3.4"})
        EXPECT_TRUE(isIpAddress(good)) << good;
    // Near misses: short, hexadecimal and leading-zero forms that some parsers read as another
    // address, 256 just past the octet limit, a scope id, stray whitespace, and full-width digits,
    // which Unicode also counts as digits.
    for (const char* bad : {"127.1", "1.2.3", "0x7f.0.0.1", "010.0.0.1", "1.2.3.04", " 1.2.3.4",
                            "1.2.3.4 ", "256.1.1.1", "1.2.3.4.5", "1.2.3.-4", "fe80::1%eth0",
                            "[::1]", "farmer.lan", "", "localhost", "1.2.3.4\n", "１.２.３.４"})
        EXPECT_FALSE(isIpAddress(QString::fromUtf8(bad))) << bad;
}

class CADownTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        setApplicationName("plotWarden");
        ChangeLang(kLangEnglish);
        // The same password makeArchive() packs with, so the setting and the served archives
        // agree.
        updateHarvesterCfg([](HarvesterCfg& c) { c.ArchivePassword = kDefaultArchivePassword; });
        writeFile("ca-src/ca/private_ca.crt", "CA CERT");
        writeFile("ca-src/ca/private_ca.key", "CA KEY");
        // Packed as the farm's certificate service packs them.
        topFolder_ = makeArchive("ca");
        loose_ = makeArchive("");

        server.http.Get("/ssl", [this](const httplib::Request& req, httplib::Response& res) {
            // A drop request gets an empty success before any lock or body is involved; drops()
            // finds it later in the server's request log.
            if (req.has_param("remove")) return;
            std::lock_guard lock(mutex_);
            // A leading '!' marks a refusal: "!no CA for flax" is sent as status 400 with the text
            // "no CA for flax".
            if (!answer_.empty() && answer_[0] == '!') {
                res.status = 400;
                res.set_content(answer_.substr(1), "text/plain");
                return;
            }
            if (slow_) {
                // 1 MiB in 4096-byte chunks is 256 chunks at 50 ms each, so the body takes about
                // 12.8 s and a test can cancel midway.
                res.set_content_provider(1 << 20, "application/zip",
                                         [](size_t, size_t, httplib::DataSink& sink) {
                                             std::this_thread::sleep_for(50ms);
                                             static const std::string chunk(4096, 'z');
                                             sink.write(chunk.data(), chunk.size());
                                             return true;
                                         });
                return;
            }
            res.set_content(answer_, "application/zip");
        });
        server.start();
        // The port is asked for only once the server has started.
        ca_ = NewCADown(server.port());
        // The trailing slash matters: file names are appended to this path directly.
        sslPath_ = homePath("ssl/flax") + "/";
    }

    // The files of ca-src/ca/ under the top folder `top`, or loose when empty.
    std::string makeArchive(const QString& top) {
        const QString out = homePath("archive-%1.zip").arg(archives_++);
        EXPECT_FALSE(packFolder(homePath("ca-src/ca"), top, kDefaultArchivePassword, out));
        QFile f(out);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll().toStdString();
    }

    void serve(const std::string& body) {
        std::lock_guard lock(mutex_);
        answer_ = body;
    }

    // What one sync reported. The callbacks hold a reference to it, so a test whose sync has
    // started must wait() before it goes out of scope. The predicate on done also covers a sync
    // that finishes before the wait begins.
    struct Outcome {
        std::mutex m;
        std::condition_variable cv;
        QStringList steps;
        Error error;
        bool cancelled = false;
        bool done = false;
        bool wait() {
            std::unique_lock lock(m);
            return cv.wait_for(lock, 20s, [this] { return done; });
        }
        void step(const QString& s) {
            std::lock_guard lock(m);
            steps << s;
        }
    };

    DownloadStart update(Outcome& o) {
        return ca_->Update(
            sslPath_, "127.0.0.1", "flax",
            [&o](int, const QString& t) {
                // Matches the English progress text, so it depends on the language set in SetUp().
                if (t == "Start unzip file") o.step("unzip");
            },
            [&o] { o.step("before"); }, [&o] { o.step("after"); },
            [&o](const Error& e, bool c) {
                // Appends to steps directly because step() would lock the same non-recursive mutex
                // again. Setting everything under one lock means a waiter that sees done also sees
                // the error and the cancelled flag.
                std::lock_guard lock(o.m);
                o.steps << "callback";
                o.error = e;
                o.cancelled = c;
                o.done = true;
                o.cv.notify_all();
            });
    }

    QStringList drops() const { return server.requests().filter("remove=1"); }

    std::shared_ptr<CADown> ca_;
    QString sslPath_;
    std::string topFolder_, loose_;
    int archives_ = 0;
    std::mutex mutex_;
    std::string answer_;
    bool slow_ = false;
    test::TestHttpServer server;  // last: stopped before what its handlers use goes away
};

TEST_F(CADownTest, SyncUnpacksDropsThenCallsBack) {
    for (const std::string* archive : {&topFolder_, &loose_}) {
        // Without this, the second round could pass on the files the first one unpacked.
        QDir(homePath("ssl")).removeRecursively();
        serve(*archive);
        writeFile("ssl/flax/_ca.zip", "left over from an interrupted sync");
        Outcome o;
        const DownloadStart start = update(o);
        ASSERT_FALSE(start.error) << start.error.text().toStdString();
        ASSERT_TRUE(o.wait());
        EXPECT_FALSE(o.error) << o.error.text().toStdString();
        EXPECT_EQ(o.steps, QStringList({"before", "unzip", "after", "callback"}));
        // Both archive layouts must end up in the same ca/ folder.
        QFile crt(sslPath_ + "ca/private_ca.crt");
        ASSERT_TRUE(crt.open(QIODevice::ReadOnly));
        EXPECT_EQ(crt.readAll(), "CA CERT");
        EXPECT_FALSE(QFileInfo::exists(sslPath_ + "_ca.zip"));
    }
    // One drop for each of the two archives.
    EXPECT_EQ(drops().size(), 2);
    for (const QString& range : server.rangeHeaders())
        EXPECT_TRUE(range.isEmpty());  // never resumed
    EXPECT_TRUE(server.requests().contains("GET /ssl?name=flax"));
}

TEST_F(CADownTest, ARefusalBeforeTheBodyNeverCallsBack) {
    serve("!no CA for flax");
    Outcome o;
    const DownloadStart start = update(o);
    EXPECT_EQ(start.error.text(), "no CA for flax");
    // Time for a stray callback to show up; wait() would sit out its full 20 s here.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(o.steps.isEmpty());
    EXPECT_TRUE(drops().isEmpty());
}

TEST_F(CADownTest, AFailedUnpackingStillDropsButDoesNotRestart) {
    // No leading '!', so this goes out as a successful download and fails only at unpacking.
    serve("this is not a zip archive");
    Outcome o;
    ASSERT_FALSE(update(o).error);
    ASSERT_TRUE(o.wait());
    EXPECT_TRUE(o.error);
    // "before" has run by then, but "after" is left out when unpacking fails.
    EXPECT_EQ(o.steps, QStringList({"before", "unzip", "callback"}));
    EXPECT_EQ(drops().size(), 1);
    EXPECT_FALSE(QFileInfo::exists(sslPath_ + "_ca.zip"));
}

// The CA folder changes whole or not at all: an archive cut short, a key
// that is not the certificate's, an archive without the certificate all
// leave the old folder as it was, byte for byte; a good one replaces the
// files it carries and keeps the others, with nothing left beside it.
TEST_F(CADownTest, TheCaFolderChangesWholeOrNotAtAll) {
    const auto data = [](const QString& name) {
        QFile f(QStringLiteral(PW_TEST_DATA "/ca/") + name);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
        return f.readAll();
    };
    const auto archiveOf = [&](const std::map<QString, QByteArray>& files) {
        QDir(homePath("ca-src")).removeRecursively();
        for (const auto& [name, bytes] : files)
            writeFile("ca-src/ca/" + name, bytes);
        return makeArchive("ca");
    };
    const std::map<QString, QByteArray> old = {{"private_ca.crt", data("farm_a.crt")},
                                               {"private_ca.key", data("farm_a.key")},
                                               {"chia_ca.crt", "OLD CHIA CA"}};
    const auto folderNow = [&] {
        std::map<QString, QByteArray> now;
        QDir dir(sslPath_ + "ca");
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile f(dir.filePath(name));
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            now[name] = f.readAll();
        }
        return now;
    };
    // Damaged in its second entry: the first would have been unpacked over
    // the old certificate.
    std::string cut = archiveOf({{"private_ca.crt", "NEW CERT"}, {"private_ca.key", "NEW KEY"}});
    const size_t second = cut.find("PK\x03\x04", 4), directory = cut.find("PK\x01\x02");
    ASSERT_LT(second, directory);
    // Its last data bytes: before the data descriptor (16 bytes) and the
    // AES authentication code (10).
    const size_t at = directory - 16 - 10 - 3;
    cut[at] = char(cut[at] ^ 0x5A);
    struct Case {
        const char* what;
        std::string archive;
        const char* says;
    };
    const Case refused[] = {
        {"damaged", cut, ""},
        {"another farm's key",
         archiveOf(
             {{"private_ca.crt", data("farm_a.crt")}, {"private_ca.key", data("farm_b.key")}}),
         "private_ca.key does not belong to private_ca.crt"},
        {"a key without its certificate's form",
         archiveOf({{"private_ca.crt", data("farm_a.crt")}, {"private_ca.key", "NOT PEM"}}),
         "does not belong to"},
        {"no certificate", archiveOf({{"private_ca.key", data("farm_a.key")}}), ""},
        {"an empty file", archiveOf({{"private_ca.crt", data("farm_a.crt")}, {"x.txt", ""}}),
         "x.txt in the CA archive is empty"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        QDir(sslPath_).removeRecursively();
        for (const auto& [name, bytes] : old)
            writeFile("ssl/flax/ca/" + name, bytes);
        serve(c.archive);
        Outcome o;
        ASSERT_FALSE(update(o).error);
        ASSERT_TRUE(o.wait());
        EXPECT_TRUE(o.error);
        EXPECT_TRUE(o.error.text().contains(c.says)) << o.error.text().toStdString();
        EXPECT_FALSE(o.steps.contains("after"));
        EXPECT_EQ(folderNow(), old);
        EXPECT_EQ(QDir(sslPath_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList({"ca"}));
    }
    // "No certificate" holds when the old folder has one too: the archive
    // must carry it.
    QDir(sslPath_).removeRecursively();
    serve(archiveOf({{"private_ca.key", data("farm_a.key")}}));
    Outcome none;
    ASSERT_FALSE(update(none).error);
    ASSERT_TRUE(none.wait());
    EXPECT_EQ(none.error.text(),
              "the CA archive holds no private_ca.crt: the CA folder is left as it was");

    for (const auto& [name, bytes] : old)
        writeFile("ssl/flax/ca/" + name, bytes);
    const std::map<QString, QByteArray> fresh = {{"private_ca.crt", data("farm_a.crt")},
                                                 {"private_ca.key", data("farm_a.key")},
                                                 {"private_ca.txt", "NEW NOTE"}};
    serve(archiveOf(fresh));
    // Another program reads the key for a moment (on Windows it keeps the
    // folder from being renamed until it lets go).
    auto reader = std::make_unique<QFile>(sslPath_ + "ca/private_ca.key");
    ASSERT_TRUE(reader->open(QIODevice::ReadOnly));
    std::thread letGo([&] {
        std::this_thread::sleep_for(400ms);
        reader.reset();
    });
    Outcome good;
    ASSERT_FALSE(update(good).error);
    ASSERT_TRUE(good.wait());
    letGo.join();
    EXPECT_FALSE(good.error) << good.error.text().toStdString();
    std::map<QString, QByteArray> want = fresh;
    want["chia_ca.crt"] = "OLD CHIA CA";
    EXPECT_EQ(folderNow(), want);
    // (On Windows the old folder, whose key was still held, may stay beside
    // it as ca.old until the next sync removes it.)
    Outcome next;
    ASSERT_FALSE(update(next).error);
    ASSERT_TRUE(next.wait());
    EXPECT_FALSE(next.error) << next.error.text().toStdString();
    EXPECT_EQ(folderNow(), want);
    EXPECT_EQ(QDir(sslPath_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({"ca"}));
}

TEST_F(CADownTest, CancelDeletesTheArchive) {
    {
        std::lock_guard lock(mutex_);
        slow_ = true;
    }
    Outcome o;
    const DownloadStart start = update(o);
    ASSERT_FALSE(start.error);
    // Lets a few of the 256 chunks arrive, so the cancel hits a transfer in progress.
    std::this_thread::sleep_for(200ms);
    start.cancel();
    ASSERT_TRUE(o.wait());
    EXPECT_TRUE(o.cancelled);
    EXPECT_EQ(o.error.text(), "canceled");
    // A cancelled sync still reports its end, but never reaches "before", and the server is not
    // told to drop anything.
    EXPECT_EQ(o.steps, QStringList({"callback"}));
    EXPECT_FALSE(QFileInfo::exists(sslPath_ + "_ca.zip"));
    EXPECT_TRUE(drops().isEmpty());
}

TEST_F(CADownTest, ABadFarmerAddressSendsNothing) {
    Outcome o;
    // Begins with a valid address, so checking only the start would let it through. The error
    // comes back in the returned value, so no callbacks are needed.
    const DownloadStart start =
        ca_->Update(sslPath_, "127.0.0.1/../x", "flax", nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(start.error);
    // No address at all: the fork and the way to give it one.
    const DownloadStart none =
        ca_->Update(sslPath_, "", "flax", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(none.error.text(),
              "flax has no farmer address: enter it on its tile or with \"set\"");
    EXPECT_TRUE(server.requests().isEmpty());
}

}  // namespace
}  // namespace pw
