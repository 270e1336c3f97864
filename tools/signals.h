// The signals the tool answers: Ctrl-C (SIGINT) and SIGTERM ask the command
// to stop what the module is doing and end; a second one ends the tool at
// once. A closed pipe on stdout (SIGPIPE) is ignored, so that writing
// fails instead and the command ends cleanly.
#pragma once

namespace uhftool {

void InstallSignals();
bool StopRequested();

}  // namespace uhftool
