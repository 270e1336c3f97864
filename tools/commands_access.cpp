// read, write, erase, lock and kill: on a tag named by its EPC, or with
// --single on whichever tag answers.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>

#include "commands.h"
#include "gen2.h"
#include "report.h"
#include "uhf.h"

namespace uhftool {
namespace {

// The checked form of TagOptions: the PC+EPC block, or none for --single.
struct Target {
    // When true, block stays empty, and the tag's PC+EPC is known only once the library has
    // answered.
    bool single = false;
    Bytes block;
};

// Refuses --epc with --single, neither of the two, and --pc with --single. A returned Target
// therefore has its block filled from the options just when single is false.
Target CheckTarget(const TagOptions& o, const char* command) {
    Target t;
    if (o.single && !o.epc.empty())
        throw UsageError(std::string(command) + ": give either --epc or --single, not both");
    if (!o.single && o.epc.empty()) {
        throw UsageError(std::string(command) +
                         ": name the tag with --epc, or use --single for "
                         "whichever tag answers");
    }
    if (o.single && !o.pc.empty()) throw UsageError(std::string(command) + ": --pc needs --epc");
    t.single = o.single;
    if (!o.single) t.block = ParseTag(o.epc, o.pc);
    return t;
}

std::string WordsText(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " word" : " words");
}

std::string TagText(const std::uint8_t* block, std::size_t n) {
    const TagName tag = TagNameOf(block, n);
    // A block shorter than the two PC bytes has no EPC to show, so the epc part is left out.
    return "pc=" + tag.pc + (n < 2 ? "" : " epc=" + tag.epc);
}

// What a read shows of its tag: the tag and its URI.
std::string ReadTagText(const std::uint8_t* block, std::size_t n) {
    const TagName tag = TagNameOf(block, n);
    return TagText(block, n) + (tag.uri.empty() ? "" : " uri=" + tag.uri);
}

void AddTag(Report& r, const std::uint8_t* block, std::size_t n) {
    const TagName tag = TagNameOf(block, n);
    r.Set("pc", tag.pc).Set("epc", tag.epc);
    if (!tag.uri.empty()) r.Set("uri", tag.uri);
}

// The block's length from its first byte, as the library reports tags.
std::size_t BlockLength(const std::uint8_t* block) {
    // The top five bits of a Gen-2 PC hold the EPC's length in words, so the first byte is enough.
    // Erase, lock and kill need this because their calls return no length.
    return UHFPcEpcLength(block[0]);
}

// Data as 16-bit words, "E280 1160 ...".
std::string Words(const std::uint8_t* data, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; i += 2) {
        if (i > 0) s += ' ';
        // An odd last byte is printed alone, which keeps the read inside the n bytes.
        s += Hex(data + i, n - i >= 2 ? 2 : 1);
    }
    return s;
}

// Connects and runs one command on the target: by EPC `block` first takes
// the caller's PC+EPC, with --single the library fills it in. `call(single,
// &errorCode)` makes the call; a failure throws with the error code.
template <typename Call>
void OnTag(Session& s, const Target& target, std::uint8_t* block, const char* command,
           const char* byEpcFunction, const char* singleFunction, Call call) {
    // Callers have finished their argument checks, and any confirmation, before they get here.
    s.Connect();
    // The same buffer works both ways: input for a named tag, output with --single. It belongs to
    // the caller, has to hold the whole target block, and is read again after this returns.
    if (!target.single) std::copy(target.block.begin(), target.block.end(), block);
    // Given a value up front, so that TagErrorDetail reads a defined byte even if a failing call
    // stores none.
    std::uint8_t err = 0xFF;
    // Throwing here means that the code after OnTag runs only on success, so callers use the block
    // and the data without another check.
    if (!call(target.single, &err))
        throw OperationFailed(command, target.single ? singleFunction : byEpcFunction,
                              TagErrorDetail(err));
}

// The tag that --single names: whichever answers a single inventory.
Bytes FindSingleTag(const std::string& command) {
    std::uint8_t length = 0;
    std::uint8_t block[UHF_PC_EPC_MAX] = {};
    if (!UHFInventorySingle(&length, block))
        throw OperationFailed(command + " --single", "UHFInventorySingle",
                              NoteDetail("no tag answered, or the module refused"));
    return Bytes(block, block + length);
}

// The PC+EPC that kill, lock and write-epc act on, confirmed by the user:
// without --yes they ask on a terminal (and refuse at once, with nothing
// sent, where there is none). A tag named by --epc is asked about before
// anything is sent; with --single the tag that answers is found first and
// its EPC is in the question. `question` makes it from the tag's PC+EPC
// and its text, and throws for a tag the command cannot act on (even with
// --yes). Any answer but "yes" refuses. Leaves the session connected.
using Question = std::function<std::string(const Bytes& block, const std::string& tag)>;
Bytes ConfirmedTag(Session& s, const Target& target, const std::string& command,
                   const Question& question) {
    const bool ask = !s.settings().yes;
    if (ask && (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)))
        throw UsageError(command + ": confirm with --yes (there is no terminal to ask on)");
    Bytes block = target.block;
    if (target.single) {
        s.Connect();
        block = FindSingleTag(command);
    }
    const std::string text = question(block, "tag " + TagText(block.data(), block.size()));
    if (ask) {
        FlushOutput();
        std::fprintf(stderr, "%s Type yes to go on: ", text.c_str());
        std::fflush(stderr);
        std::string answer;
        if (!std::getline(std::cin, answer) || answer != "yes")
            throw Cancelled(command + " cancelled: " +
                            (target.single ? "the tag was not changed" : "nothing was sent"));
    }
    s.Connect();
    return block;
}

// Whether a lock payload makes an area's lock permanent: of each area's
// two action bits the second, where its mask bit enables it.
bool LocksForGood(const Bytes& payload) {
    const unsigned bits = static_cast<unsigned>(payload[0] << 16 | payload[1] << 8 | payload[2]);
    for (unsigned area = 0; area < 5; ++area) {
        const unsigned permanent = 8 - 2 * area;
        if ((bits >> (permanent + 10) & 1u) != 0 && (bits >> permanent & 1u) != 0) return true;
    }
    return false;
}

struct Memory {
    std::uint8_t bank = 3;
    std::int32_t word = 0;
    std::size_t words = 0;  // 0: uncounted
};

// Leaves words at 0, because read, write and erase each have their own rule for --words and apply
// it themselves.
Memory CheckMemory(const MemoryOptions& o) {
    Memory m;
    m.bank = ParseBank(o.bank);
    m.word = static_cast<std::int32_t>(ParseUnsigned(o.word, "--word", 0, UHF_WORD_POINTER_MAX));
    return m;
}

// What a Gen-2 TID's first two words say (class E2): the mask designer,
// the model and whether an extended TID with a serial number follows.
std::string TidHeader(const std::uint8_t* data, std::size_t n) {
    // Data too short for two words, or of another class, gives an empty text, and CmdRead then
    // adds no line.
    if (n < 4 || data[0] != 0xE2) return "";
    // The high half of the second byte. Its top bit, tested as 0x8 below, announces the extended
    // TID: a byte of 80 gives 8, so the note is printed.
    const unsigned flags = data[1] >> 4;
    const unsigned designer = static_cast<unsigned>((data[1] & 0x01) << 8 | data[2] >> 4);
    // The model has 12 bits: the low half of the third byte, then the fourth. Bytes 11 60 give
    // 160.
    const unsigned model = static_cast<unsigned>((data[2] & 0x0F) << 8 | data[3]);
    char text[128];
    std::snprintf(text, sizeof text, "  class E2 (Gen-2), mask designer %03X, model %03X%s",
                  designer, model, (flags & 0x8) ? ", extended TID (serial number follows)" : "");
    return text;
}

// Read data for people: one line for a few words, else eight words a row
// under their word addresses.
std::string DataText(const std::uint8_t* data, std::size_t bytes, std::int32_t word) {
    if (bytes == 0) return " (no data)";
    // 16 bytes are eight words, as many as one row below holds.
    if (bytes <= 16) return " " + Words(data, bytes);
    std::string s;
    for (std::size_t i = 0; i < bytes; i += 16) {
        char address[24];
        // i counts bytes and the address counts words, hence i / 2. A read from word 4 labels its
        // rows 4, 12, 20 and so on.
        std::snprintf(address, sizeof address,
                      "\n  word %5zu: ", static_cast<std::size_t>(word) + i / 2);
        s += address + Words(data + i, std::min<std::size_t>(16, bytes - i));
    }
    return s;
}

// What read, write and erase report first: the memory and the tag.
Report MemoryReport(const Memory& m, std::size_t words, const std::uint8_t* block,
                    std::size_t blockLength) {
    // The word count is passed apart from m, because m.words is 0 for an uncounted read and is not
    // filled in by write or erase.
    Report r;
    r.Set("bank", BankName(m.bank)).Set("word", m.word).Set("words", words);
    AddTag(r, block, blockLength);
    return r;
}

// The report of a write or an erase; `done` says what was done to how much,
// as "wrote 2 words to".
void PrintChanged(const std::string& done, const Memory& m, std::size_t words,
                  const std::uint8_t* block, std::size_t blockLength) {
    Print(MemoryReport(m, words, block, blockLength)
              .Line(done + " " + BankName(m.bank) + " from word " + std::to_string(m.word) + ", " +
                    TagText(block, blockLength)));
}

}  // namespace

int CmdRead(const CommonOptions& common, const MemoryOptions& o) {
    const Settings settings = CheckCommon(common);
    const Target target = CheckTarget(o.tag, "read");
    Memory m = CheckMemory(o);
    // A counted answer has a one-byte length field; longer reads go
    // uncounted.
    const std::uint32_t most = UHFReadMaxWords(settings.crc, 0);
    if (!o.words.empty()) {
        m.words = ParseUnsigned(o.words, "--words", 1, 255);
        if (m.words > most) {
            throw UsageError("--words: " + o.words + " words do not fit one answer (at most " +
                             std::to_string(most) +
                             "); leave out --words to read to the end of the bank");
        }
    }
    if (!o.data.empty()) throw UsageError("read takes no --data");
    const Bytes password = LoadPassword(settings.passwordFile, "UHF_ACCESS_PASSWORD");

    Session s(settings);
    std::uint8_t data[UHF_NOCNT_DATA_MAX] = {};
    std::uint8_t block[UHF_PC_EPC_MAX] = {};
    std::uint8_t length = 0;
    std::uint8_t count[UHF_DATA_COUNT_SIZE] = {};  // what an uncounted read states
    const auto words = static_cast<std::uint8_t>(m.words);
    const bool counted = m.words > 0;
    OnTag(s, target, block, "read", counted ? "UHFReadData" : "UHFReadDataNoCnt",
          counted ? "UHFReadDataSingle" : "UHFReadDataSingleNoCnt",
          [&](bool single, std::uint8_t* err) {
              const std::uint8_t* pw = password.data();
              if (single) {
                  return counted ? UHFReadDataSingle(pw, m.bank, m.word, words, data, block,
                                                     &length, err)
                                 : UHFReadDataSingleNoCnt(pw, m.bank, m.word, count, data, block,
                                                          &length, err);
              }
              return counted ? UHFReadData(pw, m.bank, m.word, words, block, data, err)
                             : UHFReadDataNoCnt(pw, m.bank, m.word, block, count, data, err);
          });
    const std::size_t blockLength = target.single ? length : target.block.size();
    std::size_t bytes = counted ? 2 * m.words : static_cast<std::size_t>(count[0] << 8 | count[1]);
    if (bytes > sizeof data) bytes = sizeof data;
    Report r = MemoryReport(m, bytes / 2, block, blockLength);
    r.Set("data", Hex(data, bytes));
    std::string text = std::string(BankName(m.bank)) + " from word " + std::to_string(m.word) +
                       ", " + WordsText(bytes / 2) + ", " + ReadTagText(block, blockLength) + ":" +
                       DataText(data, bytes, m.word);
    if (m.bank == 2 && m.word == 0) {
        const std::string tid = TidHeader(data, bytes);
        if (!tid.empty()) text += "\n" + tid;
    }
    Print(r.Line(text));
    return kExitOk;
}

int CmdWrite(const CommonOptions& common, const MemoryOptions& o) {
    const Settings settings = CheckCommon(common);
    const Target target = CheckTarget(o.tag, "write");
    const Memory m = CheckMemory(o);
    if (!o.words.empty())
        throw UsageError("write takes the word count from --data; leave out --words");
    if (o.data.empty()) throw UsageError("write: give the words to write with --data HEX");
    const Bytes data = ParseHex(o.data, "--data", 2, 254, 2);
    // The room depends on the CRC setting, the word address and the length of the tag's PC+EPC.
    // With --single the block is empty, so that length goes in as 0.
    const std::size_t room =
        UHFWriteMaxWords(settings.crc, m.word, static_cast<std::uint8_t>(target.block.size()));
    if (data.size() / 2 > room) {
        throw UsageError("--data: " + std::to_string(data.size() / 2) +
                         " words do not fit one request (at most " + std::to_string(room) +
                         " words here)");
    }
    const Bytes password = LoadPassword(settings.passwordFile, "UHF_ACCESS_PASSWORD");
    // The count follows from the data: four bytes make 2 words.
    const auto words = static_cast<std::uint8_t>(data.size() / 2);

    Session s(settings);
    std::uint8_t block[UHF_WRITE_SINGLE_PC_EPC_MAX] = {};
    std::uint8_t length = 0;
    OnTag(s, target, block, "write", "UHFWriteData", "UHFWriteDataSingle",
          [&](bool single, std::uint8_t* err) {
              return single ? UHFWriteDataSingle(password.data(), m.bank, m.word, words,
                                                 data.data(), block, &length, err)
                            : UHFWriteData(password.data(), m.bank, m.word, words, block,
                                           data.data(), err);
          });
    const std::size_t blockLength = target.single ? length : target.block.size();
    PrintChanged("wrote " + WordsText(words) + " to", m, words, block, blockLength);
    return kExitOk;
}

int CmdErase(const CommonOptions& common, const MemoryOptions& o) {
    const Settings settings = CheckCommon(common);
    const Target target = CheckTarget(o.tag, "erase");
    const Memory m = CheckMemory(o);
    // Unlike read, erase has no uncounted form, so the number of words has to be given.
    if (o.words.empty()) throw UsageError("erase: give the number of words with --words N");
    const auto words = static_cast<std::uint8_t>(ParseUnsigned(o.words, "--words", 1, 255));
    if (!o.data.empty()) throw UsageError("erase takes no --data");
    const Bytes password = LoadPassword(settings.passwordFile, "UHF_ACCESS_PASSWORD");

    Session s(settings);
    std::uint8_t block[UHF_PC_EPC_MAX] = {};
    OnTag(s, target, block, "erase", "UHFEraseData", "UHFEraseDataSingle",
          [&](bool single, std::uint8_t* err) {
              return single ? UHFEraseDataSingle(password.data(), m.bank, m.word, words, block, err)
                            : UHFEraseData(password.data(), m.bank, m.word, words, block, err);
          });
    // The length comes from the PC now in the block: the caller's own for a named tag, the one the
    // library filled in with --single.
    const std::size_t blockLength = BlockLength(block);
    PrintChanged("erased " + WordsText(words) + " of", m, words, block, blockLength);
    return kExitOk;
}

Bytes LockPayloadFromRules(const std::vector<std::string>& rules) {
    // Starts with every bit clear. An area that no rule names keeps its mask bits at 0, and a
    // Gen-2 tag leaves the lock state of such an area as it was.
    Bytes payload(UHF_LOCK_PAYLOAD_SIZE, 0);
    std::vector<std::string> given;
    for (const std::string& rule : rules) {
        // "epc=secured" splits into epc and secured. Without an equals sign the whole rule becomes
        // the area and the action is empty, which is no lock action.
        const auto eq = rule.find('=');
        const std::string area = rule.substr(0, eq);
        const std::string action = eq == std::string::npos ? "" : rule.substr(eq + 1);
        const auto a = gen2::ValueOf(gen2::kLockAreas, area);
        const auto act = gen2::ValueOf(gen2::kLockStates, action);
        if (!a || !act) {
            throw UsageError("--rule: \"" + rule + "\" is not AREA=ACTION (AREA " +
                             gen2::List(gen2::kLockAreas, " or ") + "; ACTION " +
                             gen2::List(gen2::kLockStates, " or ") + ")");
        }
        // A second rule for an area is refused even when it agrees with the first, so the payload
        // does not depend on the order of the rules.
        if (std::find(given.begin(), given.end(), area) != given.end())
            throw UsageError("--rule: " + area + " is given twice");
        given.push_back(area);
        UHFLockPayloadSet(payload.data(), *a, *act);
    }
    return payload;
}

int CmdLock(const CommonOptions& common, const LockOptions& o) {
    const Settings settings = CheckCommon(common);
    const Target target = CheckTarget(o.tag, "lock");
    if (o.payload.empty() == o.rules.empty())
        throw UsageError(
            "lock: give either --payload HEX (3 bytes) or one or more --rule AREA=ACTION");
    const Bytes payload = o.payload.empty() ? LockPayloadFromRules(o.rules)
                                            : ParseHexExact(o.payload, "--payload", 3);
    if (payload[0] & 0xF0) {
        throw UsageError("--payload: " + Hex(payload) +
                         " is out of range: a lock payload has 20 bits (000000 to 0FFFFF)");
    }
    const Bytes password = LoadPassword(settings.passwordFile, "UHF_ACCESS_PASSWORD");

    Session s(settings);
    const Bytes block = ConfirmedTag(s, target, "lock", [&](const Bytes&, const std::string& tag) {
        return "Lock " + tag + " with payload " + Hex(payload) + "?" +
               (LocksForGood(payload) ? " Its permanent locks cannot be undone." : "");
    });
    std::uint8_t err = 0xFF;
    if (!UHFLockMem(password.data(), payload.data(), block.data(), &err))
        throw OperationFailed("lock", "UHFLockMem", TagErrorDetail(err));
    Report r;
    r.Set("payload", Hex(payload));
    AddTag(r, block.data(), block.size());
    Print(
        r.Line("locked with payload " + Hex(payload) + ", " + TagText(block.data(), block.size())));
    return kExitOk;
}

int CmdKill(const CommonOptions& common, const TagOptions& o) {
    const Settings settings = CheckCommon(common);
    const Target target = CheckTarget(o, "kill");
    const Bytes password = LoadPassword(settings.passwordFile, "UHF_KILL_PASSWORD");

    Session s(settings);
    const Bytes block = ConfirmedTag(s, target, "kill", [](const Bytes&, const std::string& tag) {
        return "Kill " + tag + "? It cannot be undone.";
    });
    std::uint8_t err = 0xFF;
    if (!UHFKillTag(password.data(), block.data(), &err))
        throw OperationFailed("kill", "UHFKillTag", TagErrorDetail(err));
    Report r;
    AddTag(r, block.data(), block.size());
    Print(r.Line("killed " + TagText(block.data(), block.size())));
    return kExitOk;
}

namespace {

// The new EPC of write-epc: whole words, no longer than a PC announces.
Bytes CheckNewEpc(const std::string& text) {
    if (text.empty()) throw UsageError("write-epc: give the new EPC with --new HEX");
    const Bytes epc = ParseHex(text, "--new", 2, 1024, 2);
    // UHF_PC_EPC_MAX counts the PC as well, so its two bytes are taken off to get the room for the
    // EPC.
    if (epc.size() > UHF_PC_EPC_MAX - 2)
        throw UsageError("--new: " + std::to_string(epc.size()) +
                         " bytes is longer than a PC can announce (" +
                         std::to_string((UHF_PC_EPC_MAX - 2) / 2) + " words)");
    return epc;
}

// EPC bank words from 1 on: the PC with the new EPC's length (its other
// bits kept from the old PC), then the new EPC.
Bytes PcAndEpc(const Bytes& oldBlock, const Bytes& epc) {
    // The length goes into the top five bits, and the mask 07FF keeps the lower eleven. With an
    // old PC of 3400 and a new EPC of 8 bytes, 4 words give 2000, the kept bits 0400, and the new
    // PC is 2400. The old block must have at least its two PC bytes.
    const auto pc = static_cast<std::uint16_t>((epc.size() / 2) << 11 |
                                               ((oldBlock[0] << 8 | oldBlock[1]) & 0x07FF));
    Bytes words = {static_cast<std::uint8_t>(pc >> 8), static_cast<std::uint8_t>(pc)};
    words.insert(words.end(), epc.begin(), epc.end());
    return words;
}

}  // namespace

int CmdWriteEpc(const CommonOptions& common, const WriteEpcOptions& o) {
    const Settings settings = CheckCommon(common);
    const Target target = CheckTarget(o.tag, "write-epc");
    const Bytes epc = CheckNewEpc(o.newEpc);
    const Bytes password = LoadPassword(settings.passwordFile, "UHF_ACCESS_PASSWORD");

    constexpr std::int32_t kPcWord = 1;  // the EPC bank's word 0 is its CRC
    const auto words = static_cast<std::uint8_t>(1 + epc.size() / 2);

    Session s(settings);
    const Bytes old =
        ConfirmedTag(s, target, "write-epc", [&](const Bytes& tag, const std::string& text) {
            // The request names the tag by its old PC+EPC and carries the new.
            const unsigned room =
                UHFWriteMaxWords(settings.crc, kPcWord, static_cast<std::uint8_t>(tag.size()));
            if (words > room)
                throw UsageError("--new: the PC and " + std::to_string(epc.size() / 2) +
                                 " EPC words do not fit one request to " + text + " (at most " +
                                 std::to_string(room) + " words beside its PC+EPC)");
            return "Write EPC " + Hex(epc) + " to " + text + "?";
        });
    const Bytes block = PcAndEpc(old, epc);  // also the tag's name once written
    std::uint8_t err = UHF_TAG_ERROR_NONE;
    if (!UHFWriteData(password.data(), UHF_BANK_EPC, kPcWord, words, old.data(), block.data(),
                      &err))
        throw OperationFailed("write-epc", "UHFWriteData", TagErrorDetail(err));
    // Read back under the new name: the tag answers to it only if the PC
    // and the EPC were both written.
    Bytes back(block.size());
    if (!UHFReadData(password.data(), UHF_BANK_EPC, kPcWord, words, block.data(), back.data(),
                     &err)) {
        const OperationFailed failed(
            "write-epc", "UHFReadData",
            {err, -1, "written, but the tag did not answer to its new EPC"});
        // A tag that took the write in name only still answers to its old one.
        Bytes kept(old.size());
        if (UHFReadData(password.data(), UHF_BANK_EPC, kPcWord,
                        static_cast<std::uint8_t>(old.size() / 2), old.data(), kept.data(), &err))
            throw OperationFailed(
                "write-epc", "UHFReadData",
                NoteDetail("the tag acknowledged the write but kept its old EPC " +
                           TagNameOf(kept.data(), kept.size()).epc + ": the write did not take"));
        throw failed;
    }
    if (back != block)
        throw OperationFailed("write-epc", "UHFReadData",
                              NoteDetail("read back " + Hex(back) + ", not " + Hex(block)));
    const TagName was = TagNameOf(old.data(), old.size());
    Report r;
    r.Set("oldPc", was.pc).Set("oldEpc", was.epc).Set("oldUri", was.uri);
    AddTag(r, block.data(), block.size());
    Print(r.Set("verified", true)
              .Line("wrote " + TagText(block.data(), block.size()) + " to the tag that was " +
                    TagText(old.data(), old.size()) + "; read back"));
    return kExitOk;
}

}  // namespace uhftool
