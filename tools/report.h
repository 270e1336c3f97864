// What the tool prints, in one place: a command fills Reports, and Print
// shows each one either as one JSON object on a line (--json) or as its
// lines of text. Every object has "command" and "ok"; a stream (the tags of
// an inventory, the records of a buffer) is a run of objects with "event",
// ended by one with "event":"summary". An error is an object with "ok":false
// and "error" (see ErrorJson), and its message also goes to stderr.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parse.h"

namespace uhftool {

using Json = nlohmann::ordered_json;

// How results are shown, set once from the command line.
void SetJsonOutput(bool json);
bool JsonOutput();
// The subcommand as typed ("select add"), for "command"; empty until known
// (then "command" is null).
void SetCommandName(std::string name);
const std::string& CommandName();

class Report {
  public:
    explicit Report(bool ok = true);
    // One event of a stream: "event" follows "command" and "ok".
    static Report Event(std::string_view event, bool ok = true);

    template <class T>
    Report& Set(const char* key, T&& value) {
        json_[key] = std::forward<T>(value);
        return *this;
    }
    // A line for people (not shown with --json).
    Report& Line(std::string text);
    // Marks the report failed by `e`: "ok" false and the "error" object; the
    // message goes to stderr at once.
    Report& Fail(const ToolError& e);
    Json& json() { return json_; }
    const Json& json() const { return json_; }
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    Json json_;
    std::vector<std::string> lines_;
};

// The "error" object of `e`: its "kind", its own fields and "message".
Json ErrorJson(const ToolError& e);

// Prints `report` as JSON or as text: on a terminal each line at once;
// into a pipe or a file through a buffer, written when full, when its
// oldest line is a quarter second old, and at a summary.
void Print(const Report& report);
// Chooses the buffered output when stdout is no terminal; once, first.
void SetOutputBuffered();
// Writes what the buffer holds: before the tool waits for something.
void FlushOutput();
// Prints one line of text (never with --json).
void PrintText(const std::string& line);
// Writes `text` as it is (a redrawn table) and flushes it.
void PrintRaw(const std::string& text);

// Why writing to stdout failed (an errno value), or 0 while it has not.
int OutputError();
// Stdout was closed when the tool started: nothing it prints reaches anyone.
void SetOutputClosed();

// The reader the tool talks to, as the messages of failed calls name it
// ("read failed on /dev/ttyUSB0: ..."); empty until it connects.
void SetReaderName(std::string name);
const std::string& ReaderName();

// The Gen-2 meaning of a tag error code; 0xFF is the library's "no code".
std::string ErrorCodeMeaning(std::uint8_t code);

// A failed library call: the operation, the function with its result, the
// library's reason (taken when it is constructed, so right after the call),
// and where the call has them the tag's error code (< 0: none) and the
// module's status byte (< 0: none). Exit status 1.
struct FailureDetail {
    int errorCode = -1;
    int status = -1;
    std::string note;  // appended to the message after "; "
};
inline FailureDetail TagErrorDetail(std::uint8_t code) {
    return {code, -1, ""};
}
inline FailureDetail StatusDetail(std::uint8_t status, std::string note = "") {
    return {-1, status, std::move(note)};
}
inline FailureDetail NoteDetail(std::string note) {
    return {-1, -1, std::move(note)};
}

class OperationFailed : public ToolError {
  public:
    using Detail = FailureDetail;
    OperationFailed(std::string operation, std::string function, Detail detail = Detail());
    const std::string& function() const { return function_; }
    const Detail& detail() const { return detail_; }
    Json ErrorFields() const override;

  private:
    OperationFailed(std::string operation, std::string function, Detail detail, int failure,
                    int osError);
    std::string function_;
    Detail detail_;
    int failure_;
    int osError_;
};

// Flushes stdout at the end; a failed write (a full disk, a closed pipe)
// ends the tool with exit status 1 and says why, unless it failed anyway.
int FinishOutput(int status);

// Prints the error that ends the tool (one line on stderr, and with --json
// its object on stdout) and returns its exit status.
int ReportError(const ToolError& e);

}  // namespace uhftool
