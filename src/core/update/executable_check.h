#pragma once

#include <QByteArray>
#include <QString>

namespace pw {

// What a file is as a program, told from its headers.
enum class ExecutableKind {
    None,     // neither (a script, a text, an archive)
    Linux,    // an ELF executable
    Windows,  // a PE executable
};

struct ExecutableFacts {
    ExecutableKind kind = ExecutableKind::None;
    // Every part its headers place in the file lies in it: not cut short.
    bool whole = false;
};

// Reads the headers of the file at `path` (a few kilobytes, never the whole).
ExecutableFacts inspectExecutable(const QString& path);

// "linux", "windows", or empty for None.
QString executableKindName(ExecutableKind kind);

}  // namespace pw
