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

struct UHFReader {
    uhf::reader::Reader reader;
    // Serialises the calls on this reader.
    pthread_mutex_t lock;
    // The errno of the reader's last failed call (0 for a reason without
    // one), for UHFReaderLastOsError from any thread.
    std::atomic<std::int32_t> lastOsError;
};

namespace uhf::reader {

// A free handle, made fresh and marked open; null when every one is held.
UHFReader* Acquire();
// Gives an acquired handle back; it must no longer be used.
void Release(UHFReader* handle);
// Whether `handle` is one of the pool's and open.
bool IsOpen(const UHFReader* handle);

}  // namespace uhf::reader
