// The reader handles: a fixed pool of UHF_READER_MAX readers, zero until
// opened, so that no handle ever needs the heap. A UHFReader* a caller holds
// points at one of them. Each handle serialises the calls made on it with
// its own lock; calls on different handles run in parallel.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "reader/reader.h"
#include "uhf.h"

namespace uhf::reader {

// A background inventory's course: Idle, Running once started, Stopping
// once a stop is asked for, Joinable once its thread has called onEnd and
// has nothing left to do but end.
enum class Inventory : std::uint8_t { Idle, Running, Stopping, Joinable };

}  // namespace uhf::reader

struct UHFReader {
    uhf::reader::Reader reader;
    // Serialises the calls on this reader; held while a call uses the port,
    // never while a callback runs or a thread is joined.
    pthread_mutex_t lock;
    // The errno of the reader's last failed call (0 for a reason without
    // one), for UHFReaderLastOsError from any thread.
    std::atomic<std::int32_t> lastOsError;
    // The reader bound to the calling thread before the running call bound
    // this one (under `lock`).
    uhf::reader::Reader* boundBefore;

    // The background inventory (inventory_thread.h). The fields below the
    // state are written under `lock` while it is Idle, and by the thread
    // while it runs.
    std::atomic<uhf::reader::Inventory> inventory;
    pthread_t thread;
    // A caller is joining the thread (with `lock` let go); `joined` is
    // signalled when it has, `joins` counts the joins done and
    // `joinedReason` is the reason the last joined inventory ended with
    // (all three under `lock`).
    bool joining;
    pthread_cond_t joined;
    std::uint32_t joins;
    std::int32_t joinedReason;
    // A close is under way: no inventory may start.
    bool closing;
    UHFInventoryCallbacks callbacks;
    std::uint8_t withArgument;
    std::uint8_t argument;
    // Why the running inventory ended, written by its thread before onEnd.
    std::int32_t endReason;
};

namespace uhf::reader {

// A free handle, made fresh and marked open; null when every one is held.
UHFReader* Acquire();
// Gives an acquired handle back; it must no longer be used.
void Release(UHFReader* handle);
// Whether `handle` is one of the pool's and open.
bool IsOpen(const UHFReader* handle);

}  // namespace uhf::reader
