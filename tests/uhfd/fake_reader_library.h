// A stand-in for the handful of reader-handle calls that uhfd's reader
// worker makes (UHFReaderOpen, UHFReaderStartInventory, ...), linked into
// the worker's tests in place of libuhf. Each call is written down in
// order; what the opens give and how each background inventory runs comes
// from a script, so that a test can have an inventory fall silent for good,
// keep ending rounds, or end by itself as a lost reader does.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace uhfdtest {

enum class Inventory {
    Stalls,        // starts, then never calls back until it is stopped
    Rounds,        // its own thread ends a round every few milliseconds
    EndsByItself,  // its own thread ends it at once with UHF_FAILURE_DEVICE (EIO)
    Hangs          // never calls back, and its stop does not return before FakeRelease()
};

struct FakeScript {
    // Whether the n-th open succeeds (else UHF_FAILURE_DEVICE, ENOENT), and
    // how the n-th inventory started runs; the last entry stands for all
    // that follow.
    std::vector<bool> opens{true};
    std::vector<Inventory> inventories{Inventory::Rounds};
};

// Forgets the calls so far and follows `script` from now on. No reader may
// be open.
void FakeReset(FakeScript script);

// The calls so far, one word each: "open", "open-failed", "start", "stop"
// (a stop of a running inventory), "close", "power", "frequency".
std::vector<std::string> FakeCalls();
// When each of them was made.
std::vector<std::chrono::steady_clock::time_point> FakeCallTimes();
// Waits up to `limit` for `call` to have been made `times` times; whether
// it has.
bool FakeWaitForCall(const std::string& call, std::size_t times, std::chrono::milliseconds limit);
// Lets the stops of Hangs inventories return.
void FakeRelease();

}  // namespace uhfdtest
