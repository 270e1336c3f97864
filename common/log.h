// Structured log lines on stderr, one line per event, as journald and tests
// both read them:
//
//   <4>event=reader-lost reader=door device=/dev/ttyUSB0 reason="no answer"
//
// The "<N>" prefix is the sd-daemon(3) priority, which journald takes from
// a service's stderr; the rest is key=value fields, the first always
// event=. A value with a space, a quote, a backslash or an '=' (or an empty
// one) is written in double quotes with '"' and '\' escaped; a newline is
// written as \n, so that one event is always one line. Each line goes out in
// one write(2), so lines of several threads never mix.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

namespace uhfcommon {

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

struct LogField {
    LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
    LogField(std::string_view k, const char* v) : key(k), value(v) {}
    LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
    LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    template <typename T>
    requires std::integral<T> || std::floating_point<T> LogField(std::string_view k, T v)
        : key(k), value(Number(v)) {}

    std::string_view key;
    std::string value;

  private:
    template <typename T>
    static std::string Number(T v) {
        if constexpr (std::floating_point<T>) {
            return FloatText(static_cast<double>(v));
        } else {
            return std::to_string(v);
        }
    }
    static std::string FloatText(double v);
};

// The line without its newline.
std::string FormatLogLine(LogLevel level, std::string_view event,
                          std::initializer_list<LogField> fields);

void Log(LogLevel level, std::string_view event, std::initializer_list<LogField> fields = {});

// Lines above this level are left out (default Info; Debug shows all).
void SetLogLevel(LogLevel most);
// Where the lines go (default 2, stderr).
void SetLogOutput(int fd);

}  // namespace uhfcommon
