#pragma once

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pw::test {

// Runs each test in its own fresh working directory (the program's home), and
// points the base directory there, as at program load.
class TempHomeTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Absolute path of `rel` inside the home.
    QString homePath(const QString& rel = QString()) const;
    // Writes a file (creating folders) inside the home.
    void writeFile(const QString& rel, const QByteArray& content) const;
    // The program's store and settings opened in this home, in English, with
    // the forks' data under its "data" folder (never the user's).
    void openStore();

    QTemporaryDir home_;
    QString previousDir_;
};

// While it lives, no file of this process may grow beyond `bytes`: writes
// past that fail as on a full disk (a limit that binds root too).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(long long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    unsigned long long previous_ = 0;
};

}  // namespace pw::test
