// uhfd: UHF RFID readers as a service, tag presence as MQTT messages.
#include <cstdio>
#include <variant>

#include "log.h"
#include "mqtt_client.h"
#include "service.h"
#include "service_config.h"
#include "signals.h"

int main(int argc, char** argv) {
    // First, before any thread: the signals become events of the main loop.
    uhfcommon::SignalEvents signals;
    auto parsed = uhfd::ParseCommandLine(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const uhfd::CommandLine& line = std::get<uhfd::CommandLine>(parsed);
    if (line.verbose) uhfcommon::SetLogLevel(uhfcommon::LogLevel::Debug);
    uhfd::Resolved resolved = uhfd::Resolve(line);
    if (!resolved.config) {
        for (const std::string& p : resolved.problems)
            uhfcommon::Log(uhfcommon::LogLevel::Error, "config-error", {{"problem", p}});
        return 1;
    }
    uhfd::MqttLibraryInit();
    int status;
    {
        uhfd::Service service(line, std::move(*resolved.config), signals);
        status = service.Run();
    }
    uhfd::MqttLibraryCleanup();
    return status;
}
