// A terminal's settings as the tests read them through a descriptor of
// their own, to compare before and after the library had the line.
// Header-only, like sim_fixture.h.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <ostream>
#include <string>

namespace uhfit {

// Everything termios holds for a line.
struct LineState {
    tcflag_t iflag, oflag, cflag, lflag;
    speed_t ispeed, ospeed;
    std::array<cc_t, NCCS> cc;
    bool operator==(const LineState&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LineState& s) {
    return out << std::hex << "iflag " << s.iflag << " oflag " << s.oflag << " cflag " << s.cflag
               << " lflag " << s.lflag << " speeds " << s.ispeed << "/" << s.ospeed << std::dec;
}

inline LineState StateOf(const termios& t) {
    LineState s{t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, cfgetispeed(&t), cfgetospeed(&t), {}};
    std::copy(std::begin(t.c_cc), std::end(t.c_cc), s.cc.begin());
    return s;
}

// The line's settings, read through a descriptor of its own.
inline LineState LineOf(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    return StateOf(t);
}

}  // namespace uhfit
