#include "report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace uhftool {
namespace {

bool g_json = false;
std::string g_command;
int g_outputError = 0;

// Writes `text` to stdout and flushes it; remembers the first failure.
void Write(const std::string& text) {
    if (g_outputError != 0) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        g_outputError = errno != 0 ? errno : EIO;
}

void WriteLine(const std::string& line) {
    Write(line + "\n");
}

std::string Code(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value & 0xFF));
    return text;
}

std::string Describe(const std::string& operation, const std::string& function,
                     const OperationFailed::Detail& d) {
    std::string s = operation + " failed: " + function + " returned 0";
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
        WriteLine(report.json().dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
    for (const std::string& line : report.lines()) WriteLine(line);
}

void PrintText(const std::string& line) {
    if (!g_json) WriteLine(line);
}

void PrintRaw(const std::string& text) {
    Write(text);
}

int OutputError() {
    return g_outputError;
}

std::string ErrorCodeMeaning(std::uint8_t code) {
    switch (code) {
        case 0x00:
            return "other error";
        case 0x01:
            return "not supported";
        case 0x02:
            return "insufficient privileges";
        case 0x03:
            return "memory overrun";
        case 0x04:
            return "memory locked";
        case 0x05:
            return "crypto suite error";
        case 0x06:
            return "command not encapsulated";
        case 0x07:
            return "response buffer overflow";
        case 0x08:
            return "security timeout";
        case 0x0B:
            return "insufficient power";
        case 0x0F:
            return "non-specific error";
        case 0xFF:
            return "no tag error code: no answer, or the module refused the request";
        default:
            return "unknown error code";
    }
}

OperationFailed::OperationFailed(std::string operation, std::string function, Detail detail)
    : ToolError(ErrorKind::Operation, Describe(operation, function, detail)),
      function_(std::move(function)),
      detail_(std::move(detail)) {}

Json OperationFailed::ErrorFields() const {
    Json j = Json::object();
    j["function"] = function_;
    if (detail_.errorCode >= 0) {
        j["tagError"] = detail_.errorCode;
        j["tagErrorText"] = ErrorCodeMeaning(static_cast<std::uint8_t>(detail_.errorCode));
    }
    if (detail_.status >= 0) j["status"] = detail_.status;
    return j;
}

Report& Report::Fail(const ToolError& e) {
    std::fprintf(stderr, "uhf: %s\n", e.what());
    Json error = Json::object();
    error["kind"] = NameOf(e.kind());
    error.update(e.ErrorFields());
    error["message"] = e.what();
    json_["ok"] = false;
    json_["error"] = std::move(error);
    return *this;
}

int FinishOutput(int status) {
    if (g_outputError == 0 && std::fflush(stdout) != 0) g_outputError = errno != 0 ? errno : EIO;
    if (g_outputError == 0 || status != kExitOk) return status;
    // A continuous inventory ends when the reader of its pipe goes away
    // (uhf inventory | head): that is how it is meant to end.
    if (g_outputError == EPIPE && g_command == "inventory") return status;
    std::fprintf(stderr, "uhf: cannot write the output: %s\n", std::strerror(g_outputError));
    return kExitFailed;
}

int ReportError(const ToolError& e) {
    const Report r = Report().Fail(e);
    if (g_json) Print(r);
    return ExitStatusOf(e.kind());
}

}  // namespace uhftool
