#pragma once

#include "common/error.h"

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
    // The processor it is for, as its headers name it: "x86-64", "arm64",
    // "x86", or the header's number.
    QString machine;
};

// Reads the headers of the file at `path` (a few kilobytes, never the whole).
ExecutableFacts inspectExecutable(const QString& path);

// "linux", "windows", or empty for None.
QString executableKindName(ExecutableKind kind);

// The system and processor this program runs on, as inspectExecutable
// names them.
ExecutableKind thisSystem();
QString thisMachine();

// A downloaded release of the program, tried before it replaces anything:
// a whole program for this system and processor that starts, answers
// `--version` with `name` first and exits 0 within a time limit. The error
// says which of these it is not.
Error tryRelease(const QString& path, const QString& name);

}  // namespace pw
