// Runs the built bst binary as a child process and collects what it writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bst_test {

using std::chrono::milliseconds;

// Where one of the child's standard streams comes from or goes to.
struct Stream {
    enum class Kind : std::uint8_t { pipe, socket, path, contents, closed, fd };
    Kind kind = Kind::pipe;
    std::string path;          // for Kind::path: a file opened for the stream
    std::string bytes;         // for Kind::contents: what the file holds
    int fd = -1;               // for Kind::fd: a descriptor of ours, duplicated for the child
    bool nonBlocking = false;  // for Kind::pipe: the child's end has O_NONBLOCK set
    int socketType = 0;        // for Kind::socket: SOCK_STREAM or SOCK_SEQPACKET
    milliseconds timeout{0};   // for Kind::socket: the child's end's SO_RCVTIMEO and SO_SNDTIMEO

    static Stream pipe() { return {}; }
    static Stream nonBlockingPipe() {
        Stream s;
        s.nonBlocking = true;
        return s;
    }
    // A pair of connected Unix sockets of the given type, the child's end with a receive and
    // send timeout when one is given; the Child sends or reads through the other end.
    static Stream socket(int type, milliseconds timeout = milliseconds(0)) {
        Stream s;
        s.kind = Kind::socket;
        s.socketType = type;
        s.timeout = timeout;
        return s;
    }
    static Stream file(std::string p) {
        Stream s;
        s.kind = Kind::path;
        s.path = std::move(p);
        return s;
    }
    // An unnamed file that holds bytes, read from its start, so that the child never waits
    // for more: for standard input.
    static Stream input(std::string b) {
        Stream s;
        s.kind = Kind::contents;
        s.bytes = std::move(b);
        return s;
    }
    static Stream closed() {
        Stream s;
        s.kind = Kind::closed;
        return s;
    }
    static Stream descriptor(int d) {
        Stream s;
        s.kind = Kind::fd;
        s.fd = d;
        return s;
    }
};

// How a run ended and everything it wrote.
struct Outcome {
    std::string out;        // standard output, when it was a pipe
    std::string err;        // standard error
    int exitCode = -1;      // the exit status, or -1 when a signal ended the child
    int termSignal = 0;     // the signal that ended the child, or 0
    bool timedOut = false;  // its output did not end, or it did not exit, within the limit
    bool killed = false;    // it was killed, as it had not exited within the limit

    // A short account of how the run ended, for failure messages.
    std::string ending() const;
};

// The system call that a child sleeps in, as /proc/PID/syscall gives it.
struct SystemCall {
    long number = -1;                 // the call's number, or -1 while the child is in none
    unsigned long long args[6] = {};  // its arguments, as the registers hold them
};

// A running bst child. The waits for its output (readUntil, readOnce, finish) fail the test
// when they reach their limit, and say what they waited for. The other waits (send,
// waitUntilBlockedIn, waitUntilExited) return false there instead, for the test to assert.
class Child {
public:
    // Starts bst with the given streams and command-line arguments after its name. A
    // launcher (a command and its arguments, found on PATH) runs bst in its place:
    // {"prlimit", "--stack=32768"} starts it with a stack limit of 32 KiB. Standard error is
    // a pipe that finish reads, unless err says otherwise.
    explicit Child(const Stream& in = Stream::pipe(), const Stream& out = Stream::pipe(),
                   const std::vector<std::string>& args = {},
                   const std::vector<std::string>& launcher = {},
                   const Stream& err = Stream::pipe());
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The child's process id.
    pid_t pid() const { return pid_; }
    // Writes bytes to the child's standard input; returns false if the child is gone or has
    // not taken them all within the limit.
    bool send(const std::string& bytes, milliseconds limit = milliseconds(10000));
    // Closes the child's standard input pipe: the child sees the end of its input.
    void closeInput();
    // Closes our end of the child's standard output pipe: its reader has gone.
    void closeOutput();
    // The running child's peak resident size so far, in KiB. Throws if it cannot be read.
    // (The rusage of a spawned child would count its parent's pages from before the exec.)
    long peakRssKb() const;
    // The processor time the running child has used so far, in seconds. Throws if it cannot
    // be read.
    double cpuSeconds() const;
    // How often the running child has gone to sleep so far, on its own (its voluntary
    // context switches). Throws if it cannot be read.
    long wakeUps() const;
    // The system call the running child is in now. Throws if it cannot be read.
    SystemCall systemCall() const;
    // Waits until the child sleeps in the system call with this number (SYS_read,
    // SYS_write) and returns true, or returns false once the limit has passed.
    bool waitUntilBlockedIn(long number, milliseconds limit) const;
    // Stops the child with SIGSTOP, as Ctrl-Z does, and waits until it has stopped. Throws if
    // it has not within the limit, or has ended instead.
    void stop(milliseconds limit = milliseconds(5000));
    // Lets a stopped child go on with SIGCONT, as fg does.
    void resume();
    // Waits until the child has ended, without collecting it or reading its output; returns
    // false once the limit has passed.
    bool waitUntilExited(milliseconds limit) const;
    // Reads standard output until what was read since the last call ends with tail, or until
    // output ends; returns what was read since the last call. Fails the test if the limit
    // passes first.
    std::string readUntil(const std::string& tail, milliseconds limit);
    // Returns what one read of standard output gives (on a socket of records, one record), or
    // "" at its end. Fails the test, and returns "", if the limit passes first.
    std::string readOnce(milliseconds limit);
    // Collects the rest of the output and waits for the child to end. Fails the test if the
    // output has not ended, or the child has not exited, once the limit has passed; a child
    // that still lives then is killed.
    Outcome finish(milliseconds limit);

private:
    // Waits for output until the deadline and adds what one read gives to pending_; returns
    // false once the output has ended, or once the deadline has passed, with out_ still open.
    // Throws if the wait fails.
    bool readMore(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;  // output read but not yet returned
};

// Throws std::system_error, naming what failed and errno's reason: for a call that fails
// where a test cannot go on.
[[noreturn]] void fail(const char* what);

// Writes all of bytes to fd, a descriptor in non-blocking mode, waiting while it is full;
// returns false if fd refuses them or has not taken them all within the limit.
bool writeWithin(int fd, const std::string& bytes, milliseconds limit);

// Reads fd until its end and returns what it gave. Fails the test, and returns what was read,
// if the end has not come within the limit.
std::string readToEnd(int fd, milliseconds limit);

// As readToEnd, but returns what each read gave apart: on a socket of records, each record.
std::vector<std::string> readsToEnd(int fd, milliseconds limit);

// The environment settings that make a sanitizer's report end the console with a status of
// its own, AddressSanitizer's 86 and UndefinedBehaviorSanitizer's 87, kept after any options
// the tests' own environment gives. A report then cannot pass for the console's own status 1,
// even where it has nowhere to go, as with standard error closed or full. Every Child's
// console has them; a launcher that clears the environment must pass them on. Empty unless
// the console is built with the sanitizers.
std::vector<std::string> sanitizerSettings();

// Returns whether the system call a child sleeps in can be seen (in /proc/PID/syscall).
bool systemCallsVisible();

// Returns whether a command of this name is on PATH.
bool onPath(const std::string& command);

// Runs bst with input as the whole of its standard input (a file, so the child never waits
// for more) and returns what it did, killing it after limit.
Outcome runWithInput(const std::string& input, milliseconds limit = milliseconds(10000),
                     const std::vector<std::string>& args = {});

// Compares two outputs, expected first, for EXPECT_PRED_FORMAT2. A failure gives both sizes
// and the first byte where they part, with some bytes either side, instead of whole
// transcripts of hundreds of kilobytes.
testing::AssertionResult sameOutput(const char* expectedText, const char* actualText,
                                    const std::string& expected, const std::string& actual);

}  // namespace bst_test
