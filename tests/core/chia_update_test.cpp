// A fork package through ChiaUpdate::Update against a test server that cuts
// the transfer, stalls its header answer, or is cancelled mid-body.
#include "update/chia_update.h"
#include "i18n/lang.h"
#include "net/zip_pack.h"
#include "store/harvester_cfg.h"
#include "support/http_server.h"
#include "support/temp_home.h"
#include "update/signature.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace pw {
namespace {

using namespace std::chrono_literals;

struct UpdateRun {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::pair<int, QString>> progress;
    bool ended = false, cancelled = false;
    int before = 0, after = 0;
    Error error;
    bool wait(std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, limit, [&] { return ended; });
    }
};

class ChiaUpdateTest : public test::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        setApplicationName("plotWarden");
        ChangeLang(kLangEnglish);
        // A client of 2 MiB that does not compress, packed and signed.
        QByteArray noise(2 << 20, Qt::Uninitialized);
        QRandomGenerator gen(7);
        for (char& c : noise)
            c = static_cast<char>(gen.generate() & 0xff);
        writeFile("client/flax", noise);
        ASSERT_FALSE(
            packFolder(homePath("client"), "flax", kDefaultArchivePassword, homePath("flax.zip")));
        auto [key, keyErr] = generateSigningKey(homePath("key.pem"));
        ASSERT_FALSE(keyErr);
        key_ = key;
        auto [sidecar, sigErr] =
            signFile(homePath("flax.zip"), "flax.zip", "1.2.4", homePath("key.pem"));
        ASSERT_FALSE(sigErr);
        QFile zip(homePath("flax.zip"));
        ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
        package_ = zip.readAll().toStdString();
        sidecar_ = sidecar.toStdString();

        server_.http.Get("/fieldKeeper.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        server_.http.Get("/update/blockchain_list/flax.zip.sig",
                         [this](const httplib::Request&, httplib::Response& res) {
                             res.set_content(sidecar_, "text/plain");
                         });
        server_.http.Get("/update/blockchain_list/flax.zip", [this](const httplib::Request& req,
                                                                    httplib::Response& res) {
            if (req.method == "HEAD" && stallHead_.load()) std::this_thread::sleep_for(4s);
            if (cutAt_.load() > 0 && req.method != "HEAD") {
                // Breaks off once the first cutAt_ bytes are out.
                const size_t cut = cutAt_.exchange(0);
                res.set_content_provider(package_.size(), "application/zip",
                                         [this, cut](size_t offset, size_t, httplib::DataSink& s) {
                                             if (offset >= cut) return false;
                                             s.write(package_.data() + offset, cut - offset);
                                             return true;
                                         });
                return;
            }
            if (slow_.load() && req.method != "HEAD") {
                res.set_content_provider(
                    package_.size(), "application/zip",
                    [this](size_t offset, size_t length, httplib::DataSink& s) {
                        std::this_thread::sleep_for(20ms);
                        s.write(package_.data() + offset, std::min<size_t>(length, 8192));
                        return true;
                    });
                return;
            }
            test::TestHttpServer::serveBytes(req, res, package_, true, "application/zip");
        });
        server_.start();
        writeFile("packages/flax/flax", "OLD CLIENT");
    }

    std::shared_ptr<UpdateRun> update(const QStringList& keys = {"own"}) {
        auto run = std::make_shared<UpdateRun>();
        ChiaUpdate cu({QStringLiteral("http://127.0.0.1:%1").arg(server_.port())},
                      keys == QStringList{"own"} ? QStringList{key_} : keys,
                      kDefaultArchivePassword);
        const DownloadStart start = cu.Update(
            homePath("packages") + "/", "flax", "1.2.4",
            [this, run](int p, const QString& t) {
                {
                    std::lock_guard lock(run->mutex);
                    run->progress.emplace_back(p, t);
                }
                if (onProgress) onProgress(p, t);
            },
            [this, run] {
                ++run->before;
                if (onBefore) onBefore();
            },
            [run] { ++run->after; },
            [run](const Error& e, bool c) {
                std::lock_guard lock(run->mutex);
                run->error = e;
                run->cancelled = c;
                run->ended = true;
                run->done.notify_all();
            });
        cancel_ = start.cancel;
        if (start.error) {
            std::lock_guard lock(run->mutex);
            run->error = start.error;
            run->ended = true;
        }
        return run;
    }
    QByteArray installed() {
        QFile f(homePath("packages/flax/flax"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The Range header of the last GET of the package.
    QString lastPackageRange() const {
        const QStringList requests = server_.requests();
        const QStringList ranges = server_.rangeHeaders();
        for (qsizetype i = requests.size() - 1; i >= 0; --i)
            if (requests[i].startsWith("GET /update/blockchain_list/flax.zip") &&
                !requests[i].contains(".sig"))
                return ranges.value(i);
        return "none";
    }
    qint64 partialSize() const { return QFile(homePath("packages/flax.zip.download")).size(); }

    std::string package_, sidecar_;
    QString key_;
    std::function<void(int, const QString&)> onProgress;
    std::function<void()> onBefore;
    std::atomic<size_t> cutAt_{0};
    std::atomic<bool> stallHead_{false}, slow_{false};
    CancelHandle cancel_;
    test::TestHttpServer server_;  // last: it goes first, before what its handlers use
};

TEST_F(ChiaUpdateTest, ACutDownloadResumesAndAFailedHeaderStartsOver) {
    // Cut at 40 %: an error, nothing installed, the partial file kept.
    const size_t cut = package_.size() * 2 / 5 + 100;  // just past 40 %
    cutAt_ = cut;
    auto first = update();
    ASSERT_TRUE(first->wait());
    EXPECT_TRUE(first->error);
    EXPECT_EQ(first->before, 0);
    EXPECT_EQ(installed(), "OLD CLIENT");
    EXPECT_EQ(partialSize(), static_cast<qint64>(cut));

    // The next update asks for the rest only and installs the whole.
    auto second = update();
    ASSERT_TRUE(second->wait());
    ASSERT_FALSE(second->error) << second->error.text().toStdString();
    ASSERT_FALSE(second->progress.empty());
    EXPECT_EQ(second->progress.front(), std::make_pair(40, QString("Continue download...")));
    EXPECT_EQ(lastPackageRange(), QStringLiteral("bytes=%1-").arg(cut));
    EXPECT_EQ(second->before, 1);
    EXPECT_EQ(second->after, 1);
    EXPECT_EQ(installed().size(), 2 << 20);

    // A partial file, then a header request that fails: the download starts
    // again from byte 0 and still ends in a good client.
    writeFile("packages/flax/flax", "OLD CLIENT");
    cutAt_ = package_.size() / 2;
    ASSERT_TRUE(update()->wait());
    ASSERT_GT(partialSize(), 0);
    stallHead_ = true;
    auto third = update();
    ASSERT_TRUE(third->wait(60s));
    ASSERT_FALSE(third->error) << third->error.text().toStdString();
    EXPECT_EQ(third->progress.front(), std::make_pair(-1, QString("Start download...")));
    EXPECT_EQ(lastPackageRange(), QString());
    EXPECT_EQ(installed().size(), 2 << 20);
}

TEST_F(ChiaUpdateTest, ACancelDeletesThePartialFileAndTouchesNothing) {
    slow_ = true;
    auto run = update();
    ASSERT_TRUE(cancel_);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (partialSize() <= 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(partialSize(), 0);
    cancel_();
    ASSERT_TRUE(run->wait());
    EXPECT_TRUE(run->cancelled);
    EXPECT_EQ(run->error.text(), "canceled");
    EXPECT_EQ(run->before, 0);
    EXPECT_EQ(run->after, 0);
    EXPECT_FALSE(QFile::exists(homePath("packages/flax.zip.download")));
    EXPECT_EQ(installed(), "OLD CLIENT");
}

// What is installed is what was checked, the harvester's downtime is the
// swap alone, and the folders around the client are handled as they are.
TEST_F(ChiaUpdateTest, TheCheckedBytesAreUnpackedBeforeTheStopAndLinksAreLeftAlone) {
    // Another signed-looking package put in place of the download once it
    // was checked: the checked bytes are unpacked all the same.
    writeFile("evil/flax", "EVIL CLIENT");
    ASSERT_FALSE(
        packFolder(homePath("evil"), "flax", kDefaultArchivePassword, homePath("evil.zip")));
    bool unpackedBeforeStop = false;
    onProgress = [this](int p, const QString& t) {
        if (p == 100 && t == IdRes("zip.unZipFile")) {
            QFile::remove(homePath("packages/flax.zip.download"));
            QFile::copy(homePath("evil.zip"), homePath("packages/flax.zip.download"));
        }
    };
    onBefore = [&] { unpackedBeforeStop = QFile::exists(homePath("packages/flax.new/flax/flax")); };
    // A stray file where the staging folder goes, and a lone .old of a swap
    // cut short (the client folder itself gone) come back first.
    writeFile("packages/flax.new", "stray");
    ASSERT_TRUE(QDir(homePath("packages")).rename("flax", "flax.old"));
    ASSERT_TRUE(restoreInterruptedSwap(homePath("packages/flax")));
    EXPECT_EQ(installed(), "OLD CLIENT");
    ASSERT_TRUE(QDir(homePath("packages")).rename("flax", "flax.old"));
    auto run = update();
    ASSERT_TRUE(run->wait());
    ASSERT_FALSE(run->error) << run->error.text().toStdString();
    EXPECT_TRUE(unpackedBeforeStop);
    EXPECT_EQ(installed().size(), 2 << 20);
    onProgress = nullptr;
    onBefore = nullptr;

    // The client folder a link to a folder elsewhere: the link is replaced,
    // what it leads to is untouched.
    writeFile("elsewhere/keep.txt", "KEEP");
    QDir(homePath("packages/flax")).removeRecursively();
    QDir(homePath("packages/flax.old")).removeRecursively();  // kept by the update before
    ASSERT_TRUE(QFile::link(homePath("elsewhere"), homePath("packages/flax")));
    ASSERT_TRUE(QFile::link(homePath("elsewhere"), homePath("packages/flax.old")));
    auto linked = update();
    ASSERT_TRUE(linked->wait());
    ASSERT_FALSE(linked->error) << linked->error.text().toStdString();
    EXPECT_EQ(installed().size(), 2 << 20);
    QFile keep(homePath("elsewhere/keep.txt"));
    ASSERT_TRUE(keep.open(QIODevice::ReadOnly));
    EXPECT_EQ(keep.readAll(), "KEEP");
}

TEST_F(ChiaUpdateTest, NoKeyMeansNoDownloadAndAnOversizedPartialStartsOver) {
    auto none = update({});
    ASSERT_TRUE(none->wait());
    EXPECT_EQ(none->error.text(),
              "signature check failed: no trusted publisher key is set (setting updateKeys)");
    for (const QString& r : server_.requests())
        EXPECT_FALSE(r.startsWith("GET /update/blockchain_list/flax.zip")) << r.toStdString();

    // A partial file larger than the package now offered (republished smaller).
    writeFile("packages/flax.zip.download", QByteArray(int(package_.size()) + 5000, 'x'));
    auto run = update();
    ASSERT_TRUE(run->wait());
    ASSERT_FALSE(run->error) << run->error.text().toStdString();
    EXPECT_EQ(lastPackageRange(), QString());
    EXPECT_EQ(installed().size(), 2 << 20);
}

}  // namespace
}  // namespace pw
