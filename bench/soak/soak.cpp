// The soak: the shipped library against the simulated module with faults
// on every kind of frame it sends (noise, corrupted, cut and dropped bytes,
// late, oversized and long-length answers, answers in the wrong form or with
// the wrong code, trickled bytes, an unplugged line), for tens of thousands
// of exchanges across every operation, half in plain and half in CRC form.
//
// After each call the soak takes from the simulator the frames it meant to
// send and works out from them what the operation had to hand out. Counted:
//   accepted       the operation returned 1
//   wrong          ... with out-parameters that differ from what the meant
//                  frame says (plain form: corruptions that the protocol
//                  itself cannot detect; CRC form: must be 0, but for
//                  frames a fault sent in plain form, which the
//                  receive-only operations take in either form)
//   refused        the operation returned 0 on a frame a fault hit
//   declined       the operation returned 0 on clean frames that its rules
//                  refuse (a wrong kill password, the end of a stream)
//   late           the operation returned 0 after waiting out its deadline
//                  for an answer that the module began to send only later
//                  (the simulator's thread was slow: a loaded machine)
//   lost           the operation returned 0 although no fault touched any
//                  frame of the call and the meant answer passes (must be 0)
//   dirty          an out-parameter written on a failure path (must be 0)
// A wrong answer on a call that no fault touched fails the run in either
// form.
// It reconnects after every unplugged line (each must succeed; the
// handshake of the reconnect is an exchange of its own) and checks that
// file descriptors, heap in use and resident memory stay flat from a
// baseline taken once the simulator's records of recent frames are full.
// The frames of a call are taken once the simulator says the module has
// finished sending for it (its request received, every frame it produced
// or planned, such as a stream's paced reports, written), so that no frame
// of one call is judged with the next, however loaded the machine.
//
//   uhf-soak [--seconds N] [--exchanges N] [--seed N] [--quiet]
//
// Exit status 1 on a wrong answer from a frame sent in CRC form, a lost
// answer, a dirty out-parameter, a failed recovery, a module that did not
// finish sending within kFinishLimit, or growth of descriptors or memory.
#include <dirent.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "server.h"
#include "uhf.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint8_t kCanary = 0xC5;

std::size_t PcEpcLength(std::uint8_t first) {
    return (first >> 3) * 2u + 2u;
}
std::uint16_t Word(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint16_t>(high << 8 | low);
}

// --- what an operation hands out ----------------------------------------------

// The out-parameters of one call, each canary-filled before it.
struct Outs {
    std::vector<Bytes> bufs;
    // Written on failure paths too (error code, status): not checked there.
    std::vector<bool> always;

    explicit Outs(std::initializer_list<std::pair<std::size_t, bool>> buffers) {
        for (auto [size, everyPath] : buffers) {
            bufs.emplace_back(size, kCanary);
            always.push_back(everyPath);
        }
    }
    std::uint8_t* operator[](std::size_t i) { return bufs[i].data(); }
    bool operator==(const Outs& o) const { return bufs == o.bufs; }
    // Every buffer that is written only on success still holds the canary.
    bool Clean() const {
        for (std::size_t i = 0; i < bufs.size(); ++i)
            if (!always[i] && std::any_of(bufs[i].begin(), bufs[i].end(),
                                          [](std::uint8_t b) { return b != kCanary; }))
                return false;
        return true;
    }
};

// A frame as the module meant it: its code, status and data, and the raw
// frame (for the one operation that reads a byte by its frame position).
struct Meant {
    std::uint8_t code = 0;
    std::uint8_t status = 0;
    Bytes data;
    Bytes raw;
    std::uint32_t lengthValue = 0;
    bool hasStatus = false;

    bool HighBit() const { return hasStatus && !(status & 0x80); }
    bool Has(std::size_t n) const { return data.size() >= n; }
    bool PcEpcFits(std::size_t at) const { return Has(at + 1) && Has(at + PcEpcLength(data[at])); }
    std::uint8_t TagErrorCode() const {
        if (hasStatus && (status & 0x81) == 0x81 && Has(1)) return data[0];
        return 0xFF;
    }
};

Meant FromSent(const uhfsim::SentFrame& s) {
    Meant m;
    m.code = s.intended.code;
    if (!s.intended.payload.empty()) {
        m.hasStatus = true;
        m.status = s.intended.payload[0];
        m.data.assign(s.intended.payload.begin() + 1, s.intended.payload.end());
    }
    // The meant bytes without their stuffing.
    const Bytes& w = s.intendedWire;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] == 0xFF && i + 1 < w.size() && i != 0) ++i;
        m.raw.push_back(w[i]);
    }
    if (m.raw.size() > 2)
        m.lengthValue = (m.raw[1] & 0x80) ? (m.raw[1] & 0x7Fu) * 128u + m.raw[2] : m.raw[1];
    return m;
}

void Copy(std::uint8_t* to, const Bytes& from, std::size_t at, std::size_t count) {
    if (count) std::memcpy(to, from.data() + at, count);
}

// --- the operations -------------------------------------------------------------

struct Tag {
    Bytes pcEpc;
};

struct Context {
    Tag tag;
    std::uint32_t round = 0;
};

// One operation: how to call it, and what it must hand out given the frame
// the module meant to send in answer (nullopt: expect nothing to succeed).
struct Operation {
    const char* name;
    std::uint8_t code;  // plain code of the request; answers echo it
    std::function<Outs()> fresh;
    std::function<std::uint8_t(Context&, Outs&)> call;
    std::function<bool(const Meant&, Outs&)> expect;  // fills the expected outs; true: success
};

const std::uint8_t kPassword[4] = {0, 0, 0, 0};
const std::uint8_t kWrongPassword[4] = {0x12, 0x34, 0x56, 0x78};
const std::uint8_t kLockNothing[3] = {0x00, 0x00, 0x00};

bool TagRule(const Meant& m, Outs& e, std::size_t errorAt) {
    e[errorAt][0] = m.HighBit() ? 0xFF : m.TagErrorCode();
    return m.HighBit();
}

std::vector<Operation> RequestOperations() {
    std::vector<Operation> ops;
    ops.push_back({"GetPower", 0x01,
                   [] {
                       return Outs{{1, false}};
                   },
                   [](Context&, Outs& o) { return UHFGetPower(o[0]); },
                   [](const Meant& m, Outs& e) {
                       if (!m.HighBit() || !m.Has(1)) return false;
                       e[0][0] = m.data[0];
                       return true;
                   }});
    ops.push_back({"SetPower", 0x02, [] { return Outs{}; },
                   [](Context&, Outs&) { return UHFSetPower(0x1E); },
                   [](const Meant& m, Outs&) { return m.HighBit(); }});
    ops.push_back(
        {"GetFrequency", 0x05,
         [] {
             return Outs{{1, false}, {1, false}, {2, false}, {1, false}, {1, false}, {1, false}};
         },
         [](Context&, Outs& o) { return UHFGetFrequency(o[0], o[1], o[2], o[3], o[4], o[5]); },
         [](const Meant& m, Outs& e) {
             if (!m.HighBit() || !m.Has(7)) return false;
             Copy(e[0], m.data, 0, 1);
             Copy(e[1], m.data, 1, 1);
             Copy(e[2], m.data, 2, 2);
             Copy(e[3], m.data, 4, 1);
             Copy(e[4], m.data, 5, 1);
             Copy(e[5], m.data, 6, 1);
             return true;
         }});
    ops.push_back({"SetFrequency_EX", 0x06, [] { return Outs{}; },
                   [](Context& c, Outs&) { return UHFSetFrequency_EX(c.round % 4); },
                   [](const Meant& m, Outs&) { return m.HighBit(); }});
    ops.push_back({"SetFrequency", 0x06, [] { return Outs{}; },
                   [](Context&, Outs&) {
                       const std::uint8_t pair[2] = {0x69, 0x05};
                       return UHFSetFrequency(0x00, 0x01, pair, 0x10, 0x02, 0x00);
                   },
                   [](const Meant& m, Outs&) { return m.HighBit(); }});
    ops.push_back({"GetVersion", 0x07,
                   [] {
                       return Outs{{6, false}, {3, false}};
                   },
                   [](Context&, Outs& o) { return UHFGetVersion(o[0], o[1]); },
                   [](const Meant& m, Outs& e) {
                       if (!m.HighBit() || !m.Has(9)) return false;
                       Copy(e[0], m.data, 0, 6);
                       Copy(e[1], m.data, 6, 3);
                       return true;
                   }});
    using Query = std::uint8_t (*)(std::uint8_t*);
    for (const auto& [name, code, q] :
         {std::tuple{"ReadCommand", std::uint8_t{0x08}, Query{UHFReadCommand}},
          std::tuple{"ReadStatus", std::uint8_t{0x09}, Query{UHFReadStatus}}}) {
        // Clang 14 cannot capture a structured binding: capture a copy.
        const Query query = q;
        ops.push_back({name, code,
                       [] {
                           return Outs{{1, false}};
                       },
                       [query](Context&, Outs& o) { return query(o[0]); },
                       [](const Meant& m, Outs& e) {
                           if (!m.hasStatus || m.status != 0 || !m.Has(1)) return false;
                           e[0][0] = m.data[0];
                           return true;
                       }});
    }
    ops.push_back({"InventorySingle", 0x18,
                   [] {
                       return Outs{{1, false}, {64, false}};
                   },
                   [](Context&, Outs& o) { return UHFInventorySingle(o[0], o[1]); },
                   [](const Meant& m, Outs& e) {
                       if (!m.HighBit() || !m.PcEpcFits(0)) return false;
                       const std::size_t n = PcEpcLength(m.data[0]);
                       e[0][0] = static_cast<std::uint8_t>(n);
                       Copy(e[1], m.data, 0, n);
                       return true;
                   }});
    ops.push_back({"ReadData", 0x13,
                   [] {
                       return Outs{{8, false}, {1, true}};
                   },
                   [](Context& c, Outs& o) {
                       return UHFReadData(kPassword, 2, 0, 4, c.tag.pcEpc.data(), o[0], o[1]);
                   },
                   [](const Meant& m, Outs& e) {
                       if (!TagRule(m, e, 1) || !m.Has(8)) return false;
                       Copy(e[0], m.data, 0, 8);
                       return true;
                   }});
    ops.push_back(
        {"WriteData", 0x14,
         [] {
             return Outs{{1, true}};
         },
         [](Context& c, Outs& o) {
             const std::uint8_t words[4] = {0xAA, 0x55, static_cast<std::uint8_t>(c.round), 0xFF};
             return UHFWriteData(kPassword, 3, 0, 2, c.tag.pcEpc.data(), words, o[0]);
         },
         [](const Meant& m, Outs& e) { return TagRule(m, e, 0); }});
    ops.push_back({"EraseData", 0x15,
                   [] {
                       return Outs{{1, true}};
                   },
                   [](Context& c, Outs& o) {
                       return UHFEraseData(kPassword, 3, 2, 1, c.tag.pcEpc.data(), o[0]);
                   },
                   [](const Meant& m, Outs& e) { return TagRule(m, e, 0); }});
    ops.push_back({"LockMem", 0x16,
                   [] {
                       return Outs{{1, true}};
                   },
                   [](Context& c, Outs& o) {
                       return UHFLockMem(kPassword, kLockNothing, c.tag.pcEpc.data(), o[0]);
                   },
                   [](const Meant& m, Outs& e) { return TagRule(m, e, 0); }});
    ops.push_back(
        {"KillTag", 0x17,
         [] {
             return Outs{{1, true}};
         },
         [](Context& c, Outs& o) { return UHFKillTag(kWrongPassword, c.tag.pcEpc.data(), o[0]); },
         [](const Meant& m, Outs& e) { return TagRule(m, e, 0); }});
    ops.push_back({"ReadDataSingle", 0x20,
                   [] {
                       return Outs{{4, false}, {64, false}, {1, false}, {1, true}};
                   },
                   [](Context&, Outs& o) {
                       return UHFReadDataSingle(kPassword, 2, 0, 2, o[0], o[1], o[2], o[3]);
                   },
                   [](const Meant& m, Outs& e) {
                       if (!TagRule(m, e, 3) || !m.Has(4) || !m.PcEpcFits(4)) return false;
                       const std::size_t n = PcEpcLength(m.data[4]);
                       Copy(e[0], m.data, 0, 4);
                       Copy(e[1], m.data, 4, n);
                       e[2][0] = static_cast<std::uint8_t>(n);
                       return true;
                   }});
    ops.push_back({"WriteDataSingle", 0x21,
                   [] {
                       return Outs{{124, false}, {1, false}, {1, true}};
                   },
                   [](Context& c, Outs& o) {
                       const std::uint8_t word[2] = {static_cast<std::uint8_t>(c.round), 0x55};
                       return UHFWriteDataSingle(kPassword, 3, 4, 1, word, o[0], o[1], o[2]);
                   },
                   [](const Meant& m, Outs& e) {
                       if (!TagRule(m, e, 2) || m.data.size() > 124) return false;
                       Copy(e[0], m.data, 0, m.data.size());
                       e[1][0] = static_cast<std::uint8_t>(m.data.size());
                       return true;
                   }});
    auto reportsPcEpc = [](const Meant& m, Outs& e) {
        if (!TagRule(m, e, 1) || !m.PcEpcFits(0)) return false;
        Copy(e[0], m.data, 0, PcEpcLength(m.data[0]));
        return true;
    };
    ops.push_back(
        {"EraseDataSingle", 0x22,
         [] {
             return Outs{{64, false}, {1, true}};
         },
         [](Context&, Outs& o) { return UHFEraseDataSingle(kPassword, 3, 3, 1, o[0], o[1]); },
         reportsPcEpc});
    ops.push_back(
        {"LockMemSingle", 0x23,
         [] {
             return Outs{{64, false}, {1, true}};
         },
         [](Context&, Outs& o) { return UHFLockMemSingle(kPassword, kLockNothing, o[0], o[1]); },
         reportsPcEpc});
    ops.push_back({"KillTagSingle", 0x24,
                   [] {
                       return Outs{{64, false}, {1, true}};
                   },
                   [](Context&, Outs& o) { return UHFKillTagSingle(kWrongPassword, o[0], o[1]); },
                   reportsPcEpc});
    ops.push_back({"ReadDataNoCnt", 0x13,
                   [] {
                       return Outs{{2, false}, {2040, false}, {1, true}};
                   },
                   [](Context& c, Outs& o) {
                       return UHFReadDataNoCnt(kPassword, 3, 0, c.tag.pcEpc.data(), o[0], o[1],
                                               o[2]);
                   },
                   [](const Meant& m, Outs& e) {
                       if (!TagRule(m, e, 2) || !m.Has(2)) return false;
                       const std::size_t count = Word(m.data[0], m.data[1]);
                       if (!m.Has(2 + count)) return false;
                       Copy(e[0], m.data, 0, 2);
                       Copy(e[1], m.data, 2, count);
                       return true;
                   }});
    ops.push_back({"ReadDataSingleNoCnt", 0x20,
                   [] {
                       return Outs{{2, false}, {2040, false}, {64, false}, {1, false}, {1, true}};
                   },
                   [](Context&, Outs& o) {
                       return UHFReadDataSingleNoCnt(kPassword, 2, 0, o[0], o[1], o[2], o[3], o[4]);
                   },
                   [](const Meant& m, Outs& e) {
                       if (!TagRule(m, e, 4) || !m.Has(2)) return false;
                       const std::size_t count = Word(m.data[0], m.data[1]);
                       if (!m.PcEpcFits(2 + count)) return false;
                       const std::size_t n = PcEpcLength(m.data[2 + count]);
                       Copy(e[0], m.data, 0, 2);
                       Copy(e[1], m.data, 2, count);
                       Copy(e[2], m.data, 2 + count, n);
                       e[3][0] = static_cast<std::uint8_t>(n);
                       return true;
                   }});
    auto selectStatus = [](std::uint8_t want) {
        return [want](const Meant& m, Outs& e) {
            e[0][0] = m.hasStatus ? m.status : 0xFF;
            return m.hasStatus && m.status == want;
        };
    };
    ops.push_back({"AddSelect", 0x38,
                   [] {
                       return Outs{{1, true}};
                   },
                   [](Context& c, Outs& o) {
                       SelectRecord r{};
                       r.leading[0] = static_cast<std::uint8_t>(c.round % 4);  // slot
                       r.leading[1] = 5 + 1 + 1 + 2 + 1;  // the packed length: the trailing byte
                       r.pointer[0] = 0x20;
                       r.maskBits = 16;
                       r.mask[0] = c.tag.pcEpc.size() > 2 ? c.tag.pcEpc[2] : 0;
                       r.mask[1] = c.tag.pcEpc.size() > 3 ? c.tag.pcEpc[3] : 0;
                       r.trailing = 0x99;
                       return UHFAddSelect(&r, o[0]);
                   },
                   selectStatus(0x00)});
    ops.push_back(
        {"ChooseSelect", 0x3B,
         [] {
             return Outs{{1, true}};
         },
         [](Context&, Outs& o) { return UHFChooseSelect(0, 0, o[0]); },  // lifts the filter
         selectStatus(0x00)});
    ops.push_back({"DeleteSelect", 0x39,
                   [] {
                       return Outs{{1, true}};
                   },
                   [](Context&, Outs& o) { return UHFDeleteSelect(0xFF, o[0]); },
                   selectStatus(0x00)});
    return ops;
}

// The request operations that start a stream of frames, and the
// receive-only operation that collects them.
struct StreamOperation {
    Operation start;
    Operation collect;
    std::uint8_t streamCode;             // plain code of the frames collected
    std::function<std::uint8_t()> stop;  // ends the stream (may be empty)
};

std::vector<StreamOperation> StreamOperations() {
    std::vector<StreamOperation> ops;
    auto started = [](const Meant& m, Outs&) { return m.HighBit() && (m.status & 0x01); };
    ops.push_back({{"Inventory", 0x10, [] { return Outs{}; },
                    [](Context&, Outs&) { return UHFInventory(0, 0); }, started},
                   {"GetReceived", 0x10,
                    [] {
                        return Outs{{4, false}, {64, false}};
                    },
                    [](Context&, Outs& o) {
                        return UHFGetReceived(reinterpret_cast<std::int32_t*>(o[0]), o[1]);
                    },
                    [](const Meant& m, Outs& e) {
                        const std::uint8_t c = m.code & 0x5F;
                        if (!m.hasStatus || (c != 0x10 && c != 0x11 && c != 0x19) ||
                            (m.status & 0x81) != 0 || !m.PcEpcFits(0))
                            return false;
                        const std::int32_t n = static_cast<std::int32_t>(PcEpcLength(m.data[0]));
                        std::memcpy(e[0], &n, sizeof n);
                        Copy(e[1], m.data, 0, static_cast<std::size_t>(n));
                        return true;
                    }},
                   0x10,
                   [] { return UHFStopGet(); }});
    ops.push_back({{"GetSelect", 0x3A,
                    [] {
                        return Outs{{1, true}};
                    },
                    [](Context&, Outs& o) { return UHFGetSelect(0xFF, 0, o[0]); },
                    [](const Meant& m, Outs& e) {
                        e[0][0] = m.hasStatus ? m.status : 0xFF;
                        return m.hasStatus && m.status == 1;
                    }},
                   {"GetSelectReceived", 0x3A,
                    [] {
                        return Outs{{1, true}, {41, false}};
                    },
                    [](Context&, Outs& o) {
                        return UHFGetSelectReceived(o[0], reinterpret_cast<SelectRecord*>(o[1]));
                    },
                    [](const Meant& m, Outs& e) {
                        e[0][0] = 0xFF;
                        if (!m.hasStatus || (m.code & 0x7F) != 0x3A) return false;
                        e[0][0] = m.status;
                        if (m.status != 0 || m.lengthValue < 9) return false;
                        const Bytes& d = m.data;
                        e[0][0] = 0xFF;
                        if (!m.Has(6)) return false;
                        const std::size_t p = (d[5] & 0x80) ? 2 : 1;
                        if (!m.Has(5 + p + 1)) return false;
                        const std::uint8_t bits = d[5 + p];
                        const std::size_t mb = bits / 8u + (bits % 8u ? 1 : 0);
                        if (!m.Has(6 + p + mb)) return false;
                        std::uint8_t* r = e[1];
                        Copy(r, d, 0, 5);
                        Copy(r + 5, d, 5, p);
                        r[7] = bits;
                        Copy(r + 8, d, 6 + p, mb);
                        const std::size_t at = 3u + ((m.raw[1] & 0x80) ? 1 : 0) + d[1];
                        r[40] = at < m.raw.size() ? m.raw[at] : 0;
                        e[0][0] = 0;
                        return true;
                    }},
                   0x3A,
                   {}});
    ops.push_back({{"InventoryAdvanced", 0x40, [] { return Outs{}; },
                    [](Context&, Outs&) { return UHFInventoryAdvanced(1, 2, 3, 4); },
                    [](const Meant& m, Outs&) { return m.hasStatus && m.status == 1; }},
                   {"GetInventoryAdvancedStatus", 0x40,
                    [] {
                        return Outs{{1, false}, {4, false}};
                    },
                    [](Context&, Outs& o) {
                        return UHFGetInventoryAdvancedStatus(o[0],
                                                             reinterpret_cast<std::int32_t*>(o[1]));
                    },
                    [](const Meant& m, Outs& e) {
                        const std::uint8_t c = m.code & 0x7F;
                        if (!m.hasStatus || (c != 0x40 && c != 0x12) || m.status != 0 || !m.Has(2))
                            return false;
                        e[0][0] = 0;
                        const std::int32_t v = Word(m.data[0], m.data[1]);
                        std::memcpy(e[1], &v, sizeof v);
                        return true;
                    }},
                   0x40,
                   {}});
    // UHFReadBuffer hands back the status byte of any frame it received,
    // refused ones included.
    ops.push_back({{"ReadBuffer", 0x42,
                    [] {
                        return Outs{{1, true}};
                    },
                    [](Context&, Outs& o) { return UHFReadBuffer(0, 0, o[0]); },
                    [](const Meant& m, Outs& e) {
                        if (m.hasStatus) e[0][0] = m.status;
                        return m.hasStatus && m.status == 1;
                    }},
                   {"GetBuffer", 0x42,
                    [] {
                        return Outs{{sizeof(BufferRecord), false}, {1, true}};
                    },
                    [](Context&, Outs& o) {
                        return UHFGetBuffer(reinterpret_cast<BufferRecord*>(o[0]), o[1]);
                    },
                    [](const Meant& m, Outs& e) {
                        e[1][0] = 0xFF;
                        if (!m.hasStatus || (m.code & 0x7F) != 0x42) return false;
                        e[1][0] = m.status;
                        if (m.status & 0x80) return false;
                        if (m.status == 3) return true;
                        e[1][0] = 0xFF;
                        if (!m.Has(4)) return false;
                        const std::uint32_t bits = Word(m.data[2], m.data[3]);
                        const std::size_t n = bits / 8 + (bits % 8 ? 1 : 0);
                        if (!m.Has(4 + n)) return false;
                        e[1][0] = m.status;
                        BufferRecord* r = reinterpret_cast<BufferRecord*>(e[0]);
                        r->leading = Word(m.data[0], m.data[1]);
                        r->bitCount = static_cast<std::int32_t>(bits);
                        Copy(r->data, m.data, 4, n);
                        return true;
                    }},
                   0x42,
                   {}});
    return ops;
}

// --- counting ----------------------------------------------------------------------

struct Tally {
    std::uint64_t exchanges = 0, accepted = 0, wrong = 0, refused = 0, declined = 0, late = 0,
                  lost = 0, dirty = 0;
    // CRC form: wrong answers of a receive-only operation taken from a
    // frame a fault sent in plain form. Those operations accept either form
    // (their code mask ignores the CRC flag), so such a frame has no CRC to
    // check and is judged as in plain form.
    std::uint64_t wrongFromPlain = 0;
    // Wrong answers on calls that no fault touched (must be 0 in either
    // form: the library handed out what the line did not carry).
    std::uint64_t wrongClean = 0;
    // Wrong answers by the faults on the frames of their call.
    std::array<std::uint64_t, uhfsim::kFaultKinds> wrongBy{};
};

struct Resources {
    std::size_t fds = 0;
    std::size_t rssKb = 0;
    std::size_t heapKb = 0;  // allocated and not freed (the soak's and the simulator's)
};

Resources Measure() {
    Resources r;
    r.heapKb = mallinfo2().uordblks / 1024;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++r.fds;
        closedir(d);
    }
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        unsigned long size = 0, resident = 0;
        if (std::fscanf(f, "%lu %lu", &size, &resident) == 2)
            r.rssKb = resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
        std::fclose(f);
    }
    return r;
}

struct Options {
    double seconds = 120;
    std::uint64_t exchanges = 40000;
    std::uint64_t seed = 1;
    bool quiet = false;
};

uhfsim::FaultPlan Faults(std::uint64_t seed) {
    using uhfsim::Fault;
    uhfsim::FaultPlan plan;
    plan.seed = seed;
    auto rule = [&](Fault f, double p, unsigned value = 0) {
        uhfsim::FaultRule r;
        r.fault = f;
        r.probability = p;
        r.value = value;
        plan.rules.push_back(r);
    };
    rule(Fault::Noise, 0.04, 5);
    rule(Fault::CorruptByte, 0.03);
    rule(Fault::CorruptCrc, 0.02);
    rule(Fault::DropByte, 0.015);
    rule(Fault::NoEnd, 0.002);
    rule(Fault::Late, 0.002, 600);
    rule(Fault::WrongForm, 0.01);
    rule(Fault::Oversize, 0.003);
    rule(Fault::LongLength, 0.03);
    rule(Fault::Trickle, 0.003, 200);
    rule(Fault::WrongCode, 0.01);
    rule(Fault::Unplug, 0.0007);
    return plan;
}

// The library waits this long for each read of an answer.
constexpr std::chrono::milliseconds kLibraryDeadline{500};
// How long the soak waits for the module to finish sending the frames of a
// call. Far beyond any answer's time; a module slower than this fails the
// run, rather than frames being judged with the wrong call.
constexpr std::chrono::seconds kFinishLimit{30};

// When a call ran.
struct CallTime {
    SteadyClock::time_point started, returned;

    // A failed call waited out the library's deadline, and the module began
    // frame `f` only a deadline or more after the call began: the library
    // could not have had it in time. A clean answer on time begins within
    // milliseconds, so a library that drops one is never excused by this.
    bool Late(const uhfsim::SentFrame& f) const {
        return returned - started >= kLibraryDeadline && f.startedAt - started >= kLibraryDeadline;
    }
};

// One call of an operation: its result and out-parameters, the frames the
// module sent for it, and when it ran.
struct Call {
    std::uint8_t result = 0;
    Outs got{};
    std::vector<uhfsim::SentFrame> frames;
    CallTime time;
};

class Soak {
  public:
    explicit Soak(const Options& o) : options_(o) {}

    int Run();

  private:
    bool Connect();
    bool Recover();
    // The frames the module produced since the last call, once it has
    // finished sending; `received`: the frames it must have received by
    // then (a request just written counts).
    std::vector<uhfsim::SentFrame> FramesOfCall(std::uint64_t received = 0);
    std::uint64_t Received() const;
    // Calls `op` once, out-parameters canary-filled; `sendsRequest`: the
    // call writes a request, whose answer belongs to its frames.
    Call Perform(const Operation& op, bool sendsRequest);
    void Judge(const Operation& op, const Call& call, const std::vector<uhfsim::SentFrame>& frames,
               bool receiveOnly);
    void Request(const Operation& op);
    void Stream(const StreamOperation& op);
    bool AfterUnplug();
    Tally& tally() { return crc_ ? crcTally_ : plainTally_; }

    Options options_;
    std::unique_ptr<uhfsim::Server> sim_;
    Context context_;
    bool crc_ = false;
    std::uint64_t lastIndex_ = 0;
    std::uint64_t unplugsSeen_ = 0;
    std::uint64_t recoveries_ = 0, failedRecoveries_ = 0, ownUnplugs_ = 0;
    std::uint64_t unfinished_ = 0;  // waits for the module that ran out
    Tally plainTally_, crcTally_;
    std::vector<uhfsim::SentFrame> last_, previous_;
};

std::vector<uhfsim::SentFrame> Soak::FramesOfCall(std::uint64_t received) {
    // A request written to an unplugged line never arrives.
    if (AfterUnplug()) received = 0;
    if (!sim_->WaitFinished(received, kFinishLimit)) {
        ++unfinished_;
        std::fprintf(stderr, "uhf-soak: the module did not finish sending within %lld s\n",
                     static_cast<long long>(kFinishLimit.count()));
    }
    std::vector<uhfsim::SentFrame> out = sim_->SentSince(lastIndex_);
    if (!out.empty()) lastIndex_ = out.back().index;
    previous_ = last_;
    last_ = out;
    return out;
}

std::uint64_t Soak::Received() const {
    const uhfsim::ServerCounters c = sim_->counters();
    return c.requests + c.malformed;
}

Call Soak::Perform(const Operation& op, bool sendsRequest) {
    Call c{.result = 0, .got = op.fresh(), .frames = {}, .time = {}};
    const std::uint64_t received = Received() + (sendsRequest ? 1 : 0);
    c.time.started = SteadyClock::now();
    c.result = op.call(context_, c.got);
    c.time.returned = SteadyClock::now();
    c.frames = FramesOfCall(received);
    return c;
}

bool Soak::Connect() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::uint8_t status = kCanary;
        if (UHFOpenAndConnect(3, &status) == 1) {
            FramesOfCall();
            unplugsSeen_ = sim_->counters().unplugs;
            return status == 0;
        }
        FramesOfCall();
    }
    return false;
}

// After an unplugged line: disconnect, connect again.
bool Soak::Recover() {
    if (!options_.quiet) std::fprintf(stderr, "uhf-soak: reconnecting\n");
    UHFCloseAndDisconnect();
    if (Connect()) {
        ++recoveries_;
        return true;
    }
    ++failedRecoveries_;
    std::fprintf(stderr, "uhf-soak: no reconnect after an unplugged line\n");
    return false;
}

bool Soak::AfterUnplug() {
    return sim_->counters().unplugs != unplugsSeen_;
}

// A CRC-form frame that a fault sent in plain form.
bool SentInPlainForm(const uhfsim::SentFrame& f) {
    return (f.intended.code & 0x80) &&
           std::find(f.faults.begin(), f.faults.end(), uhfsim::Fault::WrongForm) != f.faults.end();
}

void Soak::Judge(const Operation& op, const Call& call,
                 const std::vector<uhfsim::SentFrame>& frames, bool receiveOnly) {
    const std::uint8_t result = call.result;
    const Outs& got = call.got;
    Tally& t = tally();
    ++t.exchanges;
    // A line unplugged during the call takes the answer with it.
    bool faulted = AfterUnplug();
    for (const auto& f : frames) faulted = faulted || !f.faults.empty();
    if (result == 0) {
        if (!got.Clean()) {
            ++t.dirty;
            std::fprintf(stderr, "uhf-soak: %s wrote an out-parameter on failure\n", op.name);
        }
        if (faulted) {
            ++t.refused;
            return;
        }
        // Without a fault a request has its answer, and the answer must
        // have been taken when the operation's rules pass it. A
        // receive-only call may find nothing more to take.
        if (receiveOnly) {
            ++t.declined;
            return;
        }
        if (frames.empty()) {
            ++t.lost;
            std::fprintf(stderr, "uhf-soak: %s had no answer on a clean line\n", op.name);
            return;
        }
        for (const auto& f : frames) {
            if ((f.intended.code & 0x7F) != op.code) continue;
            Outs expected = op.fresh();
            if (op.expect(FromSent(f), expected)) {
                if (call.time.Late(f)) {
                    ++t.late;
                    return;
                }
                ++t.lost;
                std::fprintf(stderr, "uhf-soak: %s refused a clean answer %s\n", op.name,
                             uhfsim::Hex(f.wire).c_str());
                for (const auto& g : previous_) {
                    std::fprintf(stderr, "  before: %s faults", uhfsim::Hex(g.wire).c_str());
                    for (auto x : g.faults) std::fprintf(stderr, " %s", uhfsim::FaultName(x));
                    std::fprintf(stderr, "\n");
                }
                return;
            }
            break;
        }
        ++t.declined;
        return;
    }
    ++t.accepted;
    // The outs must be what one of the meant frames says (the answer for a
    // request, the next collected frame for a receive-only operation).
    for (const auto& f : frames) {
        if (!receiveOnly && (f.intended.code & 0x7F) != op.code) continue;
        Outs expected = op.fresh();
        if (op.expect(FromSent(f), expected) && expected == got) return;
        if (!receiveOnly) break;
    }
    ++t.wrong;
    for (const auto& f : frames)
        for (auto x : f.faults) ++t.wrongBy[static_cast<std::size_t>(x)];
    if (!faulted) {
        ++t.wrongClean;
        std::fprintf(stderr, "uhf-soak: %s accepted a wrong answer on a clean line\n", op.name);
        return;
    }
    if (crc_ && receiveOnly && std::any_of(frames.begin(), frames.end(), SentInPlainForm)) {
        ++t.wrongFromPlain;
        return;
    }
    if (crc_) {
        std::fprintf(stderr, "uhf-soak: %s accepted a wrong CRC-form answer:", op.name);
        for (const auto& b : got.bufs) std::fprintf(stderr, " [%s]", uhfsim::Hex(b).c_str());
        std::fprintf(stderr, "\n");
        for (const auto& f : frames) {
            std::fprintf(stderr, "  meant %s sent %s faults", uhfsim::Hex(f.intendedWire).c_str(),
                         uhfsim::Hex(f.wire).c_str());
            for (auto x : f.faults) std::fprintf(stderr, " %s", uhfsim::FaultName(x));
            std::fprintf(stderr, "\n");
        }
    }
}

void Soak::Request(const Operation& op) {
    const Call c = Perform(op, true);
    Judge(op, c, c.frames, false);
}

void Soak::Stream(const StreamOperation& op) {
    const Call start = Perform(op.start, true);
    // The acknowledgement is the first frame; the stream follows it, all of
    // it sent by now, paced frames included: the module has finished.
    std::vector<uhfsim::SentFrame> frames = start.frames;
    std::vector<uhfsim::SentFrame> answer(frames.begin(),
                                          frames.begin() + (frames.empty() ? 0 : 1));
    Judge(op.start, start, answer, false);
    if (!frames.empty()) frames.erase(frames.begin());
    if (start.result == 1) {
        // One call for each frame of the stream; every frame taken must be
        // one the module meant to send, in order.
        std::size_t cursor = 0;
        const std::size_t calls = frames.size();
        for (std::size_t i = 0; i < calls && !AfterUnplug(); ++i) {
            const Call c = Perform(op.collect, false);
            frames.insert(frames.end(), c.frames.begin(), c.frames.end());
            std::vector<uhfsim::SentFrame> candidates(
                frames.begin() + static_cast<std::ptrdiff_t>(std::min(cursor, frames.size())),
                frames.end());
            Judge(op.collect, c, candidates, true);
            if (c.result != 1) continue;
            for (std::size_t k = cursor; k < frames.size(); ++k) {
                Outs expected = op.collect.fresh();
                if (op.collect.expect(FromSent(frames[k]), expected) && expected == c.got) {
                    cursor = k + 1;
                    break;
                }
            }
        }
    }
    if (op.stop) {
        const std::uint64_t received = Received() + 1;
        op.stop();
        FramesOfCall(received);
    }
}

int Soak::Run() {
    uhfsim::ServerOptions so;
    so.link = true;
    so.module.tagCount = 5;
    so.module.seed = options_.seed;
    so.module.reportPace = std::chrono::milliseconds{1};
    std::string error;
    sim_ = uhfsim::Server::Launch(std::move(so), &error);
    if (!sim_) {
        std::fprintf(stderr, "uhf-soak: simulator: %s\n", error.c_str());
        return 1;
    }
    setenv("UHF_DEVICE_COM4", sim_->clientPath().c_str(), 1);
    if (!Connect()) {
        std::fprintf(stderr, "uhf-soak: cannot connect\n");
        return 1;
    }
    // The tag the memory operations address, found before any fault.
    std::uint8_t length = 0;
    std::uint8_t pcEpc[64];
    if (UHFInventorySingle(&length, pcEpc) != 1) {
        std::fprintf(stderr, "uhf-soak: no tag\n");
        return 1;
    }
    context_.tag.pcEpc.assign(pcEpc, pcEpc + length);
    FramesOfCall();
    sim_->SetFaults(Faults(options_.seed));

    const std::vector<Operation> requests = RequestOperations();
    const std::vector<StreamOperation> streams = StreamOperations();
    const auto start = SteadyClock::now();
    const auto deadline = start + std::chrono::duration_cast<SteadyClock::duration>(
                                      std::chrono::duration<double>(options_.seconds));
    auto total = [&] { return plainTally_.exchanges + crcTally_.exchanges; };
    std::optional<Resources> baseline;
    std::uint64_t baselineAt = 0;
    Resources peak;
    std::uint64_t nextReport = 5000;
    // Block of 500 exchanges in one form, then the other.
    while (total() < options_.exchanges && SteadyClock::now() < deadline) {
        const bool crc = (total() / 500) % 2 == 1;
        if (crc != crc_) {
            crc_ = crc;
            crc ? UHFFlagCrcOn() : UHFFlafCrcOff();
        }
        ++context_.round;
        for (const Operation& op : requests) {
            // Tag writes pause 200 ms each: one in twenty rounds.
            if (op.code == 0x14 && context_.round % 20 != 0) continue;
            Request(op);
            if (AfterUnplug() && !Recover()) break;
        }
        const StreamOperation& s = streams[context_.round % streams.size()];
        Stream(s);
        if (AfterUnplug()) Recover();
        // An unplugged line now and then besides the faults.
        if (context_.round % 97 == 0) {
            sim_->Unplug();
            ++ownUnplugs_;
            Outs got{{1, false}};
            UHFGetPower(got[0]);  // fails on the dead line
            FramesOfCall();
            Recover();
        }
        // Resources, measured connected and idle, once the simulator's
        // records of recent frames (sent and received) have filled up.
        if (!baseline) {
            const uhfsim::ServerCounters c = sim_->counters();
            if (c.produced > uhfsim::Server::kSentKept + 200 &&
                c.requests + c.malformed > uhfsim::Server::kReceivedKept + 200) {
                baseline = Measure();
                baselineAt = total();
            }
        }
        if (baseline) {
            const Resources now = Measure();
            peak.fds = std::max(peak.fds, now.fds);
            peak.rssKb = std::max(peak.rssKb, now.rssKb);
            peak.heapKb = std::max(peak.heapKb, now.heapKb);
        }
        if (!options_.quiet && total() >= nextReport) {
            std::fprintf(stderr, "uhf-soak: %llu exchanges\n",
                         static_cast<unsigned long long>(total()));
            nextReport += 5000;
        }
        if (failedRecoveries_) break;
    }
    sim_->SetFaults(uhfsim::FaultPlan{});
    const Resources end = Measure();
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const uhfsim::ServerCounters c = sim_->counters();
    UHFCloseAndDisconnect();

    std::printf("uhf-soak: %.0f s, %llu exchanges, seed %llu\n", elapsed,
                static_cast<unsigned long long>(total()),
                static_cast<unsigned long long>(options_.seed));
    std::printf("%-6s %10s %10s %8s %10s %10s %6s %6s %6s\n", "form", "exchanges", "accepted",
                "wrong", "refused", "declined", "late", "lost", "dirty");
    auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    for (auto [name, t] : {std::pair{"plain", &plainTally_}, std::pair{"crc", &crcTally_}})
        std::printf("%-6s %10llu %10llu %8llu %10llu %10llu %6llu %6llu %6llu\n", name,
                    u(t->exchanges), u(t->accepted), u(t->wrong), u(t->refused), u(t->declined),
                    u(t->late), u(t->lost), u(t->dirty));
    for (auto [name, t] : {std::pair{"plain", &plainTally_}, std::pair{"crc", &crcTally_}}) {
        if (!t->wrong) continue;
        std::printf("%s-form wrong answers by the faults on their call's frames:", name);
        for (std::size_t i = 0; i < uhfsim::kFaultKinds; ++i)
            if (t->wrongBy[i])
                std::printf(" %s %llu", uhfsim::FaultName(static_cast<uhfsim::Fault>(i)),
                            u(t->wrongBy[i]));
        std::printf("\n");
    }
    std::printf("wrong answers on calls no fault touched: plain %llu, crc %llu\n",
                u(plainTally_.wrongClean), u(crcTally_.wrongClean));
    std::printf("crc-form wrong answers taken from frames sent in plain form: %llu of %llu\n",
                u(crcTally_.wrongFromPlain), u(crcTally_.wrong));
    std::printf("frames produced %llu, altered by a fault %llu; faults applied:",
                static_cast<unsigned long long>(c.produced),
                static_cast<unsigned long long>(c.altered));
    for (std::size_t i = 0; i < uhfsim::kFaultKinds; ++i)
        std::printf(" %s %llu", uhfsim::FaultName(static_cast<uhfsim::Fault>(i)),
                    static_cast<unsigned long long>(c.faults[i]));
    std::printf("\nunplugged lines %llu (%llu by the soak itself), reconnects %llu, failed %llu\n",
                static_cast<unsigned long long>(c.unplugs),
                static_cast<unsigned long long>(ownUnplugs_),
                static_cast<unsigned long long>(recoveries_),
                static_cast<unsigned long long>(failedRecoveries_));
    const Resources base = baseline.value_or(end);
    std::printf("baseline after %llu exchanges%s\n", u(baselineAt),
                baseline ? "" : " (not reached: the run was too short)");
    std::printf("file descriptors %zu at the baseline, %zu at the end, %zu at most\n", base.fds,
                end.fds, std::max(peak.fds, end.fds));
    std::printf("heap in use %zu kB at the baseline, %zu kB at the end, %zu kB at most\n",
                base.heapKb, end.heapKb, std::max(peak.heapKb, end.heapKb));
    std::printf("resident memory %zu kB at the baseline, %zu kB at the end, %zu kB at most\n",
                base.rssKb, end.rssKb, std::max(peak.rssKb, end.rssKb));

    bool failed = false;
    auto fail = [&](const char* why) {
        std::printf("FAIL: %s\n", why);
        failed = true;
    };
    if (plainTally_.wrongClean + crcTally_.wrongClean)
        fail("a wrong answer was accepted on a call that no fault touched");
    if (crcTally_.wrong > crcTally_.wrongFromPlain + crcTally_.wrongClean)
        fail("a wrong CRC-form answer was accepted");
    if (plainTally_.lost + crcTally_.lost) fail("a clean answer was refused");
    if (plainTally_.dirty + crcTally_.dirty) fail("an out-parameter was written on a failure path");
    if (failedRecoveries_) fail("the library did not recover from an unplugged line");
    if (unfinished_) fail("the simulated module did not finish sending in time");
    if (!baseline) fail("too few exchanges to measure descriptors and memory");
    if (end.fds > base.fds) fail("file descriptors grew");
    // The heap in use moves with the sizes of the frames the simulator
    // keeps (a few oversized ones more or less); a leak of a few bytes per
    // exchange shows above this over a long run, of tens of bytes over a
    // short one. Resident memory also moves by what the allocator keeps.
    if (end.heapKb > base.heapKb + 256) fail("heap in use grew");
    if (end.rssKb > base.rssKb + 2048) fail("resident memory grew");
    if (!failed) std::printf("PASS\n");
    return failed ? 1 : 0;
}

bool Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--seconds") {
            const char* v = value();
            if (!v) return false;
            o->seconds = std::atof(v);
        } else if (a == "--exchanges") {
            const char* v = value();
            if (!v) return false;
            o->exchanges = std::strtoull(v, nullptr, 10);
        } else if (a == "--seed") {
            const char* v = value();
            if (!v) return false;
            o->seed = std::strtoull(v, nullptr, 10);
        } else if (a == "--quiet") {
            o->quiet = true;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: uhf-soak [--seconds N] [--exchanges N] [--seed N] [--quiet]\n");
        return 2;
    }
    return Soak(options).Run();
}
