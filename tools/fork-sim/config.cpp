// The client's config.yaml: a fresh one on init, plot directories, the farmer peer.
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

// ---------------------------------------------------------------- config.yaml

void writeFreshConfig(const Identity& id) {
    // std::ofstream does not create folders, so the config folder has to exist before the file is
    // opened.
    fs::create_directories(id.configFile().parent_path());
    // The one port goes into both the harvester's peer entry and the farmer section, which keeps
    // the two in agreement.
    const long port = id.scenario.num("farmer_port", 8447);
    std::ofstream out(id.configFile());
    // The & marks name a node and the * marks refer back to it, so each named node must come
    // before its first use.
    out << "self_hostname: &self_hostname \"localhost\"\n"
           "selected_network: &selected_network \"mainnet\"\n"
           "logging: &logging\n"
           "  log_stdout: False\n"
           "  log_filename: \"log/debug.log\"\n"
           "  log_level: \"WARNING\"\n"
           "  log_maxfilesrotation: 7\n"
           "  log_maxbytesrotation: 52428800\n"
           "harvester:\n"
           "  farmer_peers:\n"
           "    - host: *self_hostname\n"
           "      port: "
        << port
        << "\n"
           "  logging: *logging\n"
           "  selected_network: *selected_network\n"
           "  plot_directories: []\n"
           "  parallel_decompressor_count: 0\n"
           "  decompressor_thread_count: 0\n"
           "  use_gpu_harvesting: False\n"
           "farmer:\n"
           "  port: "
        << port
        << "\n"
           "  pool_public_keys: !!set {}\n"
           "  logging: *logging\n";
}

YAML::Node loadConfig(const Identity& id) {
    return YAML::LoadFile(id.configFile().string());
}

void saveConfig(const Identity& id, const YAML::Node& config) {
    YAML::Emitter out;
    out << config;
    // The text goes to a neighbouring file that then takes the config's name, so a reader does not
    // meet a half-written config. The inner block closes the stream, and so flushes it, before the
    // rename.
    const fs::path tmp = id.configFile().string() + ".tmp";
    {
        std::ofstream f(tmp);
        f << out.c_str() << "\n";
    }
    fs::rename(tmp, id.configFile());
}

std::vector<std::string> plotDirectories(const YAML::Node& config) {
    std::vector<std::string> dirs;
    const YAML::Node list = config["harvester"]["plot_directories"];
    // A plot_directories entry that is absent or is not a list gives an empty result instead of an
    // error.
    if (list && list.IsSequence())
        for (const auto& d : list)
            dirs.push_back(d.as<std::string>());
    return dirs;
}

// The node is taken by value, yet the caller sees the change, because a YAML::Node is a handle to
// shared data.
void setPlotDirectories(YAML::Node config, const std::vector<std::string>& dirs) {
    YAML::Node list(YAML::NodeType::Sequence);
    for (const auto& d : dirs)
        list.push_back(d);
    config["harvester"]["plot_directories"] = list;
}

// The farmer the harvester connects to: farmer_peers (2.1.2 on) or farmer_peer.
std::pair<std::string, int> farmerPeer(const YAML::Node& config) {
    const YAML::Node h = config["harvester"];
    YAML::Node peer;
    // A non-empty list wins over the single entry, and only its first element is used.
    if (h["farmer_peers"] && h["farmer_peers"].IsSequence() && h["farmer_peers"].size() > 0)
        peer = h["farmer_peers"][0];
    else if (h["farmer_peer"])
        peer = h["farmer_peer"];
    if (!peer) return {"localhost", 8447};
    return {peer["host"].as<std::string>("localhost"), peer["port"].as<int>(8447)};
}

}  // namespace forksim
