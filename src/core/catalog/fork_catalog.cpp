/*
 * Turns a compact table of forks into ForkInfo records and looks them up by name. A table row
 * spells out only the names that depart from the usual, with nullptr for the rest; the first call
 * of forkCatalog fills these in and keeps the finished list. findFork searches that same list, so
 * the spans and pointers handed out refer to the same records and stay valid while the program
 * runs.
 */
#include "catalog/fork_catalog.h"

#include <vector>

namespace pw {

namespace {

// Holds plain constants only, which lets kRows be constexpr; the QString records are made from it
// at run time in build().
struct Row {
    // Has to be unique: findFork returns the first match, so a second row of the same name could
    // not be looked up.
    const char* name;
    // Numbers may repeat and leave gaps: greenbtc and chives are both 2, and no row has 10.
    // HarvesterList::sort gives such equals no fixed order.
    qint64 sort;
    qint64 port;
    // Written without the dot, which GetDirPath adds: "chiarose" for rose becomes ".chiarose".
    const char* dirName;  // nullptr: the fork name
    // Decides the key folder as well as the program file: rose has "chia" here, so its keys path
    // ends in ".chia_keys", the same as that of chia.
    const char* exeName;  // nullptr: the fork name
    // Tells apart forks that share a data root: bpxV3 and bpx both use ".bpx", the first with
    // "beacon" inside it, the second with "mainnet".
    const char* network;  // nullptr: "mainnet"
    // When true, GetKeysPath puts the keys inside the network folder; bpxV3 is the one row that
    // sets it.
    bool eth;
};

// clang-format off
constexpr Row kRows[] = {
        {"chia", 1, 8447, nullptr, nullptr, nullptr, false},
        {"greenbtc", 2, 23332, nullptr, nullptr, nullptr, false},
        {"chives", 2, 9647, nullptr, nullptr, nullptr, false},
        {"flax", 3, 6885, nullptr, nullptr, nullptr, false},
        {"ssd", 3, 30081, nullptr, nullptr, nullptr, false},
        {"ball", 4, 38891, nullptr, nullptr, nullptr, false},
        {"two", 4, 12224, nullptr, nullptr, nullptr, false},
        {"sit", 5, 22447, nullptr, nullptr, nullptr, false},
        {"xxch", 6, 22886, nullptr, nullptr, nullptr, false},
        {"one", 6, 11113, nullptr, nullptr, nullptr, false},
        {"apple", 7, 26667, nullptr, nullptr, nullptr, false},
        {"sea", 8, 30001, nullptr, nullptr, nullptr, false},
        {"nchain", 9, 38447, nullptr, nullptr, nullptr, false},
        {"spare", 11, 9447, "spare-blockchain", nullptr, nullptr, false},
        {"chik", 12, 9681, nullptr, nullptr, nullptr, false},
        {"wheat", 13, 21447, nullptr, nullptr, nullptr, false},
        {"coffee", 14, 33847, nullptr, nullptr, nullptr, false},
        {"maize", 15, 8647, nullptr, nullptr, nullptr, false},
        {"chaingreen", 17, 8777, nullptr, nullptr, nullptr, false},
        {"flora", 19, 18647, nullptr, nullptr, nullptr, false},
        {"greendoge", 21, 6547, nullptr, nullptr, nullptr, false},
        {"bpxV3", 22, 6204, "bpx", "bpx", "beacon", true},
        {"hddcoin", 23, 28447, nullptr, nullptr, nullptr, false},
        {"kale", 25, 6335, nullptr, nullptr, nullptr, false},
        {"rose", 27, 8547, "chiarose", "chia", nullptr, false},
        {"goji", 29, 7447, "goji-blockchain", nullptr, nullptr, false},
        {"tad", 31, 4447, nullptr, nullptr, nullptr, false},
        {"cryptodoge", 33, 16895, nullptr, nullptr, nullptr, false},
        {"dogechia", 35, 6969, nullptr, nullptr, nullptr, false},
        {"seno", 37, 18447, "seno2", nullptr, nullptr, false},
        {"socks", 39, 58447, nullptr, nullptr, nullptr, false},
        {"btcgreen", 41, 18655, nullptr, nullptr, nullptr, false},
        {"equality", 43, 9885, nullptr, nullptr, nullptr, false},
        {"taco", 45, 18623, nullptr, nullptr, nullptr, false},
        {"covid", 47, 18129, nullptr, nullptr, nullptr, false},
        {"avocado", 49, 6868, nullptr, nullptr, nullptr, false},
        {"scam", 51, 9775, nullptr, nullptr, nullptr, false},
        {"sector", 53, 5447, nullptr, nullptr, nullptr, false},
        {"olive", 55, 7662, nullptr, nullptr, nullptr, false},
        {"lucky", 57, 16667, nullptr, nullptr, nullptr, false},
        {"cunt", 59, 18692, nullptr, nullptr, nullptr, false},
        {"littlelambocoin", 61, 18981, nullptr, nullptr, nullptr, false},
        {"cannabis", 63, 5547, nullptr, nullptr, nullptr, false},
        {"beer", 65, 15592, "beernetwork", nullptr, nullptr, false},
        {"cactus", 67, 11447, nullptr, nullptr, nullptr, false},
        {"fork", 69, 16625, nullptr, nullptr, nullptr, false},
        {"melati", 71, 2447, nullptr, nullptr, nullptr, false},
        {"thyme", 75, 16885, nullptr, nullptr, nullptr, false},
        {"pipscoin", 79, 16339, nullptr, nullptr, nullptr, false},
        {"xcha", 81, 5127, nullptr, nullptr, nullptr, false},
        {"venidium", 83, 5747, nullptr, nullptr, nullptr, false},
        {"mint", 85, 29227, nullptr, nullptr, nullptr, false},
        {"kiwi", 87, 38747, nullptr, nullptr, nullptr, false},
        {"beet", 89, 7788, nullptr, nullptr, nullptr, false},
        {"stor", 91, 8337, nullptr, nullptr, nullptr, false},
        {"goldcoin", 93, 7692, nullptr, nullptr, nullptr, false},
        {"skynet", 95, 9998, nullptr, nullptr, nullptr, false},
        {"salvia", 97, 18523, nullptr, nullptr, nullptr, false},
        {"tranzact", 99, 8652, nullptr, nullptr, nullptr, false},
        {"mogua", 101, 6330, nullptr, nullptr, nullptr, false},
        {"stai", 103, 1692, nullptr, nullptr, nullptr, false},
        {"peas", 105, 8237, nullptr, nullptr, nullptr, false},
        {"lotus", 107, 5947, nullptr, nullptr, nullptr, false},
        {"melon", 109, 4692, nullptr, nullptr, nullptr, false},
        {"kujenga", 111, 8371, nullptr, nullptr, nullptr, false},
        {"aedge", 113, 8959, nullptr, nullptr, nullptr, false},
        {"shibgreen", 115, 18974, nullptr, nullptr, nullptr, false},
        {"ethgreen", 117, 6258, nullptr, nullptr, nullptr, false},
        {"rolls", 119, 6543, nullptr, nullptr, nullptr, false},
        {"bpx", 121, 27914, nullptr, nullptr, nullptr, false},
        {"gold", 125, 14447, nullptr, nullptr, nullptr, false},
        {"profit", 127, 48447, nullptr, nullptr, nullptr, false},
        {"ecostake", 129, 38441, nullptr, nullptr, nullptr, false},
        {"chinilla", 131, 43447, nullptr, nullptr, "vanillanet", false},
        {"petroleum", 132, 33347, nullptr, nullptr, nullptr, false},
        {"moon", 132, 26882, nullptr, nullptr, nullptr, false},
};
// clang-format on

std::vector<ForkInfo> build() {
    std::vector<ForkInfo> forks;
    forks.reserve(std::size(kRows));
    for (const Row& r : kRows) {
        ForkInfo f;
        // Set first, since dirName and exeName below copy it when their column is nullptr.
        // fromLatin1 reads one byte per character, so names in the table have to stay within
        // Latin-1.
        f.name = QString::fromLatin1(r.name);
        f.sort = r.sort;
        f.port = r.port;
        f.dirName = r.dirName ? QString::fromLatin1(r.dirName) : f.name;
        f.exeName = r.exeName ? QString::fromLatin1(r.exeName) : f.name;
        f.network = r.network ? QString::fromLatin1(r.network) : QStringLiteral("mainnet");
        f.eth = r.eth;
        forks.push_back(std::move(f));
    }
    return forks;
}

}  // namespace

std::span<const ForkInfo> forkCatalog() {
    // Built on the first call; the language makes other threads calling at that moment wait for
    // the one build. The vector is const afterwards, so it can be read without a lock.
    static const std::vector<ForkInfo> forks = build();
    return forks;
}

// Compares exactly, row by row: "bpxV3" is found, "bpxv3" gives nullptr. The pointer leads into
// the catalogue's own vector, so the caller must not delete it.
const ForkInfo* findFork(const QString& name) {
    for (const ForkInfo& f : forkCatalog())
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace pw
