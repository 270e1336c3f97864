/*
 * Splits the bytes passing each way between library and module into frames and runs of stray
 * bytes, and words each as a trace line. Each direction keeps its own decoder and buffers, so
 * interleaved traffic does not mix, while one describer is shared by both. Push takes bytes in the
 * order they passed; Flush empties what a silence left unfinished.
 */
#include "wire_trace.h"

#include <unistd.h>

namespace uhftool {
namespace {

constexpr std::uint8_t kStart = 0xAA;
constexpr std::uint8_t kEscape = 0xFF;
// A run of noise is shown in pieces of this size.
constexpr std::size_t kStrayShown = 256;

// The unstuffed bytes of a frame cut short: each escape stands for the byte
// after it.
uhfsim::Bytes Unstuff(const uhfsim::Bytes& wire) {
    // AA 01 FF AA 02 gives AA 01 AA 02; an escape with nothing after it is dropped.
    uhfsim::Bytes raw;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (i > 0 && wire[i] == kEscape) {
            if (++i == wire.size()) break;
        }
        raw.push_back(wire[i]);
    }
    return raw;
}

}  // namespace

std::string TraceText(const std::string& simulatorLine) {
    std::string text = simulatorLine;
    // Searching back from position 0 matches only at the very start, so the same text later in the
    // line stays.
    if (text.rfind("[sim] ", 0) == 0) text.erase(0, 6);
    return text;
}

void PrintTrace(const std::string& line) {
    const std::string text = "trace: " + line + "\n";
    // The result is dropped on purpose: a failed write loses a trace line but does not stop the
    // command.
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text.data(), text.size());
}

std::string WireTracer::Line(bool toModule, const uhfsim::Bytes& raw, const std::string& note) {
    return TraceText(describe_.Line(toModule, raw, note));
}

std::optional<std::string> WireTracer::Push(bool toModule, std::uint8_t byte) {
    Direction& d = ways_[toModule ? 1 : 0];
    const bool wasInFrame = d.inFrame;
    if (auto result = d.decoder.Push(byte)) {
        // The decoder ended a frame; a start byte that cut it off begins
        // the next one.
        d.inFrame = byte == kStart;
        d.wire.assign(d.inFrame ? 1 : 0, kStart);
        return Line(toModule, result->raw, result->error);
    }
    // The decoder has already seen this byte; the copy in wire serves only Flush, should the frame
    // never end.
    if (wasInFrame) {
        d.wire.push_back(byte);
        return std::nullopt;
    }
    if (byte == kStart) {
        d.inFrame = true;
        d.wire.assign(1, kStart);
        // The start byte closes a run of noise, so stray is empty whenever a frame is open.
        if (d.stray.empty()) return std::nullopt;
        std::string line = Line(toModule, d.stray, "bytes outside a frame");
        d.stray.clear();
        return line;
    }
    d.stray.push_back(byte);
    if (d.stray.size() < kStrayShown) return std::nullopt;
    std::string line = Line(toModule, d.stray, "bytes outside a frame");
    d.stray.clear();
    return line;
}

std::vector<std::string> WireTracer::Flush() {
    std::vector<std::string> lines;
    // Requests go first, since the shared describer reads an answer by the request before it.
    for (const bool toModule : {true, false}) {
        Direction& d = ways_[toModule ? 1 : 0];
        if (!d.stray.empty()) lines.push_back(Line(toModule, d.stray, "bytes outside a frame"));
        d.stray.clear();
        if (d.inFrame) {
            lines.push_back(
                Line(toModule, Unstuff(d.wire), "incomplete: the line fell silent in the frame"));
            // Without the reset, the next byte would be taken as a continuation of the abandoned
            // frame.
            d.decoder.Reset();
            d.inFrame = false;
            d.wire.clear();
        }
    }
    return lines;
}

}  // namespace uhftool
