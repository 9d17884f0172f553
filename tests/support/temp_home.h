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

    QTemporaryDir home_;
    QString previousDir_;
};

}  // namespace pw::test
