/*
 * Feeds a StreamHash a download's writes as offset and length pairs and compares what finish()
 * returns with a SHA-256 taken over the whole buffer at once. Writes that cover the file must give
 * the same hex digest, and writes that leave bytes out must give an empty result.
 */
#include "update/stream_hash.h"
#include "support/temp_home.h"

#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

namespace pw {
namespace {

class StreamHashTest : public test::TempHomeTest {};

// Writes as a download does and compares the streamed digest with the file's.
TEST_F(StreamHashTest, TheDigestIsThatOfTheFileOrNothing) {
    QByteArray data(3 * (1 << 20) + 123, Qt::Uninitialized);
    // The i / 977 term shifts a pattern that would otherwise repeat after 256 bytes, so a block
    // hashed from the wrong place shows.
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    const QByteArray want = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
    struct Write {
        qint64 offset, length;
    };
    const qint64 total = data.size();
    struct Case {
        const char* what;
        qint64 onDisk;  // bytes a resumed download found
        std::vector<Write> writes;
        bool known;
    };
    const Case cases[] = {
        {"in one run", 0, {{0, 1000}, {1000, total - 1000}}, true},
        {"resumed", 2 << 20, {{2 << 20, total - (2 << 20)}}, true},
        {"started over", 0, {{0, 5000}, {5000, 7000}, {0, total}}, true},
        {"resumed, then started over", 1 << 20, {{1 << 20, 10}, {0, total}}, true},
        {"a gap", 0, {{0, 1000}, {2000, total - 2000}}, false},
        {"short of the file", 0, {{0, total - 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = homePath("f.download");
        // The writes below reach the hash alone, so the file keeps just this prefix: in "resumed",
        // 2097152 bytes can come only from disk and the other 1048699 come from memory.
        writeFile("f.download", data.left(c.onDisk));
        StreamHash hash(path);
        for (const Write& w : c.writes)
            hash.written(w.offset, data.constData() + w.offset, w.length);
        EXPECT_EQ(hash.finish(total), c.known ? want : QByteArray());
    }
    // Dropped unfinished: its thread ends with it.
    StreamHash dropped(homePath("f.download"));
    dropped.written(0, data.constData(), 100);
}

}  // namespace
}  // namespace pw
