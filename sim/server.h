// The simulated module on a pseudo-terminal. The server holds the master
// side, runs the module in a thread of its own and serves the slave side
// to clients as their serial device; optionally it also provides the I/O
// control driver substitute, a FIFO that takes three-byte records.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "module.h"

namespace uhfsim {

struct ServerOptions {
    ModuleConfig module;
    // Path at which to create the driver substitute (a FIFO). Empty: none,
    // and the module is powered all the time.
    std::string driverPath;
    // Line rate to pace the module's bytes as a real line would (10 bits a
    // byte); 0 sends as fast as the pseudo-terminal takes them.
    unsigned lineBaud = 0;
    // Receives one readable line per frame in either direction; empty: no trace.
    std::function<void(const std::string&)> trace;
    bool showPasswords = false;
};

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the pseudo-terminal (and the driver FIFO) and starts the
    // module's thread. False, with a reason, when that fails.
    bool Start(std::string* error = nullptr);
    // Stops the thread and removes everything Start created. Idempotent.
    void Stop();

    // The slave side: what a client opens as its serial device.
    const std::string& devicePath() const { return devicePath_; }
    const std::string& driverPath() const { return options_.driverPath; }

    // Runs `f` on the module under the server's lock.
    template <class F>
    auto With(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(module_);
    }

    // Requests decoded so far, and frames dropped as malformed.
    std::size_t requests() const { return requests_.load(); }
    std::size_t malformed() const { return malformed_.load(); }

private:
    void Run();
    void Trace(const char* direction, std::span<const std::uint8_t> raw, const std::string& note);

    ServerOptions options_;
    Module module_;
    std::mutex mutex_;
    std::thread thread_;
    std::string devicePath_;
    int master_ = -1;
    int slaveKeeper_ = -1;   // keeps the slave side alive between clients
    int wake_[2] = {-1, -1};
    int driverRead_ = -1;
    int driverKeeper_ = -1;  // a writer of our own, so the FIFO never reads EOF
    bool running_ = false;
    std::atomic<std::size_t> requests_{0};
    std::atomic<std::size_t> malformed_{0};
};

}  // namespace uhfsim
