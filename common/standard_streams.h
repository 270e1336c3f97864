// What the project's programs do first: a closed standard stream is
// occupied with /dev/null, so that no file, port or socket they open later
// becomes their stdin, stdout or stderr (a report written to stdout would
// go into whatever took descriptor 1).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace uhfcommon {

// Which of the descriptors 0, 1 and 2 were closed (bit N: descriptor N),
// each now open on /dev/null: 0 for reading, 1 and 2 for writing.
inline unsigned OccupyClosedStandardStreams() {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is `fd`: those below it are open.
        const int opened = open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        if (opened != fd && opened >= 0) {
            dup2(opened, fd);
            close(opened);
        }
        closed |= 1u << fd;
    }
    return closed;
}

}  // namespace uhfcommon
