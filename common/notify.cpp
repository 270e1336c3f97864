#include "notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace uhfcommon {
namespace {

// sd_notify returns 0 when $NOTIFY_SOCKET is unset, a negative errno when
// sending failed, and a positive value when the message went out.
bool Send(const std::string& message) {
    return sd_notify(0, message.c_str()) > 0;
}

}  // namespace

bool NotifyReady() {
    return Send("READY=1");
}

bool NotifyStatus(std::string_view status) {
    std::string line(status);
    // One line: a newline would start another assignment.
    for (char& c : line)
        if (c == '\n') c = ' ';
    return Send("STATUS=" + line);
}

bool NotifyWatchdog() {
    return Send("WATCHDOG=1");
}

bool NotifyStopping() {
    return Send("STOPPING=1");
}

bool NotifyReloading() {
    return Send("RELOADING=1");
}

std::optional<std::chrono::microseconds> WatchdogPeriod() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec / 2);
}

}  // namespace uhfcommon
