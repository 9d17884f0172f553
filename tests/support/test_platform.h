// What tests need of the system besides the platform layer, on Linux and
// Windows alike: raw sockets (for servers that misbehave on purpose), who
// runs the tests, and asking a program to end as a service manager does.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// Windows sends no signal for a closed peer, and names the shutdown so.
#define MSG_NOSIGNAL 0
#define SHUT_RDWR SD_BOTH
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <QString>

#include <cstdint>

class QProcess;

namespace pw::test {

void closeSocket(std::intptr_t socket);
// Receives and sends of `socket` give up after `seconds`.
void setSocketTimeouts(std::intptr_t socket, int seconds);
// A close of `socket` resets the connection instead of ending it cleanly.
void resetOnClose(std::intptr_t socket);
// The tests run as root (who may write anywhere); never on Windows.
bool runsAsRoot();
// SIGTERM; on Windows a Ctrl+Break to the program's console group. False
// when that cannot be sent.
bool askToEnd(QProcess& program);
// Whether this system can limit the size of files a process writes.
bool canLimitFileSize();
// Whether a folder made read-only keeps these tests from writing in it (not
// for root; Windows ignores the read-only mark of folders).
bool canDenyWriting();
// Why this system cannot show who may read a file (empty when it can): wine
// keeps no access lists of its own, it makes them up from Unix modes.
QString ownerOnlyUncheckable();
// Why the Linux tools some tests compare against (zip, 7z, python3, /bin/sh
// scripts standing in for programs) cannot be run here (empty when they can).
QString unixToolsUnreachable();
// Whether files carry an executable mode (not on Windows, where the name
// makes a program).
bool filesHaveModes();
// Whether `path` is readable by this user alone: mode 0600 (0700 for a
// folder), or on Windows an access list of this user alone.
bool ownerOnly(const QString& path);

}  // namespace pw::test
