// Waiting for what a child process or another thread does in its own time:
// a condition checked every 10 ms until it holds or a limit has passed.
// Header-only, like tied_child.h.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace uhftest {

// Checks `ready` every 10 ms until it holds or `limit` has passed. Gives
// whether it came; the checks after it may show that as well.
inline bool WaitFor(const std::function<bool()>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace uhftest
