// The service manager's notification protocol (sd_notify(3), through
// libsystemd): READY=1 once the service is usable, STATUS= for systemctl
// status, WATCHDOG=1 while it makes progress, STOPPING=1 and RELOADING=1.
// Without $NOTIFY_SOCKET (not started by systemd as Type=notify) every call
// does nothing and returns false.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace uhfcommon {

bool NotifyReady();
bool NotifyStatus(std::string_view status);
bool NotifyWatchdog();
bool NotifyStopping();
bool NotifyReloading();

// How often to feed the watchdog: half of $WATCHDOG_USEC when the watchdog
// is on for this process, else nothing.
std::optional<std::chrono::microseconds> WatchdogPeriod();

}  // namespace uhfcommon
