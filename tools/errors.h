// The errors that end the tool. Each kind has its exit status and its name
// in the "error" object of --json; nothing that can be checked before the
// reader is opened is ever found out after it.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace uhftool {

enum class ErrorKind {
    Usage,        // a mistake on the command line: nothing was sent (exit 2)
    Device,       // the reader cannot be reached or was lost (exit 3)
    Operation,    // the module or a tag refused or failed the operation (exit 1)
    Cancelled,    // not confirmed at the prompt: nothing was sent (exit 4)
    Interrupted,  // Ctrl-C: what the module was doing was stopped (exit 130)
    Output,       // stdout could not be written (exit 1)
};

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitDevice = 3;
inline constexpr int kExitCancelled = 4;
inline constexpr int kExitInterrupted = 130;

int ExitStatusOf(ErrorKind kind);
const char* NameOf(ErrorKind kind);

class ToolError : public std::runtime_error {
  public:
    ToolError(ErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }
    // What "error" holds besides "kind" and "message".
    virtual nlohmann::ordered_json ErrorFields() const { return nlohmann::ordered_json::object(); }

  private:
    ErrorKind kind_;
};

class UsageError : public ToolError {
  public:
    explicit UsageError(const std::string& message) : ToolError(ErrorKind::Usage, message) {}
};

// With the library's failure reason and errno, when the library found it.
class DeviceError : public ToolError {
  public:
    explicit DeviceError(const std::string& message, int failure = -1, int osError = 0)
        : ToolError(ErrorKind::Device, message), failure_(failure), osError_(osError) {}
    nlohmann::ordered_json ErrorFields() const override;

  private:
    int failure_;
    int osError_;
};

class Cancelled : public ToolError {
  public:
    explicit Cancelled(const std::string& message) : ToolError(ErrorKind::Cancelled, message) {}
};

class Interrupted : public ToolError {
  public:
    explicit Interrupted(const std::string& message) : ToolError(ErrorKind::Interrupted, message) {}
};

}  // namespace uhftool
