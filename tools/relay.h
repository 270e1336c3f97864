// The relay that --trace puts between the library and a real port: a
// pseudo-terminal of the tool's own, which the library opens as its serial
// device, and a thread that forwards every byte to the port and back and
// prints the frames it sees. The library needs no change to be traced.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>
#include <thread>

namespace uhftool {

class Relay {
  public:
    Relay() = default;
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Opens `port` exclusively at `baud` and creates the pseudo-terminal;
    // throws DeviceError with the reason when either fails. As the library, it
    // refuses a user's terminal (this process's controlling terminal, the
    // console, a virtual console) and gives the port its settings back when
    // it stops.
    void Start(const std::string& port, std::uint32_t baud);
    void Stop();
    // What the library opens instead of the port.
    const std::string& devicePath() const { return slavePath_; }

  private:
    void Run();

    std::string slavePath_;
    int port_ = -1;
    termios portSettings_{};  // the port's settings before the relay set it
    bool restorePort_ = false;
    int master_ = -1;
    int slaveKeeper_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace uhftool
