#pragma once

#include <QString>
#include <QtGlobal>

#include <span>

namespace pw {

// One fork of the built-in catalogue. The names that differ from the fork's
// name are filled in already, so callers never apply defaults themselves.
struct ForkInfo {
    QString name;
    qint64 sort = 0;   // default display order of a new record
    qint64 port = 0;   // default farmer port of a new record
    QString dirName;   // data root without its leading dot
    QString exeName;   // client executable without suffix; upper-cased it names the env variables
    QString network;   // network folder inside the data root
    bool eth = false;  // keys live inside the network root
};

// The 76 forks, in default order. Built once, never changed.
std::span<const ForkInfo> forkCatalog();

// The catalogue entry of `name`, or nullptr.
const ForkInfo* findFork(const QString& name);

}  // namespace pw
