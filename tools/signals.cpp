#include "signals.h"

#include <csignal>

namespace uhftool {
namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnStop(int signal) {
    if (g_stop != 0) {
        // Asked twice: the user does not want to wait for the module.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    g_stop = 1;
}

void Handle(int signal, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a wait at the prompt ends at Ctrl-C.
    sigaction(signal, &sa, nullptr);
}

}  // namespace

void InstallSignals() {
    Handle(SIGINT, OnStop);
    Handle(SIGTERM, OnStop);
    Handle(SIGPIPE, SIG_IGN);
}

bool StopRequested() {
    return g_stop != 0;
}

}  // namespace uhftool
