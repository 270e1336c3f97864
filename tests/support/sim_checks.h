// Checks on the simulated module for the tests that run it: what it
// received, and (from wait_for.h) waiting until something holds.
// Header-only, like test_bytes.h.
#pragma once

#include <cstdint>
#include <vector>

#include "server.h"
#include "wait_for.h"

namespace uhftest {

// The index of the last frame `sim` received (0: none yet): a mark to list
// what comes after it.
inline std::uint64_t LastReceived(const uhfsim::Server& sim) {
    const auto frames = sim.received();
    return frames.empty() ? 0 : frames.back().index;
}

// The wire bytes of every frame `sim` received after the mark.
inline std::vector<uhfsim::Bytes> ReceivedWire(const uhfsim::Server& sim, std::uint64_t mark) {
    std::vector<uhfsim::Bytes> out;
    for (const uhfsim::ReceivedFrame& f : sim.ReceivedSince(mark)) out.push_back(f.wire);
    return out;
}

// The PC+EPC blocks of `sim`'s visible tags, in the order it reports them.
inline std::vector<uhfsim::Bytes> VisibleBlocks(uhfsim::Server& sim) {
    return sim.With([](uhfsim::Module& m) {
        std::vector<uhfsim::Bytes> blocks;
        for (std::size_t i : m.state().VisibleTags()) blocks.push_back(m.state().tags[i].PcEpc());
        return blocks;
    });
}

}  // namespace uhftest
