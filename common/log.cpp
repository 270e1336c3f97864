/*
 * Formats an event and its fields as one text line and writes it to a descriptor, unless the level
 * is above the limit. The limit and the descriptor are process-wide atomics, so the setters can
 * run while other threads log. Formatting uses neither and can be called on its own.
 */
#include "log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace uhfcommon {
namespace {

std::atomic<int> g_most{static_cast<int>(LogLevel::Info)};
std::atomic<int> g_fd{2};

bool NeedsQuotes(std::string_view v) {
    if (v.empty()) return true;
    for (const char c : v)
        if (c == ' ' || c == '"' || c == '\\' || c == '=' || c == '\n' || c == '\t' || c == '\r')
            return true;
    return false;
}

// The value a"b goes out as "a\"b", while a plain word is copied unchanged.
void Append(std::string& out, std::string_view v) {
    if (!NeedsQuotes(v)) {
        out += v;
        return;
    }
    out += '"';
    for (const char c : v) {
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
                out += c;
        }
    }
    out += '"';
}

}  // namespace

std::string LogField::FloatText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

std::string FormatLogLine(LogLevel level, std::string_view event,
                          std::initializer_list<LogField> fields) {
    std::string out = "<" + std::to_string(static_cast<int>(level)) + ">event=";
    Append(out, event);
    for (const LogField& f : fields) {
        out += ' ';
        // The key is written without quoting, so it must hold no space, quote or '='.
        out += f.key;
        out += '=';
        Append(out, f.value);
    }
    return out;
}

void Log(LogLevel level, std::string_view event, std::initializer_list<LogField> fields) {
    // A smaller number is more severe: with the limit at 6, Debug (7) returns here before any
    // formatting and Warning (4) goes on.
    if (static_cast<int>(level) > g_most.load(std::memory_order_relaxed)) return;
    const std::string line = FormatLogLine(level, event, fields) + "\n";
    const int fd = g_fd.load(std::memory_order_relaxed);
    for (std::size_t done = 0; done < line.size();) {
        // A write may take only part of the line; the next pass sends the rest from done.
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to log to: nothing better to do
        done += static_cast<std::size_t>(n);
    }
}

void SetLogLevel(LogLevel most) {
    g_most.store(static_cast<int>(most), std::memory_order_relaxed);
}

void SetLogOutput(int fd) {
    g_fd.store(fd, std::memory_order_relaxed);
}

}  // namespace uhfcommon
