// The subcommands. Each takes the common options and its own, as typed;
// it checks every argument before it opens the port, so that a bad value
// ends the tool (UsageError, exit status 2) with nothing sent.
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace uhftool {

// Which tag an access names: by EPC (with its PC, or the PC made from the
// EPC's length), or whichever single tag answers.
struct TagOptions {
    std::string epc;
    std::string pc;
    bool single = false;
};

struct InventoryOptions {
    bool single = false;
    std::string duration;  // seconds; empty: until interrupted
    std::string count;     // distinct tags; empty: no limit
    std::string argument;  // the argument byte of the inventory with argument; empty: none
};

struct MemoryOptions {
    TagOptions tag;
    std::string bank = "user";
    std::string word = "0";
    std::string words;  // empty: read the whole bank from `word` on (uncounted read)
    std::string data;
};

struct LockOptions {
    TagOptions tag;
    std::string payload;             // three bytes as the module takes them
    std::vector<std::string> rules;  // area=action, built into a payload
};

struct WriteEpcOptions {
    TagOptions tag;
    std::string newEpc;  // hexadecimal, whole words
};

struct BufferedOptions {
    std::string arguments = "00000000";
    std::string first = "0";
    std::string count;  // empty: as many records as the status reported
    std::string wait = "5";
};

struct LinesOptions {
    std::vector<std::string> assignments;  // LINE=on|off
    bool force = false;                    // lines 0 and 1 too
};

struct SelectOptions {
    std::string leading = "0000000000";
    std::string pointer = "0";
    std::string mask;
    std::string bits;  // empty: every bit of the mask
    std::string trailing = "0";
    std::string argument0 = "0";
    std::string argument1 = "0";
};

int CmdInfo(const CommonOptions& common);
int CmdPower(const CommonOptions& common, const std::string& value);
int CmdFrequency(const CommonOptions& common, const std::string& plan, const std::string& record);
int CmdInventory(const CommonOptions& common, const InventoryOptions& options);
int CmdBuffered(const CommonOptions& common, const BufferedOptions& options);
int CmdRead(const CommonOptions& common, const MemoryOptions& options);
int CmdWrite(const CommonOptions& common, const MemoryOptions& options);
int CmdErase(const CommonOptions& common, const MemoryOptions& options);
int CmdLock(const CommonOptions& common, const LockOptions& options);
int CmdKill(const CommonOptions& common, const TagOptions& options);
int CmdWriteEpc(const CommonOptions& common, const WriteEpcOptions& options);
int CmdSelectAdd(const CommonOptions& common, const SelectOptions& options);
int CmdSelectList(const CommonOptions& common, const SelectOptions& options);
int CmdSelectDelete(const CommonOptions& common, const std::string& argument);
int CmdSelectChoose(const CommonOptions& common, const SelectOptions& options);
// The glob patterns of the devices probe tries without paths, in order.
std::vector<std::string> ProbePatterns();
// With `save` the first reader found goes into the config file.
int CmdProbe(const CommonOptions& common, const std::vector<std::string>& paths, bool save);
int CmdPowerUp(const CommonOptions& common);
int CmdPowerDown(const CommonOptions& common);
int CmdLines(const CommonOptions& common, const LinesOptions& options);
int CmdPort(const CommonOptions& common, const std::string& channel);

// The lock payload for rules "area=action" (area kill|access|epc|tid|user,
// action open|secured|permaopen|permalocked): the Gen-2 lock command's
// 10 mask bits and 10 action bits, right-aligned in three bytes.
Bytes LockPayloadFromRules(const std::vector<std::string>& rules);

}  // namespace uhftool
