/*
 * Moves the whole process into a temporary home for one test and back again. Current directory,
 * base directory, error log and database are shared by the process, so SetUp() and TearDown()
 * switch them around each test. openStore() is a separate step for tests that need the database
 * and settings, and relies on SetUp() having run.
 */
#include "support/temp_home.h"

#include "common/paths.h"
#include "i18n/lang.h"
#include "store/database.h"
#include "store/error_log.h"
#include "store/harvester_cfg.h"
#include "store/harvester_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>

namespace pw::test {

void TempHomeTest::SetUp() {
    ASSERT_TRUE(home_.isValid());
    previousDir_ = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(home_.path()));
    setBaseDirectory(FilePath(QString()));
    Debug().reset();  // the error log follows into this home
}

void TempHomeTest::TearDown() {
    // The database is a single instance for the process; closing it keeps the next test from going
    // on with this one's.
    Database::instance().close();
    // The home is left before home_ deletes it, as Windows cannot remove a current directory.
    QDir::setCurrent(previousDir_);
}

QString TempHomeTest::homePath(const QString& rel) const {
    return rel.isEmpty() ? home_.path() : home_.filePath(rel);
}

void TempHomeTest::writeFile(const QString& rel, const QByteArray& content) const {
    const QString path = homePath(rel);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

void TempHomeTest::openStore() {
    setApplicationName("plotWarden");
    ChangeLang(kLangEnglish);
    resetHarvesterTotalCache();
    ASSERT_FALSE(Init());
    ASSERT_FALSE(InitHarvesterCfg());
    updateHarvesterCfg([this](HarvesterCfg& c) { c.DataPath = homePath("data"); });
}

#ifdef _WIN32
// Windows limits no file size per process: the tests that need it skip there.
FileSizeLimit::FileSizeLimit(long long) {}
FileSizeLimit::~FileSizeLimit() {}
#else
FileSizeLimit::FileSizeLimit(long long bytes) {
    struct rlimit now {};
    getrlimit(RLIMIT_FSIZE, &now);
    previous_ = now.rlim_cur;
    std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    // Only the soft limit is lowered. The hard one stays, so the destructor may raise the soft
    // limit again without special rights.
    now.rlim_cur = static_cast<rlim_t>(bytes);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &now), 0);
}

FileSizeLimit::~FileSizeLimit() {
    struct rlimit now {};
    getrlimit(RLIMIT_FSIZE, &now);
    now.rlim_cur = static_cast<rlim_t>(previous_);
    setrlimit(RLIMIT_FSIZE, &now);
}
#endif

}  // namespace pw::test
