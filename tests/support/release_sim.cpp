// A stand-in for a bad release of the program, for the roll-back tests: it
// answers --version as the program its file stands for would ("plotWarden
// v4.0.11", or "plotwarden-headless v4.0.11" from a file named so), so it
// passes the checks made before a hand-over, and then fails at its real
// start the way PW_RELEASE_SIM says: "exit" (status 1), "crash" (abort) or
// "hang" (never confirms, never ends). Plain C library only: it must run from
// any folder on either system.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
    // The release is tried under its download's name, with a bare environment.
    const char* name = std::strstr(argv[0], "headless") ? "plotwarden-headless" : "plotWarden";
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s v4.0.11\n", name);
            return 0;
        }
    const char* how = std::getenv("PW_RELEASE_SIM");
    if (how && std::strcmp(how, "crash") == 0) std::abort();
    if (how && std::strcmp(how, "hang") == 0)
        for (;;) {
#ifdef _WIN32
            Sleep(1000);
#else
            sleep(1);
#endif
        }
    std::fprintf(stderr, "release stand-in: failing at start\n");
    return 1;
}
