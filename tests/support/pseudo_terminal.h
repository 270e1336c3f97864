// A pseudo-terminal of the test's own: its master side, and its slave side
// held open, so that the terminal keeps its settings while the code under
// test opens and closes it. Closed when it goes. Header-only, like
// test_bytes.h.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace uhftest {

class PseudoTerminal {
  public:
    // `controlling`: the slave side is opened without O_NOCTTY, so that it
    // becomes the controlling terminal of a session leader that has none.
    explicit PseudoTerminal(bool controlling = false) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, path_, sizeof path_) != 0)
            return;
        slave_ = open(path_, O_RDWR | O_CLOEXEC | (controlling ? 0 : O_NOCTTY));
    }
    ~PseudoTerminal() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ok() const { return slave_ >= 0; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    const char* path() const { return path_; }

  private:
    int master_ = -1;
    int slave_ = -1;
    char path_[128] = {};
};

}  // namespace uhftest
