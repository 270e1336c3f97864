// The frames of --trace. Both ways of tracing print the same lines, made by
// the simulator's decoder (sim/trace.h): the simulated module started by
// --simulate traces itself, and the relay in front of a real port feeds
// what passes through it to a WireTracer. The arrows are the simulator's:
// they point the way the frame goes with the module on the left, "<-" a
// request to the module, "->" a frame from it.
// Passwords, and the words read from or written to the reserved bank, show
// as ********.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol.h"
#include "trace.h"

namespace uhftool {

// A line of the simulator's trace without the prefix "[sim] " it may carry.
std::string TraceText(const std::string& simulatorLine);

// Writes "trace: LINE" to stderr in one write, so that the lines of the
// relay's thread and the tool's never run into each other.
void PrintTrace(const std::string& line);

// Reads frames off the bytes that pass between the library and a real
// module, both ways.
class WireTracer {
  public:
    // Feeds one byte as it went over the line (`toModule`: written by the
    // library); returns a trace line when a frame, good or broken, or a run
    // of bytes outside any frame has ended.
    std::optional<std::string> Push(bool toModule, std::uint8_t byte);
    // The line fell silent: what is left half-way, one line per direction.
    std::vector<std::string> Flush();

  private:
    struct Direction {
        uhfsim::Decoder decoder;
        bool inFrame = false;
        uhfsim::Bytes wire;   // the frame so far, as it came
        uhfsim::Bytes stray;  // bytes outside a frame
    };
    std::string Line(bool toModule, const uhfsim::Bytes& raw, const std::string& note);

    // One decoder for both ways: an answer is read by the request before it.
    uhfsim::TraceDecoder describe_;
    Direction ways_[2];  // [1]: to the module
};

}  // namespace uhftool
