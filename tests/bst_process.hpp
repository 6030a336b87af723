// Runs the built bst binary as a child process and collects what it writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bst_test {

using std::chrono::milliseconds;

// Where one of the child's standard streams comes from or goes to.
struct Stream {
    enum class Kind { pipe, path, closed, fd };
    Kind kind = Kind::pipe;
    std::string path;          // for Kind::path: a file opened for the stream
    int fd = -1;               // for Kind::fd: a descriptor of ours, duplicated for the child
    bool nonBlocking = false;  // for Kind::pipe: the child's end has O_NONBLOCK set

    static Stream pipe() { return {}; }
    static Stream nonBlockingPipe() { return {Kind::pipe, {}, -1, true}; }
    static Stream file(std::string p) { return {Kind::path, std::move(p), -1, false}; }
    static Stream closed() { return {Kind::closed, {}, -1, false}; }
    static Stream descriptor(int d) { return {Kind::fd, {}, d, false}; }
};

// How a run ended and everything it wrote.
struct Outcome {
    std::string out;        // standard output, when it was a pipe
    std::string err;        // standard error
    int exitCode = -1;      // the exit status, or -1 when a signal ended the child
    int termSignal = 0;     // the signal that ended the child, or 0
    bool timedOut = false;  // the child was killed for outliving its time limit

    // A short account of how the run ended, for failure messages.
    std::string ending() const;
};

// A running bst child. Standard error is always a pipe.
class Child {
public:
    // Starts bst with the given streams and command-line arguments after its name. A
    // launcher (a command and its arguments, found on PATH) runs bst in its place:
    // {"prlimit", "--stack=32768"} starts it with a stack limit of 32 KiB.
    explicit Child(const Stream& in = Stream::pipe(), const Stream& out = Stream::pipe(),
                   const std::vector<std::string>& args = {},
                   const std::vector<std::string>& launcher = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Writes bytes to the child's standard input pipe; returns false if the child is gone.
    bool send(const std::string& bytes);
    // Closes the child's standard input pipe: the child sees the end of its input.
    void closeInput();
    // Closes our end of the child's standard output pipe: its reader has gone.
    void closeOutput();
    // The running child's peak resident size so far, in KiB, or -1 if it cannot be read.
    // (The rusage of a spawned child would count its parent's pages from before the exec.)
    long peakRssKb() const;
    // The processor time the running child has used so far, in seconds, or -1 if it cannot
    // be read.
    double cpuSeconds() const;
    // Reads standard output until what was read since the last call ends with tail, or until
    // the limit passes or output ends; returns what was read since the last call.
    std::string readUntil(const std::string& tail, milliseconds limit);
    // Collects the rest of the output and waits for the child to end, killing it once the
    // limit has passed.
    Outcome finish(milliseconds limit);

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;  // output read past the last tail that readUntil returned
};

// Returns a descriptor of an unnamed file that holds input, read from its start; the caller
// closes it once a Child has been given it.
int inputFile(const std::string& input);

// Runs bst with input as the whole of its standard input (a file, so the child never waits
// for more) and returns what it did, killing it after limit.
Outcome runWithInput(const std::string& input, milliseconds limit = milliseconds(10000),
                     const std::vector<std::string>& args = {});

}  // namespace bst_test
