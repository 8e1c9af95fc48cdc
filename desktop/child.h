// Child processes of the platform layer, started from an argument vector and
// never through a shell. The program name is looked up on PATH (an absolute
// name is used as it stands), so a missing program simply fails to start.
#pragma once
#include <string>
#include <vector>

namespace tb {

struct Child {
    bool started = false;  // the program was found and started
    int status = -1;       // its exit status; -1 when killed, signalled or not started
    std::string out;       // its standard output
};

// Runs argv with input on its standard input and waits for it, capturing its
// standard output; standard error is discarded. A child still running after
// timeout_ms is killed, so the call always returns. Safe on any thread.
Child run_child(const std::vector<std::string>& argv, const std::string& input, int timeout_ms);

// Starts argv and returns at once; a detached thread waits for the child so no
// zombie is left. Standard input is /dev/null; quiet sends its output there too.
bool start_child(const std::vector<std::string>& argv, bool quiet);

}  // namespace tb
