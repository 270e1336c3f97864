// Child processes that die with the test that starts them: every simulator,
// server and helper a test forks is made through ForkTied, so that a test
// that crashes, hangs and is killed, or ends without stopping them leaves
// none behind. Header-only, like test_bytes.h.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace uhftest {

// fork(), with the child sent `signal` when the thread that forked it ends
// (with the test process, however it ends). A child whose parent has
// already gone by the time the signal is arranged ends at once. Returns
// what fork returns.
inline pid_t ForkTied(int signal = SIGKILL) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, signal) != 0 || getppid() != parent) _exit(127);
    }
    return pid;
}

// Kills `pid` with SIGKILL and reaps it; its wait status, or -1.
inline int KillAndReap(pid_t pid) {
    if (pid <= 0) return -1;
    kill(pid, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? status : -1;
}

// Whether process `pid` has ended: gone, or a zombie that nobody (its new
// parent, when its own has died) has reaped yet.
inline bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}  // namespace uhftest
