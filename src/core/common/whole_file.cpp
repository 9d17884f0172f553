#include "common/whole_file.h"
#include "common/paths.h"

#include "platform/platform.h"

#include <QElapsedTimer>
#include <QSaveFile>

#include <chrono>
#include <thread>

namespace pw {

Error writeFileWhole(const QString& path, const QByteArray& data) {
    QElapsedTimer held;
    held.start();
    for (;;) {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return Error(shownPath(path) + QStringLiteral(": ") + file.errorString());
        // A short write is not always reported by the write itself (a file
        // size limit): the bytes on disk are counted before the file goes in place.
        if (file.write(data) != data.size() || !file.flush() || file.size() != data.size()) {
            const QString why = file.error() != QFileDevice::NoError
                                    ? file.errorString()
                                    : QStringLiteral("only %1 of %2 bytes written")
                                          .arg(file.size())
                                          .arg(data.size());
            file.cancelWriting();
            return Error(shownPath(path) + QStringLiteral(": ") + why);
        }
        if (file.commit()) return {};
        if (held.elapsed() >= platform::busyFileRetryMs())
            return Error(shownPath(path) + QStringLiteral(": ") + file.errorString());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace pw
