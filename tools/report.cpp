#include "report.h"

#include <cmath>
#include <cstdio>

namespace uhftool {

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void Json::Key(const std::string& key) {
    if (!body_.empty()) body_ += ",";
    body_ += JsonString(key) + ":";
}

Json& Json::Str(const std::string& key, const std::string& value) {
    Key(key);
    body_ += JsonString(value);
    return *this;
}

Json& Json::Num(const std::string& key, double value) {
    Key(key);
    char buf[32];
    if (std::isfinite(value)) {
        std::snprintf(buf, sizeof buf, "%.3f", value);
    } else {
        std::snprintf(buf, sizeof buf, "null");
    }
    body_ += buf;
    return *this;
}

Json& Json::Int(const std::string& key, long long value) {
    Key(key);
    body_ += std::to_string(value);
    return *this;
}

Json& Json::Bool(const std::string& key, bool value) {
    Key(key);
    body_ += value ? "true" : "false";
    return *this;
}

Json& Json::Null(const std::string& key) {
    Key(key);
    body_ += "null";
    return *this;
}

Json& Json::Raw(const std::string& key, const std::string& json) {
    Key(key);
    body_ += json;
    return *this;
}

namespace {
bool g_outputBroken = false;
}  // namespace

void PrintLine(const std::string& line) {
    if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF ||
        std::fflush(stdout) != 0)
        g_outputBroken = true;
}

bool OutputBroken() {
    return g_outputBroken;
}

void PrintJson(const Json& j) {
    PrintLine(j.str());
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

namespace {

std::string Describe(const std::string& operation, const std::string& function, int errorCode,
                     const std::string& detail) {
    std::string s = operation + " failed: " + function + " returned 0";
    if (errorCode >= 0) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(errorCode & 0xFF));
        s += ", error code " + std::string(code) + " (" +
             ErrorCodeMeaning(static_cast<std::uint8_t>(errorCode)) + ")";
    }
    if (!detail.empty()) s += "; " + detail;
    return s;
}

}  // namespace

OperationFailed::OperationFailed(std::string operation, std::string function, int errorCode,
                                 std::string detail)
    : Failure(Describe(operation, function, errorCode, detail)),
      operation_(std::move(operation)),
      function_(std::move(function)),
      detail_(std::move(detail)),
      errorCode_(errorCode) {}

int ReportUsage(const std::string& message, bool json) {
    std::fprintf(stderr, "uhf: %s\n", message.c_str());
    if (json) PrintJson(Json().Bool("ok", false).Str("error", "usage").Str("message", message));
    return kExitUsage;
}

int ReportError(const std::exception& e, bool json) {
    if (dynamic_cast<const UsageError*>(&e) != nullptr) return ReportUsage(e.what(), json);
    std::fprintf(stderr, "uhf: %s\n", e.what());
    int status = kExitFailed;
    Json j;
    j.Bool("ok", false);
    if (const auto* f = dynamic_cast<const OperationFailed*>(&e)) {
        j.Str("error", "operation").Str("operation", f->operation()).Str("function", f->function());
        j.Int("result", 0);
        if (f->errorCode() >= 0) {
            j.Int("errorCode", f->errorCode())
                .Str("meaning", ErrorCodeMeaning(static_cast<std::uint8_t>(f->errorCode())));
        }
    } else if (dynamic_cast<const DeviceError*>(&e) != nullptr) {
        j.Str("error", "device");
        status = kExitDevice;
    } else if (dynamic_cast<const Cancelled*>(&e) != nullptr) {
        j.Str("error", "cancelled");
        status = kExitCancelled;
    } else {
        j.Str("error", "failed");
    }
    j.Str("message", e.what());
    if (json) PrintJson(j);
    return status;
}

}  // namespace uhftool
