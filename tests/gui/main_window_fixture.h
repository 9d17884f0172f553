#pragma once

#include "harvest/server.h"
#include "i18n/lang.h"
#include "main_window/main_window.h"
#include "store/database.h"
#include "store/harvester_cfg.h"
#include "support/fork_sim.h"
#include "ui_form_main.h"
#include "widgets/dialogs.h"

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace pw::gui {

// Answers the window's dialogs and remembers them.
class Answers : public Prompter {
  public:
    QStringList asked;
    int choice = -1;
    bool yes = true;  // the answer to questions
    void information(QWidget*, const QString& t) override { asked << t; }
    void error(QWidget*, const QString& t) override { asked << t; }
    bool question(QWidget*, const QString& t) override {
        asked << t;
        return yes;
    }
    int chooseItem(QWidget*, const QString& c, const QString&, const QStringList&) override {
        asked << c;
        return choice;
    }
};

class MainWindowTest : public test::ForkSimTest {
  protected:
    void SetUp() override {
        ForkSimTest::SetUp();
        setApplicationName("plotWarden");
        ChangeLang(kLangEnglish);
        resetHarvesterTotalCache();
        auto answers = std::make_unique<Answers>();
        answers_ = answers.get();
        setPrompter(std::move(answers));
        ASSERT_FALSE(Init());
        ASSERT_FALSE(InitHarvesterCfg());
        // Loading the settings set the data directory to the user's home: back
        // to this test's own, also for the window's own loading of them.
        ASSERT_FALSE(SetDataPath(dataDir_));
        updateHarvesterCfg([this](HarvesterCfg& c) { c.DataPath = dataDir_; });
        ASSERT_FALSE(HarvesterListGet().error);
    }
    void TearDown() override {
        // Followers report to the window until they end: end them while the
        // window is there to take their last messages, then the window.
        std::atomic<bool> ended{false};
        std::thread shutdown([&] {
            server_.Shutdown();
            ended = true;
        });
        while (!ended.load())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        shutdown.join();
        window_.reset();
        setPrompter(nullptr);
        ForkSimTest::TearDown();
    }

    // Shows `count` harvesters (the first in display order) and opens the window.
    TFormMain& open(int shown, const QString& layout = "4X10") {
        Database& db = Database::instance();
        db.exec("UPDATE harvester_list SET checked = 0");
        db.exec(
            "UPDATE harvester_list SET checked = 1 WHERE name IN (SELECT name FROM harvester_list "
            "ORDER BY sort, "
            "name LIMIT ?)",
            {qint64(shown)});
        SetLayout(layout);
        window_.reset();  // one main window at a time: tiles share its configuration
        window_ = std::make_unique<TFormMain>(server_);
        window_->farm().scanProcesses = [this] { return ownProcessScan(); };
        EXPECT_TRUE(window_->OnFormShow());
        window_->startUp(false);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // Every tile: they are made a few at a time.
                return window_->findChildren<QFrame*>(QRegularExpression("^PanelHarvester"))
                           .size() == shown;
            },
            10000));
        QTest::qWait(50);
        return *window_;
    }

    // Gives `fork` a tile when `tile`, points it at the farmer on `farmerPort`
    // and starts it (the start's messages need the window: it runs here).
    std::shared_ptr<HarvestsInfo> startFollowed(const QString& fork, int farmerPort, bool tile) {
        const auto c = server_.controller(fork);
        c->Item->setChecked(true);
        if (tile) {
            window_->setHarvesterLoading();
            window_->setHarvester();
        }
        c->Item->setIp("127.0.0.1");
        c->Item->setPort(farmerPort);
        c->setFollowerTiming(5, 50);
        Error started;
        server_.StartHarvester(fork, [&](const Error& e) { started = e; });
        EXPECT_FALSE(started) << started.text().toStdString();
        return started ? nullptr : c;
    }

    // A real client's start until its harvester farms: seconds under wine,
    // many more on a loaded machine; the wait is not what these tests time.
    static bool farmingSoon(const std::shared_ptr<HarvestsInfo>& c) {
        return QTest::qWaitFor([&] { return c->State.load() == HarvestsInfo::Farming; }, 60000);
    }

    QStringList logLines() const {
        return window_->ui->MemoLog->toPlainText().split('\n', Qt::SkipEmptyParts);
    }

    Server server_;
    std::unique_ptr<TFormMain> window_;
    Answers* answers_ = nullptr;
};

// Saves a picture of `w` when PW_SCREENSHOT_DIR names a folder (to look at).
inline void screenshot(QWidget* w, const QString& name) {
    const QString dir = qEnvironmentVariable("PW_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    w->grab().save(dir + "/" + name + ".png");
}

}  // namespace pw::gui
