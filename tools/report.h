// What the tool prints: plain text for people, or one JSON object per line
// with --json; and the description of a failed operation with the Gen-2
// meaning of the tag's error code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "parse.h"

namespace uhftool {

// One flat JSON object, built field by field in order.
class Json {
  public:
    Json& Str(const std::string& key, const std::string& value);
    Json& Num(const std::string& key, double value);
    Json& Int(const std::string& key, long long value);
    Json& Bool(const std::string& key, bool value);
    Json& Null(const std::string& key);
    // A value that is already JSON (an object or array built elsewhere).
    Json& Raw(const std::string& key, const std::string& json);
    std::string str() const { return "{" + body_ + "}"; }

  private:
    void Key(const std::string& key);
    std::string body_;
};

std::string JsonString(const std::string& s);

// Writes one line to stdout and flushes it, so that a reader on a pipe sees
// every report as it happens.
void PrintLine(const std::string& line);
// Whether a write to stdout failed (the reader of a pipe went away, with
// SIGPIPE ignored): a continuous inventory then stops cleanly.
bool OutputBroken();
void PrintJson(const Json& j);

// The Gen-2 meaning of a tag error code; 0xFF is the library's "no code".
std::string ErrorCodeMeaning(std::uint8_t code);

// A failed library call: the operation, the function with its result, and
// the error code with its meaning. `errorCode` < 0: the call has none.
class OperationFailed : public Failure {
  public:
    OperationFailed(std::string operation, std::string function, int errorCode = -1,
                    std::string detail = "");
    const std::string& operation() const { return operation_; }
    const std::string& function() const { return function_; }
    int errorCode() const { return errorCode_; }
    const std::string& detail() const { return detail_; }

  private:
    std::string operation_, function_, detail_;
    int errorCode_;
};

// Prints the error that ends the tool (one line on stderr, and with --json
// one object on stdout) and returns its exit status: UsageError 2,
// DeviceError 3, Cancelled 4, any other failure 1.
int ReportUsage(const std::string& message, bool json);
int ReportError(const std::exception& e, bool json);

}  // namespace uhftool
