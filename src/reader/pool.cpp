#include "reader/pool.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace uhf::reader {
namespace {

// Room for one handle: zero bytes until Acquire makes a handle there, so
// that the pool takes no room in the library's file.
union HandleRoom {
    char unused = 0;
    UHFReader handle;
};

constinit HandleRoom g_pool[UHF_READER_MAX] = {};
// Which handles are open; changed under the pool's lock.
constinit std::atomic<bool> g_open[UHF_READER_MAX] = {};
constinit pthread_mutex_t g_poolLock = PTHREAD_MUTEX_INITIALIZER;
// Where the search for a free handle starts: after the one taken last, so
// that a closed handle stays unused for as long as others are free and a
// stale pointer to it fails as one that is not open.
constinit std::size_t g_next = 0;

class PoolLock {
  public:
    PoolLock() { pthread_mutex_lock(&g_poolLock); }
    ~PoolLock() { pthread_mutex_unlock(&g_poolLock); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
};

constexpr std::size_t kNotInPool = UHF_READER_MAX;

// The index of the pool's handle at `handle`, or kNotInPool for any other
// address.
std::size_t IndexOf(const UHFReader* handle) {
    const auto at = reinterpret_cast<std::uintptr_t>(handle);
    const auto first = reinterpret_cast<std::uintptr_t>(&g_pool[0]);
    if (at < first || at >= first + sizeof g_pool || (at - first) % sizeof(HandleRoom) != 0)
        return kNotInPool;
    return (at - first) / sizeof(HandleRoom);
}

}  // namespace

UHFReader* Acquire() {
    PoolLock lock;
    for (std::size_t n = 0; n < UHF_READER_MAX; ++n) {
        const std::size_t i = (g_next + n) % UHF_READER_MAX;
        if (g_open[i].load()) continue;
        UHFReader* h = new (&g_pool[i].handle) UHFReader{
            .reader = {},
            .lock = PTHREAD_MUTEX_INITIALIZER,
            .lastOsError = 0,
            .boundBefore = nullptr,
            .inventory = Inventory::Idle,
            .thread = {},
            .joining = false,
            .joined = PTHREAD_COND_INITIALIZER,
            .joins = 0,
            .joinedReason = UHF_OK,
            .closing = false,
            .callbacks = {},
            .withArgument = 0,
            .argument = 0,
            .endReason = UHF_OK,
        };
        g_open[i].store(true);
        g_next = i + 1;
        return h;
    }
    return nullptr;
}

void Release(UHFReader* handle) {
    PoolLock lock;
    const std::size_t i = IndexOf(handle);
    if (i != kNotInPool) g_open[i].store(false);
}

bool IsOpen(const UHFReader* handle) {
    const std::size_t i = IndexOf(handle);
    return i != kNotInPool && g_open[i].load();
}

}  // namespace uhf::reader
