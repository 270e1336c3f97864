// Tag memory access: read, write, erase, lock and kill, on the tag a request
// names by its PC+EPC and on the first tag that answers. The tags' Gen-2
// memory, passwords and lock states live in `Tag` (model.h). See
// docs/access.md for the payloads, the answers and the status bytes.
#include <algorithm>
#include <optional>

#include "commands.h"
#include "module.h"

namespace uhfsim {
namespace {

constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kTagError = 0x81;    // the tag backscattered the error code that follows
constexpr std::uint8_t kRefused = 0x83;     // the tag did not take the password (code follows)
constexpr std::uint8_t kBadRequest = 0x82;  // wrong number of bytes, or a bank above 3
constexpr std::uint8_t kNoTag = 0x84;       // no tag with that PC+EPC, or no tag at all
constexpr std::uint8_t kTooLong = 0x86;     // the answer would not fit one frame

// The longest frame the module sends: a 2048-byte buffer, start to end byte.
constexpr std::size_t kMaxFrame = 2048;

// How the request names its tag.
enum class Target : std::uint8_t { ByPcEpc, First };

// Reads a request payload front to back.
class Reader {
  public:
    explicit Reader(const Bytes& payload) : p_(payload) {}

    bool Take(std::size_t n, std::span<const std::uint8_t>* out) {
        if (p_.size() - at_ < n) return Fail();
        *out = std::span<const std::uint8_t>(p_.data() + at_, n);
        at_ += n;
        return true;
    }
    bool Byte(std::uint8_t* out) {
        std::span<const std::uint8_t> b;
        if (!Take(1, &b)) return false;
        *out = b[0];
        return true;
    }
    bool Word32(std::uint32_t* out) {
        std::span<const std::uint8_t> b;
        if (!Take(4, &b)) return false;
        *out =
            std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
        return true;
    }
    // An extensible bit vector: seven bits a byte, high first, bit 7 set on
    // every byte but the last. Up to five bytes (32 bits).
    bool Ebv(std::uint32_t* out) {
        std::uint32_t value = 0;
        for (int i = 0; i < 5; ++i) {
            std::uint8_t b = 0;
            if (!Byte(&b)) return false;
            value = value << 7 | (b & 0x7Fu);
            if ((b & 0x80) == 0) {
                *out = value;
                return true;
            }
        }
        return Fail();
    }
    // The PC+EPC as long as its first byte says, which must end the payload.
    bool PcEpc(std::span<const std::uint8_t>* out) {
        if (at_ >= p_.size()) return Fail();
        return Take((p_[at_] >> 3) * 2u + 2u, out);
    }
    bool AtEnd() const { return ok_ && at_ == p_.size(); }

  private:
    bool Fail() {
        ok_ = false;
        return false;
    }
    const Bytes& p_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// The password, bank, pointer and count that read, write and erase share.
struct MemoryHead {
    std::uint32_t password = 0;
    std::uint8_t bank = 0;
    std::uint32_t pointer = 0;
    std::uint8_t count = 0;
};

bool ReadHead(Reader& r, MemoryHead* h) {
    return r.Word32(&h->password) && r.Byte(&h->bank) && r.Ebv(&h->pointer) && r.Byte(&h->count);
}

// The tag a request is for: the first living tag whose PC+EPC is `pcEpc`,
// or the first visible tag.
std::optional<std::size_t> FindTag(const ModelState& s, Target target,
                                   std::span<const std::uint8_t> pcEpc) {
    if (target == Target::First) {
        const std::vector<std::size_t> visible = s.VisibleTags();
        if (visible.empty()) return std::nullopt;
        return visible.front();
    }
    for (std::size_t i = 0; i < s.tags.size(); ++i) {
        if (s.tags[i].killed) continue;
        const Bytes own = s.tags[i].PcEpc();
        if (std::equal(own.begin(), own.end(), pcEpc.begin(), pcEpc.end())) return i;
    }
    return std::nullopt;
}

void PutWords(Bytes& out, const std::vector<std::uint16_t>& words) {
    for (std::uint16_t w : words) {
        out.push_back(static_cast<std::uint8_t>(w >> 8));
        out.push_back(static_cast<std::uint8_t>(w));
    }
}

std::vector<std::uint16_t> WordsOf(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint16_t> words(bytes.size() / 2);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return words;
}

// Answers with `data` when the frame fits, else with kTooLong.
void AnswerData(Replies& out, const Frame& request, const Bytes& data) {
    Frame f;
    f.code = request.code;
    f.payload.push_back(kOk);
    f.payload.insert(f.payload.end(), data.begin(), data.end());
    if (Encode(f).size() > kMaxFrame) return out.Answer(kTooLong);
    out.Answer(kOk, data);
}

void AnswerTagError(Replies& out, std::uint8_t code) {
    const std::uint8_t data[] = {code};
    out.Answer(kTagError, data);
}

void AnswerRefused(Replies& out) {
    const std::uint8_t data[] = {kErrInsufficientPrivileges};
    out.Answer(kRefused, data);
}

// The tag a request reached and the state its password put it in.
struct Context {
    Tag* tag = nullptr;
    Bytes pcEpc;  // the tag's PC+EPC as it was when the command reached it
    bool secured = false;
};

// Reads the rest of the request (the PC+EPC of a by-EPC command, which ends
// the payload) and finds the tag. False once it has answered: bad request,
// no such tag.
bool Locate(Module& m, Target target, Reader& r, Replies& out, Context* c) {
    std::span<const std::uint8_t> named;
    if ((target == Target::ByPcEpc && !r.PcEpc(&named)) || !r.AtEnd()) {
        out.Answer(kBadRequest);
        return false;
    }
    ModelState& s = m.state();
    const std::optional<std::size_t> index = FindTag(s, target, named);
    if (!index) {
        out.Answer(kNoTag);
        return false;
    }
    c->tag = &s.tags[*index];
    c->pcEpc = c->tag->PcEpc();
    return true;
}

// Presents the access password. False once it has answered: refused.
bool Enter(std::uint32_t accessPassword, Replies& out, Context* c) {
    const Session session = c->tag->Access(accessPassword);
    if (session == Session::Refused) {
        AnswerRefused(out);
        return false;
    }
    c->secured = session == Session::Secured;
    return true;
}

// What a memory command checks once its head is read: a bank tags have, the
// tag, its access password. False once it has answered.
bool Reach(Module& m, Target target, Reader& r, const MemoryHead& h, Replies& out, Context* c) {
    if (h.bank > kUserBank) {
        out.Answer(kBadRequest);
        return false;
    }
    return Locate(m, target, r, out, c) && Enter(h.password, out, c);
}

// The answer of a command that went through: single commands report the
// tag's PC+EPC after `data`.
void AnswerDone(Replies& out, const Frame& request, Target target, Bytes data, const Context& c) {
    if (target == Target::First) data.insert(data.end(), c.pcEpc.begin(), c.pcEpc.end());
    AnswerData(out, request, data);
}

void ReadData(Module& m, const Frame& request, Replies& out, Target target) {
    Reader r(request.payload);
    MemoryHead h;
    if (!ReadHead(r, &h)) return out.Answer(kBadRequest);
    Context c;
    if (!Reach(m, target, r, h, out, &c)) return;
    std::vector<std::uint16_t> words;
    if (const TagError e = c.tag->Read(h.bank, h.pointer, h.count, c.secured, &words))
        return AnswerTagError(out, *e);
    Bytes data;
    // A count of 0 reads to the end of the bank; the answer then states its
    // byte count ahead of the data.
    if (h.count == 0) {
        const std::size_t bytes = words.size() * 2;
        data.push_back(static_cast<std::uint8_t>(bytes >> 8));
        data.push_back(static_cast<std::uint8_t>(bytes));
    }
    PutWords(data, words);
    AnswerDone(out, request, target, std::move(data), c);
}

void WriteData(Module& m, const Frame& request, Replies& out, Target target) {
    Reader r(request.payload);
    MemoryHead h;
    std::span<const std::uint8_t> bytes;
    if (!ReadHead(r, &h) || !r.Take(h.count * 2u, &bytes)) return out.Answer(kBadRequest);
    Context c;
    if (!Reach(m, target, r, h, out, &c)) return;
    if (const TagError e = c.tag->Write(h.bank, h.pointer, WordsOf(bytes), c.secured))
        return AnswerTagError(out, *e);
    AnswerDone(out, request, target, {}, c);
}

void EraseData(Module& m, const Frame& request, Replies& out, Target target) {
    Reader r(request.payload);
    MemoryHead h;
    if (!ReadHead(r, &h)) return out.Answer(kBadRequest);
    Context c;
    if (!Reach(m, target, r, h, out, &c)) return;
    if (const TagError e = c.tag->Erase(h.bank, h.pointer, h.count, c.secured))
        return AnswerTagError(out, *e);
    AnswerDone(out, request, target, {}, c);
}

// Payload: access password, the three lock payload bytes (the 20-bit Gen-2
// payload in the low bits).
void LockMem(Module& m, const Frame& request, Replies& out, Target target) {
    Reader r(request.payload);
    std::uint32_t password = 0;
    std::span<const std::uint8_t> lock;
    if (!r.Word32(&password) || !r.Take(3, &lock)) return out.Answer(kBadRequest);
    Context c;
    if (!Locate(m, target, r, out, &c) || !Enter(password, out, &c)) return;
    // Lock needs the secured state.
    if (!c.secured) return AnswerRefused(out);
    const std::uint32_t payload =
        (std::uint32_t{lock[0]} << 16 | std::uint32_t{lock[1]} << 8 | lock[2]) & 0xFFFFF;
    if (const TagError e = c.tag->ApplyLock(payload)) return AnswerTagError(out, *e);
    AnswerDone(out, request, target, {}, c);
}

// Payload: the kill password. A tag whose kill password is zero cannot be
// killed; a wrong one is refused like a wrong access password.
void KillTag(Module& m, const Frame& request, Replies& out, Target target) {
    Reader r(request.payload);
    std::uint32_t password = 0;
    if (!r.Word32(&password)) return out.Answer(kBadRequest);
    Context c;
    if (!Locate(m, target, r, out, &c)) return;
    if (c.tag->KillPassword() == 0) return AnswerTagError(out, kErrOther);
    if (password != c.tag->KillPassword()) return AnswerRefused(out);
    c.tag->killed = true;
    AnswerDone(out, request, target, {}, c);
}

template <void (*F)(Module&, const Frame&, Replies&, Target), Target T>
void On(Module& m, const Frame& request, Replies& out) {
    F(m, request, out, T);
}

// The trace fields of the requests: the password, what the command needs,
// and the tag's PC+EPC for the commands that name their tag.
using field::Kind;
using field::Of;
constexpr TraceField kPassword = field::Secret("password", 4);
constexpr TraceField kKillPassword = field::Secret("kill password", 4);
constexpr TraceField kTag = Of(Kind::PcEpc);
constexpr TraceField kReadCount = field::WordCount({0, "all words"});
constexpr TraceField kCount = field::WordCount();

constexpr Command kCommands[] = {
    {.code = 0x13,
     .name = "ReadData",
     .handle = On<ReadData, Target::ByPcEpc>,
     .request = {kPassword, Of(Kind::Bank), Of(Kind::Pointer), kReadCount, kTag},
     .answer = {Of(Kind::ReadData)},
     .tagMemory = true},
    {.code = 0x14,
     .name = "WriteData",
     .handle = On<WriteData, Target::ByPcEpc>,
     .request = {kPassword, Of(Kind::Bank), Of(Kind::Pointer), kCount, Of(Kind::WriteData), kTag},
     .tagMemory = true},
    {.code = 0x15,
     .name = "EraseData",
     .handle = On<EraseData, Target::ByPcEpc>,
     .request = {kPassword, Of(Kind::Bank), Of(Kind::Pointer), kCount, kTag},
     .tagMemory = true},
    {.code = 0x16,
     .name = "LockMem",
     .handle = On<LockMem, Target::ByPcEpc>,
     .request = {kPassword, Of(Kind::Lock), kTag},
     .tagMemory = true},
    {.code = 0x17,
     .name = "KillTag",
     .handle = On<KillTag, Target::ByPcEpc>,
     .request = {kKillPassword, kTag},
     .tagMemory = true},
    {.code = 0x20,
     .name = "ReadDataSingle",
     .handle = On<ReadData, Target::First>,
     .request = {kPassword, Of(Kind::Bank), Of(Kind::Pointer), kReadCount},
     .answer = {Of(Kind::ReadData), kTag},
     .tagMemory = true},
    {.code = 0x21,
     .name = "WriteDataSingle",
     .handle = On<WriteData, Target::First>,
     .request = {kPassword, Of(Kind::Bank), Of(Kind::Pointer), kCount, Of(Kind::WriteData)},
     .answer = {kTag},
     .tagMemory = true},
    {.code = 0x22,
     .name = "EraseDataSingle",
     .handle = On<EraseData, Target::First>,
     .request = {kPassword, Of(Kind::Bank), Of(Kind::Pointer), kCount},
     .answer = {kTag},
     .tagMemory = true},
    {.code = 0x23,
     .name = "LockMemSingle",
     .handle = On<LockMem, Target::First>,
     .request = {kPassword, Of(Kind::Lock)},
     .answer = {kTag},
     .tagMemory = true},
    {.code = 0x24,
     .name = "KillTagSingle",
     .handle = On<KillTag, Target::First>,
     .request = {kKillPassword},
     .answer = {kTag},
     .tagMemory = true},
};

}  // namespace

std::span<const Command> AccessCommands() {
    return kCommands;
}

}  // namespace uhfsim
