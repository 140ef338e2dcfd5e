#pragma once
// The program entry: decides what kind of run this is (a refused start or a
// normal launch), makes the per-launch values, picks the web address and
// starts the local server, then runs the application's event loop.
namespace tovren {

// Answers the process's exit status; refusals end the process at once.
int runTovren(int argc, char** argv);

}  // namespace tovren
