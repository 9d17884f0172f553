#include "support/temp_home.h"

#include "common/paths.h"
#include "store/database.h"
#include "store/error_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace pw::test {

void TempHomeTest::SetUp() {
    ASSERT_TRUE(home_.isValid());
    previousDir_ = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(home_.path()));
    setBaseDirectory(FilePath(QString()));
    Debug().reset();  // the error log follows into this home
}

void TempHomeTest::TearDown() {
    Database::instance().close();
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

}  // namespace pw::test
