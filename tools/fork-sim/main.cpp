// A stand-in for a Chia fork's command-line client, for tests and the demo.
//
// Installed as <base>/blockchain/<fork>/<exe> (a copy, so that the process
// scan sees the path), it answers the commands plotWarden issues with the
// lines real clients print, keeps a config.yaml under its root, and runs a
// daemon and a harvester process that write debug.log in the real format and
// really connect to the farmer over TCP. Like real clients up to 2.4.2, the
// daemon inherits the caller's output streams, so a caller that waits for
// end-of-file hangs.
//
// A scenario file <exe folder>/fork-sim.scenario (key=value lines) changes
// the behaviour; its keys are read where they act (grep scenario.).
#include "fork_sim.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

using namespace forksim;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "Usage: <client> init|configure|start|stop|plots|version ..." << std::endl;
        return 2;
    }
    if (args[0] == "farmer")
        return runFarmer(std::vector<std::string>(args.begin() + 1, args.end()));
    if (args[0] == "history")
        return runHistory(std::vector<std::string>(args.begin() + 1, args.end()));
    Identity id = identify();
    try {
        const std::string cmd = args[0];
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (cmd == "_harvester") return runHarvester(id);
        if (cmd == "_daemon") return runDaemon(id);
        if (const long delay = id.scenario.num("delay_ms." + cmd, 0)) sleepMs(delay);
        if (cmd == "version") {
            if (failStep(id, "version")) return 1;
            std::cout << installedVersion(id) << std::endl;
            return 0;
        }
        if (cmd == "init") return cmdInit(id, rest);
        if (cmd == "configure") return cmdConfigure(id, rest);
        if (cmd == "plots") return cmdPlots(id, rest);
        if (cmd == "start" || cmd == "stop") {
            const bool restart = std::find(rest.begin(), rest.end(), "-r") != rest.end();
            if (std::find(rest.begin(), rest.end(), "harvester") == rest.end()) {
                std::cerr << "Only the harvester service is simulated" << std::endl;
                return 2;
            }
            if (failStep(id, cmd)) return 1;
            return cmd == "start" ? startHarvester(id, restart) : stopHarvester(id);
        }
        std::cerr << "Unknown command: " << cmd << std::endl;
        return 2;
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
        return 1;
    }
}
