// uhf-llrpd: the module as an LLRP 1.0.1 reader (docs/llrp.md).
#include <exception>
#include <iostream>

#include "daemon_config.h"
#include "log.h"
#include "notify.h"
#include "service.h"
#include "signals.h"

int main(int argc, char** argv) {
    try {
        // Before any thread: the signals are read from a descriptor.
        uhfcommon::SignalEvents signals;
        auto parsed = llrpd::ParseOptions(argc, argv);
        if (const int* status = std::get_if<int>(&parsed)) return *status;
        const llrpd::Options& options = std::get<llrpd::Options>(parsed);
        llrpd::Service server(options);
        std::string error;
        if (!server.Listen(&error)) {
            uhfcommon::Log(uhfcommon::LogLevel::Error, "listen-failed", {{"error", error}});
            return 1;
        }
        uhfcommon::NotifyReady();
        return server.Run(signals);
    } catch (const std::exception& e) {
        std::cerr << "uhf-llrpd: " << e.what() << "\n";
        return 1;
    }
}
