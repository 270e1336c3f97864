// uhf-sim: the simulated reader module on a pseudo-terminal.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void Usage(FILE* out) {
    std::fputs(
        "usage: uhf-sim [options]\n"
        "Plays a UHF RFID reader module on a pseudo-terminal until interrupted.\n\n"
        "  --tags N          number of random tags (default 5)\n"
        "  --seed S          seed of the random tags (default 1)\n"
        "  --driver PATH     also create the I/O driver substitute (a FIFO) at PATH;\n"
        "                    the module then answers only once powered up and routed\n"
        "  --baud RATE       pace the module's bytes as a line at RATE baud would\n"
        "  --trace           print every frame both ways\n"
        "  --show-passwords  show passwords in the trace instead of ********\n"
        "  --help            this text\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    uhfsim::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "uhf-sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--tags") {
            options.module.tagCount = std::strtoul(value(), nullptr, 10);
        } else if (a == "--seed") {
            options.module.seed = std::strtoull(value(), nullptr, 10);
        } else if (a == "--driver") {
            options.driverPath = value();
        } else if (a == "--baud") {
            options.lineBaud = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        } else if (a == "--trace") {
            options.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
        } else if (a == "--show-passwords") {
            options.showPasswords = true;
        } else {
            std::fprintf(stderr, "uhf-sim: unknown option %s\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }
    uhfsim::Server server(options);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "uhf-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("UHF_DEVICE_COM4=%s\n", server.devicePath().c_str());
    if (!server.driverPath().empty()) std::printf("UHF_DEVICE_MIO1=%s\n", server.driverPath().c_str());
    std::fflush(stdout);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    while (!g_stop) pause();
    server.Stop();
    return 0;
}
