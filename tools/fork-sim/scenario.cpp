// The scenario file and who this client is (fork, executable, root, version).
#include "fork_sim.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace forksim {

// Each line is split at its first '=', so "a=b=c" gives key "a" the value "b=c". Nothing is
// trimmed, and a repeated key keeps its last value. A file that cannot be opened yields an empty
// scenario, so lookups fall back to their defaults.
Scenario loadScenario(const fs::path& file) {
    Scenario s;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        s.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return s;
}

// Version as three numbers for comparisons ("2.4.4" -> {2,4,4}).
std::vector<int> versionParts(const std::string& v) {
    std::vector<int> parts;
    std::stringstream ss(v);
    std::string p;
    while (std::getline(ss, p, '.')) {
        // stoi reads leading digits only, so "4rc1" counts as 4. A part without leading digits
        // throws and becomes 0, which keeps the later parts in their places.
        try {
            parts.push_back(std::stoi(p));
        } catch (...) {
            parts.push_back(0);
        }
    }
    while (parts.size() < 3)
        parts.push_back(0);
    return parts;
}

// The result goes in front of "_ROOT" in identify(). The fork "ssd" has a fixed prefix whatever
// its executable is called; otherwise "abc" becomes "ABC".
std::string envPrefix(const std::string& fork, const std::string& exe) {
    if (fork == "ssd") return "SSDCOIN";
    std::string p = exe;
    for (char& c : p)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return p;
}

Identity identify() {
    Identity id;
    std::error_code ec;
    id.exeFile = os::selfExe();
    id.exeDir = id.exeFile.parent_path();
    id.fork = id.exeDir.filename().string();
    // "chia" also for "chia.exe": it names the client's loggers and root.
    id.exe = id.exeFile.extension() == ".exe" ? id.exeFile.stem().string()
                                              : id.exeFile.filename().string();
    const std::string prefix = envPrefix(id.fork, id.exe);
    const char* root = std::getenv((prefix + "_ROOT").c_str());
    // An empty variable counts as unset. For an executable "abc" the order is ABC_ROOT, CHIA_ROOT,
    // then .abc/mainnet in the home folder.
    if (!root || !*root) root = std::getenv("CHIA_ROOT");
    if (root && *root) {
        id.root = root;
    } else {
        id.root = os::homeFolder() / ("." + id.exe) / "mainnet";
    }
    id.scenario = loadScenario(id.exeDir / "fork-sim.scenario");
    id.version = id.scenario.get("version", "1.2.3");
    id.ver = versionParts(id.version);
    return id;
}

// A version set in the scenario wins. Otherwise the name of a metadata entry beside the executable
// tells it: "chia_blockchain-2.4.4.dist-info" has 31 characters, less 16 for the prefix and 10 for
// the suffix, leaving the 5 of "2.4.4". With no match, or a folder that cannot be read, the
// default from identify() stands.
std::string installedVersion(const Identity& id) {
    if (!id.scenario.get("version").empty()) return id.version;
    const std::string prefix = id.exe + "_blockchain-", suffix = ".dist-info";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(id.exeDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    }
    return id.version;
}

}  // namespace forksim
