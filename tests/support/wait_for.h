// Waiting for what the simulated module, a child process or another thread
// does in its own time: a condition checked every millisecond until it
// holds or a limit has passed. Header-only, like tied_child.h.
#pragma once

#include <chrono>
#include <thread>

namespace uhftest {

// Checks `ready` every millisecond until it holds or `limit` has passed.
// Gives whether it came; the checks after it may show that as well.
template <class F>
bool WaitUntil(F ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace uhftest
