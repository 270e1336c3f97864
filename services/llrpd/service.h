// The daemon's loop: the listening socket, one client at a time, the
// module (opened again with backoff when lost, while the client stays
// connected), the reader's timers and the signals, all on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backoff.h"
#include "codec/frame.h"
#include "module_uhf.h"
#include "options.h"
#include "reader.h"
#include "signals.h"

namespace llrpd {

class Service {
  public:
    explicit Service(const Options& options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds and listens; false with the reason when it cannot.
    bool Listen(std::string* error);
    // Serves until SIGTERM or SIGINT; the exit status.
    int Run(uhfcommon::SignalEvents& signals);

  private:
    Options options_;
    UhfModule module_;
    LlrpReader reader_;
    uhfcommon::Backoff backoff_;
    int64_t reopenAt_ = 0;  // monotonic microseconds
    bool wasLost_ = false;
    int listen_ = -1;
    int client_ = -1;
    std::string peer_;
    std::string address_;
    codec::FrameReader frames_;
    std::vector<uint8_t> out_;
    size_t written_ = 0;
    bool closing_ = false;

    void OpenModule(Time now);
    void ModuleLost(int32_t reason, Time now);
    void Accept(Time now);
    void ReadClient(Time now);
    void DropClient(Time now, const char* why);
    void Flush(Time now);
    void Status();
};

// The clocks the reader runs on.
Time Now();

}  // namespace llrpd
