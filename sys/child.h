// Child processes of the platform layer, started from an argument vector and
// never through a shell. The program name is looked up on PATH (an absolute
// name is used as it stands), so a missing program simply fails to start.
//
// Every child that run_child or run_proc starts leads a process group of its
// own and is ended by the kernel when the thread that started it goes away
// (the program quits, is killed, or replaces itself by exec), so no curl or ssh
// outlives us and goes on writing a file.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>

namespace tb {

// Blocks SIGPIPE on this thread for the life of the object, so a child that
// exits without reading its input gives EPIPE instead of ending the program.
struct NoSigpipe {
    sigset_t old;
    bool was_pending = false;
    NoSigpipe() {
        sigset_t s, pend;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        sigpending(&pend);
        was_pending = sigismember(&pend, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &s, &old);
    }
    ~NoSigpipe() {
        sigset_t s, pend;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        sigpending(&pend);
        if (!was_pending && sigismember(&pend, SIGPIPE)) {
            int sig;
            sigwait(&s, &sig);  // consume the one our write raised
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
};

// posix_spawn (posix_spawnp when search) with the child's signals reset: the
// calling thread may have SIGPIPE blocked, and the child starts with a clean
// slate. Returns posix_spawn's result.
int spawn_clean(pid_t* pid, const char* prog, const posix_spawn_file_actions_t* fa, char* const argv[],
                bool search);

struct Child {
    bool started = false;  // the program was found and started
    int status = -1;       // its exit status; -1 when killed, signalled or not started
    std::string out;       // its standard output
};

// Runs argv with input on its standard input and waits for it, capturing its
// standard output; standard error is discarded. A child still running after
// timeout_ms is killed, so the call always returns. Safe on any thread.
Child run_child(const std::vector<std::string>& argv, const std::string& input, int timeout_ms);

// Splits a child's standard output at the first occurrence of a mark the child
// prints before its real output: what came before (a login script talking) is
// noise, what follows is the output. Fed the output piece by piece in one pass;
// it holds back no more than the mark's length and keeps the first noise_limit
// bytes of the noise.
struct MarkCut {
    std::string mark;
    size_t noise_limit = 4096;
    bool found = false;
    std::string noise;
    // Where the output begins in these n bytes: n while the mark has not come.
    size_t feed(const char* p, size_t n);
    // The output ended: what was held back was noise too.
    void end();

private:
    std::string held_;  // the tail of the noise so far, which may begin the mark
    void keep(const char* p, size_t n);
};

// What run_proc starts and how its streams are connected.
struct ProcSpec {
    std::vector<std::string> argv;
    std::vector<std::string> env;   // "NAME=value" entries added to (or replacing in) ours
    std::string input;              // written to standard input, which is then closed
    std::string out_path;           // standard output written to this new file (0600), not kept
    // With out_path: given every piece of standard output once it is written to the
    // file, in order, so the pieces together are exactly the file's bytes.
    std::function<void(const char*, size_t)> on_written;
    // When set, standard output up to and including the first occurrence of this
    // text is not output (nor written to out_path): it is Proc::noise.
    std::string out_mark;
    bool err_to_out = false;        // standard error joins the captured standard output
    size_t err_limit = 262144;      // only the last this many bytes of standard error are kept
    int timeout_ms = 0;             // 0: no limit
    const std::atomic<bool>* stop = nullptr;  // once set, the child's whole group is ended
    // Without out_path: once standard output would pass this many bytes, the
    // child's whole group is ended and nothing more is kept (over_limit); 0: no limit.
    size_t out_limit = 0;
};

struct Proc {
    bool started = false;
    int status = -1;          // exit status; -1 when not started or ended by a signal
    bool stopped = false;     // ended because the stop flag was set
    bool timed_out = false;
    bool over_limit = false;  // ended because its output passed out_limit
    std::string out;          // standard output (and error with err_to_out), unless out_path
    std::string err;          // the tail of standard error
    int out_errno = 0;        // the error that kept standard output from its file, 0 if none
    int64_t written = 0;      // bytes written to out_path
    bool marked = false;      // with out_mark: the mark came
    std::string noise;        // with out_mark: the first bytes before it (all, when it never came)
};

// Runs one child and waits for it. Writing to out_path is done here, so a full
// disk is seen as such (out_errno) and the child is ended at once. Safe on any thread.
Proc run_proc(const ProcSpec& spec);

// Ends every child run_child or run_proc started that is still running, its
// whole process group with it, and lets no new one start. For quitting and for
// the hand-over to the other language build.
void end_children();
// Lets children start again after end_children (a hand-over whose exec failed).
void allow_children();

// Starts argv and returns at once; a detached thread waits for the child so no
// zombie is left. Standard input is /dev/null; quiet sends its output there too.
// These children (a file manager, a notification) may outlive the program.
bool start_child(const std::vector<std::string>& argv, bool quiet);

}  // namespace tb
