/*
 * Tells from a file's ELF or PE headers which system and processor it is for and whether its end
 * is missing, and then tries running it. inspectExecutable picks the parser by the first bytes;
 * both parsers work out the furthest offset the headers point to and compare it with the file
 * size. tryRelease matches those facts against the system and machine fixed at compile time, and
 * starts the file only once they agree. InPlaceUpdate::install depends on that verdict before it
 * replaces the running program.
 */
#include "update/executable_check.h"

#include "client/command.h"
#include "i18n/lang.h"

#include <QFile>

#include <algorithm>

namespace pw {

namespace {

// The names must be spelled as in thisMachine, because tryRelease compares them as text. An
// unlisted machine becomes its decimal number (0x28 gives "40"), which matches no system but still
// shows in the error.
QString elfMachine(quint64 m) {
    switch (m) {
        case 0x3E:
            return QStringLiteral("x86-64");
        case 0xB7:
            return QStringLiteral("arm64");
        case 0x03:
            return QStringLiteral("x86");
    }
    return QString::number(m);
}

QString peMachine(quint64 m) {
    switch (m) {
        case 0x8664:
            return QStringLiteral("x86-64");
        case 0xAA64:
            return QStringLiteral("arm64");
        case 0x14C:
            return QStringLiteral("x86");
    }
    return QString::number(m);
}

// Goes from the highest byte down: 64 86 gives 0x86, then 0x8664. Without the uchar cast a byte
// above 0x7F could sign-extend and spoil the upper bits. The caller must make sure `b` holds `at +
// bytes` bytes.
quint64 little(const QByteArray& b, qint64 at, int bytes) {
    quint64 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<uchar>(b[at + i]);
    return v;
}

// Reads `n` bytes at `at`; empty when the file is shorter.
QByteArray readAt(QFile& f, quint64 at, qint64 n) {
    // Compared unsigned before the cast, so a huge offset from a header cannot turn into a
    // negative seek.
    if (at > quint64(f.size()) || !f.seek(qint64(at))) return {};
    const QByteArray b = f.read(n);
    return b.size() == n ? b : QByteArray();
}

ExecutableFacts elf(QFile& f) {
    ExecutableFacts facts{ExecutableKind::Linux, false, {}};
    const QByteArray h = readAt(f, 0, 64);
    if (h.isEmpty()) return facts;
    facts.machine = elfMachine(little(h, 0x12, 2));
    const bool wide = h[4] == 2;  // ELFCLASS64
    if (!wide && h[4] != 1) return facts;
    const quint64 phoff = wide ? little(h, 0x20, 8) : little(h, 0x1C, 4);
    const quint64 shoff = wide ? little(h, 0x28, 8) : little(h, 0x20, 4);
    const quint64 phentsize = little(h, wide ? 0x36 : 0x2A, 2);
    const quint64 phnum = little(h, wide ? 0x38 : 0x2C, 2);
    const quint64 shentsize = little(h, wide ? 0x3A : 0x2E, 2);
    const quint64 shnum = little(h, wide ? 0x3C : 0x30, 2);
    const quint64 size = quint64(f.size());
    // A zero shoff means there is no section table. Otherwise, shoff 9000 with 30 entries of 64
    // bytes ends at 10920, so a file of 10000 bytes is not whole.
    quint64 end = std::max(phoff + phentsize * phnum, shoff ? shoff + shentsize * shnum : 0);
    // The segments the system loads must be there too.
    for (quint64 i = 0; i < phnum && i < 256; ++i) {
        const QByteArray p = readAt(f, phoff + i * phentsize, qint64(phentsize));
        if (p.size() < (wide ? 48 : 32)) return facts;
        const quint64 offset = wide ? little(p, 8, 8) : little(p, 4, 4);
        // The size in the file, not in memory: zero-filled data takes no room in the file.
        const quint64 filesz = wide ? little(p, 32, 8) : little(p, 16, 4);
        end = std::max(end, offset + filesz);
    }
    facts.whole = end <= size;
    return facts;
}

ExecutableFacts pe(QFile& f) {
    ExecutableFacts facts{ExecutableKind::None, false, {}};
    const QByteArray dos = readAt(f, 0, 64);
    if (dos.isEmpty()) return facts;
    const quint64 lfanew = little(dos, 0x3C, 4);
    const QByteArray coff = readAt(f, lfanew, 24);
    // The kind stays None up to here, so a plain DOS program with "MZ" is not taken for a Windows
    // one.
    if (coff.isEmpty() || !coff.startsWith(QByteArray("PE\0\0", 4))) return facts;
    facts.kind = ExecutableKind::Windows;
    facts.machine = peMachine(little(coff, 4, 2));
    const quint64 sections = little(coff, 6, 2);
    const quint64 optional = little(coff, 20, 2);
    // The signature (4 bytes) and COFF header (20) come before the optional header: 128 + 24 + 240
    // puts the section table at 392.
    const quint64 table = lfanew + 24 + optional;
    const quint64 size = quint64(f.size());
    quint64 end = table + 40 * sections;
    for (quint64 i = 0; i < sections && i < 96; ++i) {
        const QByteArray s = readAt(f, table + 40 * i, 40);
        if (s.isEmpty()) return facts;
        end = std::max(end, little(s, 20, 4) + little(s, 16, 4));  // raw data's place and size
    }
    facts.whole = end <= size;
    return facts;
}

}  // namespace

ExecutableFacts inspectExecutable(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray magic = f.read(4);
    // The literal is split because E is a hex digit and would otherwise join the \x7f escape.
    if (magic == QByteArray("\x7f"
                            "ELF",
                            4))
        return elf(f);
    if (magic.startsWith("MZ")) return pe(f);
    return {};
}

QString executableKindName(ExecutableKind kind) {
    switch (kind) {
        case ExecutableKind::Linux:
            return QStringLiteral("linux");
        case ExecutableKind::Windows:
            return QStringLiteral("windows");
        case ExecutableKind::None:
            break;
    }
    return {};
}

ExecutableKind thisSystem() {
#ifdef Q_OS_WIN
    return ExecutableKind::Windows;
#else
    return ExecutableKind::Linux;
#endif
}

QString thisMachine() {
#if defined(Q_PROCESSOR_X86_64)
    return QStringLiteral("x86-64");
#elif defined(Q_PROCESSOR_ARM_64)
    return QStringLiteral("arm64");
#else
    return QStringLiteral("x86");
#endif
}

Error tryRelease(const QString& path, const QString& name) {
    const ExecutableFacts facts = inspectExecutable(path);
    const QString system = executableKindName(thisSystem()) + QChar(' ') + thisMachine();
    if (facts.kind == ExecutableKind::None)
        return Error(IdResF(QStringLiteral("update.notAProgram"), {system}));
    // The match is exact: an x86 release is refused on x86-64 even where the system could run it.
    if (facts.kind != thisSystem() || facts.machine != thisMachine())
        return Error(IdResF(QStringLiteral("update.otherSystem"),
                            {executableKindName(facts.kind) + QChar(' ') + facts.machine, system}));
    if (!facts.whole) return Error(IdRes(QStringLiteral("update.cutShort")));
    Command run;
    run.program = path;
    run.args = {QStringLiteral("--version")};
    auto [out, err] = runOutput(run, 30 * 1000);
    if (err) return Error(IdResF(QStringLiteral("update.doesNotStart"), {err.text()}));
    // The space keeps out a program whose longer name merely begins with `name`.
    if (!QString::fromUtf8(out).startsWith(name + QChar(' ')))
        return Error(IdResF(QStringLiteral("update.notTheProgram"), {name}));
    return {};
}

}  // namespace pw
