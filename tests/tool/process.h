// Runs the uhf tool (or the simulator) as a child process, as a user's
// shell would, and collects its exit status and output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "wait_for.h"

namespace tooltest {

struct Result {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
    std::string tty;  // what it wrote on its terminal (see Terminal)

    std::vector<std::string> OutLines() const;
    std::vector<std::string> ErrLines() const;
    // Every line of stdout as a JSON object. Fails the test on a line that
    // is not one, or that lacks what every object of the tool has:
    // "command" and "ok", and with "ok" false an "error" with its "kind"
    // and "message".
    std::vector<nlohmann::json> Json() const;
};

// Which of the child's standard streams are a pseudo-terminal instead of
// a pipe.
struct Terminal {
    bool in = false;
    bool out = false;
    bool err = false;
    unsigned short columns = 120;  // its width
    // Its output held from the start, as after Ctrl-S at the keyboard: the
    // child blocks on its first write to it until whileRunning sends Ctrl-Q.
    bool held = false;
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env;  // set in the child
    std::string input;                                     // written to its stdin
    Terminal terminal;
    std::chrono::seconds timeout{60};  // then the child is killed (status -1)
    // Runs on a thread of its own while the child runs, with the master side
    // of the child's terminal (-1 without one): a user at the keyboard.
    std::function<void(int terminal)> whileRunning;
    // Called with the child's pid once it is started.
    std::function<void(pid_t)> started;
};

// Runs `program` with `args`. The variables UHF_* of this process are not
// passed on. A child still running after `options.timeout` is killed, and
// one still running when the test process dies is killed with it.
Result Run(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& options = {});

std::vector<std::string> Lines(const std::string& text);

// `text` contains `part`.
bool Has(const std::string& text, const std::string& part);

// For what a child process does in its own time (wait_for.h).
using uhftest::WaitUntil;

// Runs the uhf tool under test with `args`.
Result Uhf(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs the uhf tool with `args` on a pipe, as a user's Ctrl-C would end it:
// SIGINT once its first line is out. Its output, and "status N" for its exit
// status on stderr.
Result UhfInterruptedAfterFirstLine(const std::vector<std::string>& args);

// `a` followed by `b`.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b);

// uhf-sim on a pseudo-terminal of its own, with its trace in a file, or
// with its stderr closed (`stderrClosed`: then the trace has nowhere to go).
// It dies with the test process.
class ExternalSim {
  public:
    explicit ExternalSim(std::vector<std::string> args = {}, bool stderrClosed = false);
    ~ExternalSim();
    ExternalSim(const ExternalSim&) = delete;
    ExternalSim& operator=(const ExternalSim&) = delete;

    bool ok() const { return !device_.empty(); }
    const std::string& device() const { return device_; }
    // The I/O driver substitute, when started with --driver.
    const std::string& driver() const { return driver_; }
    // The simulator's trace so far.
    std::string Trace() const;
    // The requests it received so far, one trace line each.
    std::vector<std::string> Requests() const;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::string device_;
    std::string driver_;
    std::string traceFile_;
};

}  // namespace tooltest
