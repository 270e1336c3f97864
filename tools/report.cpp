/*
 * Sends results to stdout and errors to stderr, and turns an error into an exit status. Print,
 * PrintText and PrintRaw end in Write, which remembers the first failed write in g_outputError;
 * from then on Write and Flush do nothing, and FinishOutput turns the remembered errno into the
 * final status. The JSON switch, command name, reader name and buffering state are globals, so
 * they must be set before the code that reads them: a Report copies the command name when it is
 * constructed, an OperationFailed the reader's name.
 */
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "uhf.h"

namespace uhftool {
namespace {

bool g_json = false;
std::string g_command;
int g_outputError = 0;

// On a terminal every line is written as it comes. Into a pipe or a file
// lines are gathered in a buffer and written when it is full, when the
// last write is older than kFlushAge (so that a reader of a slow stream
// still sees it), at every summary and before any wait (FlushOutput).
constexpr auto kFlushAge = std::chrono::milliseconds(250);
// Stdout keeps using this array until the process ends, the flush at exit included, so it needs
// static storage.
char g_buffer[1 << 16];
bool g_buffered = false;
std::chrono::steady_clock::time_point g_lastFlush;

void Flush() {
    if (g_outputError != 0) return;
    // Cleared first, so that a failure that sets no errno is recorded as EIO and not as 0, which
    // means no error.
    errno = 0;
    if (std::fflush(stdout) != 0) g_outputError = errno != 0 ? errno : EIO;
    g_lastFlush = std::chrono::steady_clock::now();
}

// Writes `text` to stdout; remembers the first failure.
void Write(const std::string& text) {
    if (g_outputError != 0) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        g_outputError = errno != 0 ? errno : EIO;
        return;
    }
    // The age is looked at only when something is written; no timer runs. After a flush at 0 ms, a
    // line at 100 ms stays in the buffer and one at 260 ms takes both out. Code that goes quiet
    // after a line must call FlushOutput.
    if (!g_buffered || std::chrono::steady_clock::now() - g_lastFlush >= kFlushAge) Flush();
}

void WriteLine(const std::string& line) {
    Write(line + "\n");
}

// The mask keeps the result at two digits: 5 gives "0x05", 255 gives "0xFF".
std::string Code(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value & 0xFF));
    return text;
}

std::string g_reader;

std::string Describe(const std::string& operation, const std::string& function,
                     const OperationFailed::Detail& d, int failure) {
    std::string s = operation + " failed" + (g_reader.empty() ? "" : " on " + g_reader) + ": " +
                    function + " returned 0";
    // A tag's error says it with its code below.
    if (failure != UHF_OK && failure != UHF_FAILURE_TAG)
        s += std::string(" (") + UHFFailureText(failure) + ")";
    // Only a negative value means that there is none; code 0 and status 0 are printed.
    if (d.errorCode >= 0) {
        s += ", error code " + Code(d.errorCode) + " (" +
             ErrorCodeMeaning(static_cast<std::uint8_t>(d.errorCode)) + ")";
    }
    if (d.status >= 0) s += ", status " + Code(d.status);
    if (!d.note.empty()) s += "; " + d.note;
    return s;
}

}  // namespace

int ExitStatusOf(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Usage:
            return kExitUsage;
        case ErrorKind::Device:
            return kExitDevice;
        case ErrorKind::Cancelled:
            return kExitCancelled;
        case ErrorKind::Interrupted:
            return kExitInterrupted;
        // Both leave the switch for the common status 1 below, as does a value outside the
        // enumeration.
        case ErrorKind::Operation:
        case ErrorKind::Output:
            break;
    }
    return kExitFailed;
}

const char* NameOf(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Usage:
            return "usage";
        case ErrorKind::Device:
            return "device";
        case ErrorKind::Operation:
            return "operation";
        case ErrorKind::Cancelled:
            return "cancelled";
        case ErrorKind::Interrupted:
            return "interrupted";
        case ErrorKind::Output:
            return "output";
    }
    return "failed";
}

void SetJsonOutput(bool json) {
    g_json = json;
}

bool JsonOutput() {
    return g_json;
}

void SetCommandName(std::string name) {
    g_command = std::move(name);
}

const std::string& CommandName() {
    return g_command;
}

Report::Report(bool ok) {
    // Json keeps the order of insertion, so "command" and "ok" lead each object. Fail later
    // changes "ok" in its place.
    if (g_command.empty()) {
        json_["command"] = nullptr;
    } else {
        json_["command"] = g_command;
    }
    json_["ok"] = ok;
}

Report Report::Event(std::string_view event, bool ok) {
    Report r(ok);
    r.json_["event"] = event;
    return r;
}

Report& Report::Line(std::string text) {
    lines_.push_back(std::move(text));
    return *this;
}

void Print(const Report& report) {
    if (g_json) {
        // An indent of -1 keeps the object on one line, and line breaks within strings are
        // escaped. Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw
        // on them.
        WriteLine(report.json().dump(-1, ' ', false, Json::error_handler_t::replace));
    } else {
        for (const std::string& line : report.lines()) WriteLine(line);
    }
    // The JSON object is filled in text mode too, so a summary flushes in both modes.
    if (report.json().value("event", "") == "summary") Flush();
}

void SetOutputBuffered() {
    g_buffered = isatty(STDOUT_FILENO) == 0;
    // setvbuf has to come before any other operation on stdout.
    if (g_buffered) std::setvbuf(stdout, g_buffer, _IOFBF, sizeof g_buffer);
    g_lastFlush = std::chrono::steady_clock::now();
}

void FlushOutput() {
    Flush();
}

void PrintText(const std::string& line) {
    if (!g_json) WriteLine(line);
}

// Adds no newline and, unlike PrintText, writes with --json too. Whether it is flushed at once
// follows the same rule as any other Write.
void PrintRaw(const std::string& text) {
    Write(text);
}

int OutputError() {
    return g_outputError;
}

void SetOutputClosed() {
    // Makes Write and Flush return before they touch stdout; FinishOutput has its own wording for
    // this value.
    g_outputError = EBADF;
}

std::string ErrorCodeMeaning(std::uint8_t code) {
    return UHFTagErrorText(code);
}

namespace {

// The library's failure reasons as "reason" names them.
const char* ReasonName(int failure) {
    // Indexed by the library's failure number, so the order must follow its constants: 3 gives
    // "refused", 8 "tag", and -1 or 9 "unknown".
    static const char* const kNames[] = {"ok",         "not-connected", "device",
                                         "refused",    "no-answer",     "bad-frame",
                                         "unexpected", "status",        "tag"};
    return failure >= 0 && failure < static_cast<int>(std::size(kNames)) ? kNames[failure]
                                                                         : "unknown";
}

// "reason", its text and, for a device, the system's error.
void AddReason(Json& j, int failure, int osError) {
    // A negative number stands for an error without a library reason and adds no fields.
    if (failure < 0) return;
    j["reason"] = ReasonName(failure);
    j["reasonText"] = UHFFailureText(failure);
    if (osError != 0) {
        j["osError"] = osError;
        j["osErrorText"] = std::strerror(osError);
    }
}

}  // namespace

Json DeviceError::ErrorFields() const {
    Json j = Json::object();
    AddReason(j, failure_, osError_);
    return j;
}

// The library's reason is read here, as arguments, so the message and the JSON fields share one
// pair of values.
OperationFailed::OperationFailed(std::string operation, std::string function, Detail detail)
    : OperationFailed(std::move(operation), std::move(function), std::move(detail),
                      UHFLastFailure(), UHFLastOsError()) {}

// The base class is initialized first, so Describe still sees function and detail before the
// members move them away.
OperationFailed::OperationFailed(std::string operation, std::string function, Detail detail,
                                 int failure, int osError)
    : ToolError(ErrorKind::Operation, Describe(operation, function, detail, failure)),
      function_(std::move(function)),
      detail_(std::move(detail)),
      failure_(failure),
      osError_(osError) {}

void SetReaderName(std::string name) {
    g_reader = std::move(name);
}

const std::string& ReaderName() {
    return g_reader;
}

Json OperationFailed::ErrorFields() const {
    Json j = Json::object();
    // Read when the fields are asked for, whereas the message holds the name from construction.
    if (!g_reader.empty()) j["device"] = g_reader;
    j["function"] = function_;
    AddReason(j, failure_, osError_);
    if (detail_.errorCode >= 0) {
        j["tagError"] = detail_.errorCode;
        j["tagErrorText"] = ErrorCodeMeaning(static_cast<std::uint8_t>(detail_.errorCode));
    }
    if (detail_.status >= 0) j["status"] = detail_.status;
    return j;
}

Report& Report::Fail(const ToolError& e) {
    // A message of several lines (the problems of a config file) says
    // "uhf:" on each.
    const std::string message = e.what();
    // "a\nb" prints bytes 0 to 1, then 2 to 3, and stops at 4. The <= lets an empty message still
    // print one "uhf:" line.
    for (std::size_t at = 0; at <= message.size();) {
        const auto end = std::min(message.find('\n', at), message.size());
        std::fprintf(stderr, "uhf: %.*s\n", static_cast<int>(end - at), message.data() + at);
        at = end + 1;
    }
    json_["ok"] = false;
    json_["error"] = ErrorJson(e);
    return *this;
}

Json ErrorJson(const ToolError& e) {
    Json error = Json::object();
    error["kind"] = NameOf(e.kind());
    error.update(e.ErrorFields());
    // Set last, so that no field of the error's own can replace the message.
    error["message"] = e.what();
    return error;
}

int FinishOutput(int status) {
    // Buffered text may meet a full disk or closed pipe only here, so the error is checked after
    // this flush. A status that already tells of a failure is kept.
    Flush();
    if (g_outputError == 0 || status != kExitOk) return status;
    // A continuous inventory ends when the reader of its pipe goes away
    // (uhf inventory | head): that is how it is meant to end.
    if (g_outputError == EPIPE && g_command == "inventory") return status;
    std::fprintf(
        stderr, "uhf: cannot write the output: %s\n",
        g_outputError == EBADF ? "standard output is closed" : std::strerror(g_outputError));
    return kExitFailed;
}

int ReportError(const ToolError& e) {
    const Report r = Report().Fail(e);
    if (g_json) Print(r);
    return ExitStatusOf(e.kind());
}

}  // namespace uhftool
