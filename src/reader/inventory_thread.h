// The background inventory of a reader handle: its thread, its rounds and
// the stop that always returns.
//
// The course: Idle -> Running (started) -> Stopping (a stop asked for) ->
// Joinable (onEnd has returned) -> Idle (joined). A stop from the thread
// itself (inside a callback) only asks; a stop from any other thread asks,
// then joins, without holding the handle's lock while it waits. A thread
// that ended by itself is joined by the next call on the handle. No lock is
// held while a callback runs.
#pragma once

#include <cstdint>

#include "reader/pool.h"
#include "uhf.h"

namespace uhf::reader {

// Whether the calling thread is `h`'s inventory thread (a callback of it).
bool OnInventoryThreadOf(const UHFReader* h);

// With `h`'s lock held: joins a thread that has ended; true when no
// inventory runs on `h`.
bool InventoryIdle(UHFReader* h);

// With `h`'s lock held and no inventory running: starts one (see
// UHFReaderStartInventory). The reason; once it is UHF_OK the reader's
// state belongs to the thread until it is joined.
std::int32_t StartInventory(UHFReader* h, std::uint8_t withArgument, std::uint8_t argument,
                            const UHFInventoryCallbacks& callbacks);

// From any thread but `h`'s inventory thread, without `h`'s lock: stops and
// joins the inventory, if one runs. The reason it ended with, UHF_OK when
// none ran.
std::int32_t StopAndJoin(UHFReader* h);

// From `h`'s inventory thread: asks it to stop once the callback returns.
void AskToStop(UHFReader* h);

}  // namespace uhf::reader
