// End-to-end tests of the console on unusual, broken and enormous streams: input that
// cannot be read, descriptors in non-blocking mode, sockets, a terminal, a small stack,
// closed descriptors, a reader that goes away, and inputs of 100 MB that must pass through in
// flat memory. Beside them, two checks of the harness they rest on: its judge of an idle
// wait, and a wait for output whose poll fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bst_process.hpp"
#include "transcript.hpp"

namespace bst_test {
namespace {

using namespace std::chrono_literals;

#ifdef SYS_poll
constexpr long kPollCall = SYS_poll;
#else
// Where there is no poll system call, the C library's poll makes a ppoll.
constexpr long kPollCall = SYS_ppoll;
#endif

// Returns whether call waits for as long as it takes: a read, or a poll with no timeout. The
// timeout of poll is an int, negative for none, of which the register holds the low 32 bits at
// least; that of ppoll is a pointer, null for none.
bool waitsWithoutTimeout(const SystemCall& call) {
    if (call.number == SYS_read) return true;
#ifdef SYS_poll
    if (call.number == SYS_poll) return (call.args[2] & 0x80000000U) != 0;
#endif
    return call.number == SYS_ppoll && call.args[2] == 0;
}

// Lets the console wait for span and expects it to have slept all along: a little processor
// time, a handful of wake-ups, and at the end a wait with no timeout. A loop that spins uses
// the processor throughout; one that polls with a timeout shows it in the call's arguments,
// however long the timeout is.
void expectIdle(const Child& bst, milliseconds span) {
    const double cpuBefore = bst.cpuSeconds();
    const long wakeUpsBefore = bst.wakeUps();
    std::this_thread::sleep_for(span);
    const SystemCall call = bst.systemCall();
    EXPECT_TRUE(waitsWithoutTimeout(call))
        << "the console waits in system call " << call.number << " with the arguments " << std::hex
        << std::showbase << call.args[0] << ", " << call.args[1] << ", " << call.args[2];
    EXPECT_LT(bst.cpuSeconds() - cpuBefore, 0.15)
        << "seconds of processor time used while waiting " << span.count() << " ms";
    EXPECT_LT(bst.wakeUps() - wakeUpsBefore, 20)
        << "wake-ups while waiting " << span.count() << " ms";
}

// The judge of expectIdle, on calls that the console may sleep in, as /proc/PID/syscall gives
// them: the call's number, then its file descriptor or descriptors, a count and a timeout.
TEST(WaitsWithoutTimeout, AcceptsOnlyAWaitForAsLongAsItTakes) {
    constexpr unsigned long long kBuffer = 0x7ffc8a3e1000;  // an address on the stack
    const struct {
        const char* name;
        SystemCall call;
        bool waits;
    } calls[] = {
        {"read", {SYS_read, {0, kBuffer, 65536}}, true},
#ifdef SYS_poll
        {"poll with no timeout, -1 in 32 bits", {SYS_poll, {kBuffer, 1, 0xffffffff}}, true},
        {"poll with no timeout, -1 in 64 bits", {SYS_poll, {kBuffer, 1, ~0ULL}}, true},
        {"poll with a timeout of 100 ms", {SYS_poll, {kBuffer, 1, 100}}, false},
        {"poll with the longest timeout", {SYS_poll, {kBuffer, 1, 0x7fffffff}}, false},
        {"poll that does not wait", {SYS_poll, {kBuffer, 1, 0}}, false},
#endif
        {"ppoll with no timeout", {SYS_ppoll, {kBuffer, 1, 0, 0, 8}}, true},
        {"ppoll with a timeout", {SYS_ppoll, {kBuffer, 1, kBuffer + 64, 0, 8}}, false},
        {"write", {SYS_write, {1, kBuffer, 4096}}, false},
        {"no call", {-1, {}}, false},
    };
    for (const auto& c : calls) EXPECT_EQ(c.waits, waitsWithoutTimeout(c.call)) << c.name;
}

// Input that cannot be read is a read error, not the end of the input.
TEST(BrokenStreams, UnreadableInputEndsWithStatusOne) {
    const struct {
        const char* name;
        Stream in;
        std::string err;
    } cases[] = {
        {"a directory", Stream::file("/"), "bst: read error: Is a directory\n"},
        {"a closed descriptor", Stream::closed(), "bst: read error: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("standard input is ") + c.name);
        Child bst(c.in);
        const Outcome end = bst.finish(5s);
        EXPECT_EQ(prompt + "\n", end.out);
        EXPECT_EQ(c.err, end.err);
        EXPECT_EQ(1, end.exitCode) << end.ending();
    }
}

TEST(BrokenStreams, ClosedOutputEndsWithStatusOneDespiteEndlessInput) {
    Child bst(Stream::file("/dev/zero"), Stream::closed());
    const Outcome end = bst.finish(5s);
    EXPECT_EQ("bst: write error: Bad file descriptor\n", end.err);
    EXPECT_EQ(1, end.exitCode) << end.ending();
}

// As in `yes p | bst | head -c 100`: once the reader has gone, the next write raises
// SIGPIPE, which ends the program quietly.
TEST(BrokenStreams, ReaderThatGoesEndsTheProgramBySigpipe) {
    Child bst(Stream::file("/dev/zero"));
    ASSERT_EQ(prompt, bst.readUntil(prompt, 5s));
    bst.closeOutput();
    const Outcome end = bst.finish(5s);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(SIGPIPE, end.termSignal) << end.ending();
}

// A descriptor in non-blocking mode answers EAGAIN where it would block. The console must
// wait for it, idly, and lose nothing.
TEST(NonBlockingStreams, InputThatArrivesAfterAPauseIsWaitedFor) {
    if (!systemCallsVisible()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    Child bst(Stream::nonBlockingPipe());
    ASSERT_EQ(prompt, bst.readUntil(prompt, 5s));
    expectIdle(bst, 1s);

    ASSERT_TRUE(bst.send("f\n"));
    ASSERT_EQ(valPrompt, bst.readUntil(valPrompt, 5s));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(bst.send("7 m\n"));
    const std::string replies = notFound("7") + treeLine + pass(minReply) + prompt;
    ASSERT_EQ(replies, bst.readUntil(replies, 5s));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(bst.send("q\n"));
    const Outcome end = bst.finish(5s);
    EXPECT_EQ(treeLine + goodbye, end.out);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

TEST(NonBlockingStreams, InputThatEndsWithoutQuitEndsTheSession) {
    Child bst(Stream::nonBlockingPipe());
    ASSERT_EQ(prompt, bst.readUntil(prompt, 5s));
    ASSERT_TRUE(bst.send("m\n"));
    const std::string replies = minReply + treeLine + prompt;
    ASSERT_EQ(replies, bst.readUntil(replies, 5s));
    bst.closeInput();
    const Outcome end = bst.finish(3s);
    EXPECT_EQ(inputEnds, end.out);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

// The two ends of a pipe or of a pair of sockets, which pipe2 or socketpair fills in, each
// closed when the pair goes or when close is called for it.
class EndPair {
public:
    EndPair() = default;
    ~EndPair() {
        close(0);
        close(1);
    }
    EndPair(const EndPair&) = delete;
    EndPair& operator=(const EndPair&) = delete;

    // Where pipe2 or socketpair writes the two descriptors.
    int* slots() { return ends_; }
    int operator[](int end) const { return ends_[end]; }
    void close(int end) {
        if (ends_[end] >= 0) ::close(std::exchange(ends_[end], -1));
    }

private:
    int ends_[2] = {-1, -1};
};

// A pipe whose writing end is in non-blocking mode and full: a console given that end as
// standard error finds no room there until the test reads.
class FullPipe {
public:
    FullPipe() {
        // Should a step below throw, the ends close with ends_, as a member already made.
        if (::pipe2(ends_.slots(), O_CLOEXEC) != 0) fail("pipe2");
        if (::fcntl(writer(), F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
        // Blocks first, then single bytes for what room a block does not fill. Neither is ever
        // taken in part, as a pipe takes a write of up to PIPE_BUF (4096) bytes whole or not at
        // all.
        for (const size_t size : {size_t{4096}, size_t{1}}) {
            const std::string block(size, 'x');
            for (ssize_t n = 0; (n = ::write(writer(), block.data(), size)) > 0;) {
                filled_ += static_cast<size_t>(n);
            }
            if (errno != EAGAIN) fail("write to fill the pipe");
        }
    }

    int reader() const { return ends_[0]; }
    int writer() const { return ends_[1]; }
    // Closes our writing end, once the console has its own, so that the pipe ends with it.
    void closeWriter() { ends_.close(1); }
    // What the pipe was filled with.
    std::string filler() const { return std::string(filled_, 'x'); }

private:
    EndPair ends_;
    size_t filled_ = 0;
};

// A failure, and the streams that bring it about.
struct FailureCase {
    const char* name;
    Stream in;
    Stream out;
    std::string message;
    std::string written;  // what the console writes to standard output, when that is a pipe
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FullStandardError : public testing::TestWithParam<FailureCase> {};

// Standard error a full pipe in non-blocking mode, which the test reads only once the console
// waits on it: the message that the console fails with waits for room, idly, and arrives
// whole.
TEST_P(FullStandardError, MessageIsWaitedForAndDeliveredWhole) {
    if (!systemCallsVisible()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    const FailureCase& c = GetParam();
    FullPipe err;
    Child bst(c.in, c.out, {}, {}, Stream::descriptor(err.writer()));
    err.closeWriter();
    ASSERT_TRUE(bst.waitUntilBlockedIn(kPollCall, 5s))
        << "the console never waited to write its message";
    expectIdle(bst, 500ms);
    const std::string written = readToEnd(err.reader(), 5s);
    const Outcome end = bst.finish(5s);
    EXPECT_PRED_FORMAT2(sameOutput, err.filler() + c.message, written);
    EXPECT_EQ(1, end.exitCode) << end.ending();
}

const FailureCase kFailures[] = {
    {"ReadError", Stream::file("/"), Stream::pipe(), "bst: read error: Is a directory\n",
     prompt + "\n"},
    {"WriteError", Stream::input("p\nq\n"), Stream::file("/dev/full"),
     "bst: write error: No space left on device\n", ""},
};
INSTANTIATE_TEST_SUITE_P(Failures, FullStandardError, testing::ValuesIn(kFailures),
                         testing::PrintToStringParamName());

class FailureMessage : public testing::TestWithParam<FailureCase> {};

// Standard error a socket of records, which keeps every write apart: the message is one
// record, written in one go, so that no other writer's bytes can come between its pieces.
TEST_P(FailureMessage, IsOneWrite) {
    const FailureCase& c = GetParam();
    EndPair err;  // ours, then the console's
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, err.slots()) != 0) {
        fail("socketpair");
    }
    Child bst(c.in, c.out, {}, {}, Stream::descriptor(err[1]));
    err.close(1);  // so that the records end with the console
    const std::vector<std::string> records = readsToEnd(err[0], 5s);
    const Outcome end = bst.finish(5s);
    EXPECT_EQ(std::vector<std::string>{c.message}, records);
    EXPECT_EQ(c.written, end.out);
    EXPECT_EQ(1, end.exitCode) << end.ending();
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureMessage, testing::ValuesIn(kFailures),
                         testing::PrintToStringParamName());

// A standard error that cannot take the message either.
struct UnwritableError {
    const char* name;
    Stream err;
};

void PrintTo(const UnwritableError& e, std::ostream* os) { *os << e.name; }

const UnwritableError kUnwritableErrors[] = {
    {"Closed", Stream::closed()},
    {"OnAFullDisk", Stream::file("/dev/full")},
};

class UnwritableStandardError
    : public testing::TestWithParam<std::tuple<FailureCase, UnwritableError>> {};

// The failure is still status 1, and standard output holds what the console wrote, though the
// message is lost.
TEST_P(UnwritableStandardError, StatusIsOneAllTheSame) {
    const auto& [c, err] = GetParam();
    Child bst(c.in, c.out, {}, {}, err.err);
    const Outcome end = bst.finish(5s);
    EXPECT_EQ(c.written, end.out);
    EXPECT_EQ(1, end.exitCode) << end.ending();
}

std::string unwritableName(
    const testing::TestParamInfo<std::tuple<FailureCase, UnwritableError>>& info) {
    const auto& [c, err] = info.param;
    return std::string(c.name) + "WithStandardError" + err.name;
}

INSTANTIATE_TEST_SUITE_P(Failures, UnwritableStandardError,
                         testing::Combine(testing::ValuesIn(kFailures),
                                          testing::ValuesIn(kUnwritableErrors)),
                         unwritableName);

// About 740 KB of transcript for a console whose output waits: a pipe takes 64 KiB.
struct LongSession {
    std::string input;
    std::string expected;
};

LongSession longSession() {
    LongSession session;
    for (int n = 0; n < 5000; ++n) {
        session.input += "f 7\n";
        session.expected += pass(valPrompt + notFound("7"));
    }
    session.input += "q\n";
    session.expected += quit;
    return session;
}

TEST(NonBlockingStreams, OutputToAReaderThatStartsLateIsWaitedForAndDeliveredWhole) {
    if (!systemCallsVisible()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    const LongSession session = longSession();
    Child bst(Stream::input(session.input), Stream::nonBlockingPipe());
    ASSERT_TRUE(bst.waitUntilBlockedIn(kPollCall, 5s)) << "the console never waited to write";
    expectIdle(bst, 1s);
    const Outcome end = bst.finish(10s);
    EXPECT_PRED_FORMAT2(sameOutput, session.expected, end.out);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

// A mode of the terminal, as stty sets it, and the call the console sleeps in there while it
// waits for a key. A non-canonical terminal with VMIN 0 returns from a read with nothing
// typed, at once or after VTIME tenths of a second; the console then waits in poll. A
// canonical terminal ignores VMIN and VTIME. A raw one hands over every key as it is, Enter
// as a carriage return and Ctrl-C as a byte.
struct TerminalMode {
    const char* name;
    bool canonical;
    bool raw;
    bool echo;
    cc_t vmin;
    cc_t vtime;
    long sleepsIn;
};

// stty -icanon min 0 time 0 -echo, as a full-screen program that died may leave a terminal.
const TerminalMode kMinZeroTimeZeroNoEcho = {
    "MinZeroTimeZeroNoEcho", false, false, false, 0, 0, kPollCall};

// stty raw: what the console writes, the terminal shows as it is.
const TerminalMode kRaw = {"Raw", false, true, true, 1, 0, SYS_read};

const TerminalMode kModes[] = {
    {"Canonical", true, false, true, 1, 0, SYS_read},         // stty sane
    {"CanonicalMinZero", true, false, true, 0, 0, SYS_read},  // stty sane min 0
    kMinZeroTimeZeroNoEcho,
    {"MinZeroTimeFive", false, false, true, 0, 5, kPollCall},  // stty -icanon min 0 time 5
    kRaw,
};

void PrintTo(const TerminalMode& mode, std::ostream* os) { *os << mode.name; }

// A pseudo-terminal: the test types on its master side, and the console reads the terminal
// side, which is not its controlling terminal.
class PseudoTerminal {
public:
    PseudoTerminal() = default;
    ~PseudoTerminal() {
        if (side_ >= 0) ::close(side_);
        hangUp();
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Opens one; returns "", or why none can be had here. Throws if one was had but could not
    // be set up.
    std::string open() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0) return std::string("no pseudo-terminal here: ") + std::strerror(errno);
        if (::grantpt(master_) != 0) fail("grantpt");
        if (::unlockpt(master_) != 0) fail("unlockpt");
        // Typing gives up at its limit, instead of waiting for ever on a terminal that is full.
        if (::fcntl(master_, F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
        const char* const name = ::ptsname(master_);
        if (name == nullptr) fail("ptsname");
        side_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (side_ < 0) fail(name);
        return "";
    }

    // Puts the terminal in the mode; throws if it cannot.
    void setMode(const TerminalMode& m) const {
        termios mode{};
        if (::tcgetattr(side_, &mode) != 0) fail("tcgetattr");
        const auto flag = [&mode](tcflag_t bit, bool on) {
            mode.c_lflag = on ? mode.c_lflag | bit : mode.c_lflag & ~bit;
        };
        flag(ICANON, m.canonical);
        flag(ECHO, m.echo);
        if (m.raw) {
            flag(ISIG, false);
            mode.c_iflag &= ~tcflag_t{BRKINT | ICRNL | INLCR | IGNCR | IXON | ISTRIP};
            mode.c_oflag &= ~tcflag_t{OPOST};
        }
        mode.c_cc[VMIN] = m.vmin;
        mode.c_cc[VTIME] = m.vtime;
        if (::tcsetattr(side_, TCSANOW, &mode) != 0) fail("tcsetattr");
    }

    // Puts the terminal side in non-blocking mode, as a program may leave it; the console's
    // terminal() shares the mode.
    void setNonBlocking() const {
        if (::fcntl(side_, F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
    }

    // The terminal side, for one of the console's standard streams.
    Stream terminal() const { return Stream::descriptor(side_); }
    // Types keys on the terminal; returns whether it took them all within 5 s.
    bool type(const std::string& keys) const { return writeWithin(master_, keys, 5s); }
    // Reads what the terminal shows until bst has ended and all it wrote has been read; returns
    // it. Fails the test, and returns what was read, if bst has not ended within the limit.
    std::string shownUntilEnd(const Child& bst, milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string shown;
        for (;;) {
            // Taken before the reads: a read that finds nothing has first waited for what the
            // terminal still had on its way to this side, so once bst has ended, the reads
            // below take the last of what it wrote.
            const bool ended = bst.waitUntilExited(0ms);
            char chunk[65536];
            ssize_t n = 0;
            while ((n = ::read(master_, chunk, sizeof chunk)) > 0) {
                shown.append(chunk, static_cast<size_t>(n));
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) fail("read of the terminal");
            if (ended) return shown;
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "waited " << limit.count() << " ms for bst to end; the terminal "
                              << "showed " << shown.size() << " bytes";
                return shown;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    // Closes the terminal, as closing its window does: its readers see a hangup, at once.
    void hangUp() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int side_ = -1;
};

// A wait in poll that fails is an error like any other, named with poll's own errno. Once the
// console sleeps in poll, its open-files limit is lowered to 0, and its next poll fails with
// EINVAL.
class FailingWait : public testing::Test {
protected:
    void SetUp() override {
        if (!systemCallsVisible()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    }

    // Waits until the console sleeps in poll, then leaves it no descriptors: the poll it
    // sleeps in goes on, and the next one fails.
    static void denyDescriptorsOnceWaiting(const Child& bst) {
        ASSERT_TRUE(bst.waitUntilBlockedIn(kPollCall, 5s)) << "the console never waited in poll";
        const rlimit none{0, 0};
        ASSERT_EQ(0, ::prlimit(bst.pid(), RLIMIT_NOFILE, &none, nullptr)) << std::strerror(errno);
    }
};

// Where the console waits for input: a pipe in non-blocking mode that has nothing yet, or an
// idle terminal whose reads return with nothing typed.
enum class WaitingInput : std::uint8_t { nonBlockingPipe, idleTerminal };

// Also the name of the test's row.
void PrintTo(WaitingInput input, std::ostream* os) {
    *os << (input == WaitingInput::idleTerminal ? "IdleTerminal" : "NonBlockingPipe");
}

class FailingWaitForInput : public FailingWait, public testing::WithParamInterface<WaitingInput> {};

TEST_P(FailingWaitForInput, EndsWithStatusOne) {
#ifdef BST_CONSOLE_SANITIZED
    // UBSan checks the input buffer's type on its next call, and that check opens a pipe.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (a pipe to check "
                    "memory with), which an open-files limit of 0 denies";
#endif
    const bool terminal = GetParam() == WaitingInput::idleTerminal;
    PseudoTerminal tty;
    if (terminal) {
        const std::string whyNot = tty.open();
        if (!whyNot.empty()) GTEST_SKIP() << whyNot;
        tty.setMode(kMinZeroTimeZeroNoEcho);
    }
    Child bst(terminal ? tty.terminal() : Stream::nonBlockingPipe());
    ASSERT_EQ(prompt, bst.readUntil(prompt, 5s));
    ASSERT_NO_FATAL_FAILURE(denyDescriptorsOnceWaiting(bst));
    ASSERT_TRUE(terminal ? tty.type("p\n") : bst.send("p\n"));
    const Outcome end = bst.finish(5s);
    EXPECT_EQ(treeLine + treeLine + prompt + "\n", end.out);
    EXPECT_EQ("bst: read error: Invalid argument\n", end.err);
    EXPECT_EQ(1, end.exitCode) << end.ending();
}

INSTANTIATE_TEST_SUITE_P(Inputs, FailingWaitForInput,
                         testing::Values(WaitingInput::nonBlockingPipe, WaitingInput::idleTerminal),
                         testing::PrintToStringParamName());

// Standard output a pipe that nobody reads until the console waits; one read then makes room,
// the console fills the pipe again, and its next wait fails. Until the console has ended, the
// test reads nothing more, so that the pipe is certain to fill.
TEST_F(FailingWait, ForOutputEndsWithStatusOne) {
    const LongSession session = longSession();
    Child bst(Stream::input(session.input), Stream::nonBlockingPipe());
    ASSERT_NO_FATAL_FAILURE(denyDescriptorsOnceWaiting(bst));
    const std::string first = bst.readOnce(5s);
    ASSERT_NE("", first);
    ASSERT_TRUE(bst.waitUntilExited(5s)) << "the console did not end after its wait failed";
    const Outcome end = bst.finish(5s);
    EXPECT_EQ("bst: write error: Invalid argument\n", end.err);
    EXPECT_EQ(1, end.exitCode) << end.ending();
    const std::string written = first + end.out;
    EXPECT_LT(written.size(), session.expected.size());
    EXPECT_PRED_FORMAT2(sameOutput, session.expected.substr(0, written.size()), written)
        << "what was written before the failure";
}

// A wait of the harness for output whose poll fails says why, instead of taking the failure
// for its limit running out: with the test process's open-files limit at 0, poll fails with
// EINVAL.
TEST(Harness, FailedWaitForOutputIsNamed) {
#ifdef BST_CONSOLE_SANITIZED
    // UBSan checks the type of the exception that names the failure, and that check opens a
    // pipe.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (a pipe to check "
                    "memory with), which an open-files limit of 0 denies";
#endif
    Child bst;
    rlimit limit{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit)) << std::strerror(errno);
    const rlimit none{0, limit.rlim_max};
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &none)) << std::strerror(errno);
    std::string error;
    try {
        bst.readOnce(5s);
    } catch (const std::system_error& e) {
        error = e.what();
    }
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limit)) << std::strerror(errno);
    EXPECT_EQ("poll of the child's output: Invalid argument", error);
}

// On a socket with a receive or send timeout, a stop and continue (Ctrl-Z, then fg) makes
// the read or write the console waits in fail with EINTR, although no handler is installed.
// The console makes it again: nothing is lost, and no error is reported.
TEST(Sockets, ReadAndWriteInterruptedByAStopGoOn) {
    if (!systemCallsVisible()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    Child bst(Stream::socket(SOCK_STREAM, 60s), Stream::socket(SOCK_STREAM, 60s));
    std::string commands;
    std::string replies;
    for (int n = 0; n < 3000; ++n) {
        commands += "f 7\n";
        replies += pass(valPrompt + notFound("7"));
    }
    ASSERT_TRUE(bst.send(commands));
    ASSERT_TRUE(bst.waitUntilBlockedIn(SYS_write, 5s)) << "the console never waited to write";
    bst.stop();
    bst.resume();
    ASSERT_PRED_FORMAT2(sameOutput, replies + prompt, bst.readUntil(replies + prompt, 10s));

    ASSERT_TRUE(bst.waitUntilBlockedIn(SYS_read, 5s)) << "the console never waited to read";
    bst.stop();
    bst.resume();
    ASSERT_TRUE(bst.send("m\nq\n"));
    const Outcome end = bst.finish(5s);
    EXPECT_EQ(minReply + treeLine + quit, end.out);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

// Every line end is a flush of its own, and so is every read: the prompt and "val? " go out
// alone. On a socket of records each write arrives apart, so a line end that only buffers
// shows as two lines in one record.
TEST(Sockets, EveryLineEndIsAFlush) {
    Child bst(Stream::input("f 7\np\ni 1\nd 2\nm\nM\nt\nx\nf z\nq\n"),
              Stream::socket(SOCK_SEQPACKET));
    std::vector<std::string> records;
    for (std::string record; !(record = bst.readOnce(5s)).empty();) records.push_back(record);
    const std::vector<std::string> expected = {
        prompt, valPrompt,    notFound("7"), treeLine,  //
        prompt, treeLine,     treeLine,                 //
        prompt, valPrompt,    treeLine,                 //
        prompt, valPrompt,    deleted("2"),  treeLine,  //
        prompt, minReply,     treeLine,                 //
        prompt, maxReply,     treeLine,                 //
        prompt, testMeReply,  treeLine,                 //
        prompt, unknown('x'), treeLine,                 //
        prompt, valPrompt,    badValue,      treeLine,  //
        prompt, treeLine,     goodbye,
    };
    EXPECT_EQ(expected, records);
    const Outcome end = bst.finish(5s);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

// Tests on a pseudo-terminal, which skip where none can be had.
class Terminal : public testing::Test {
protected:
    void SetUp() override {
        const std::string whyNot = tty.open();
        if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    }

    PseudoTerminal tty;
};

// On a terminal, Ctrl-D after "f -" hands the console the line without a line end, and a
// second Ctrl-D, on the empty line, is the end of input. A terminal would go on to read
// whatever is typed next; the console must not, and ends the session there.
TEST_F(Terminal, CtrlDAfterALoneSignEndsTheSessionAtOnce) {
    Child bst(tty.terminal());
    ASSERT_EQ(prompt, bst.readUntil(prompt, 5s));
    ASSERT_TRUE(tty.type("f -\x04"));
    ASSERT_EQ(valPrompt, bst.readUntil(valPrompt, 5s));
    ASSERT_TRUE(tty.type("\x04"));
    const Outcome end = bst.finish(3s);
    EXPECT_EQ(badValue + treeLine + prompt + inputEnds, end.out);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

// Standard output a terminal in non-blocking mode whose reader starts only once the console
// waits: the terminal fills up and takes the last write in part, and later writes too, at
// times. The console goes on from where each stopped, so every byte arrives, in order.
TEST_F(Terminal, NonBlockingOutputTakenInPartsArrivesWhole) {
    if (!systemCallsVisible()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    tty.setMode(kRaw);
    tty.setNonBlocking();
    std::string commands;
    std::string expected;
    for (int n = 0; n < 2000; ++n) {
        commands += "p\n";
        expected += pass(treeLine);
    }
    Child bst(Stream::input(commands + "q\n"), tty.terminal());
    ASSERT_TRUE(bst.waitUntilBlockedIn(kPollCall, 5s)) << "the console never waited to write";
    const std::string shown = tty.shownUntilEnd(bst, 10s);
    const Outcome end = bst.finish(5s);
    EXPECT_PRED_FORMAT2(sameOutput, expected + quit, shown);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

class TerminalModes : public Terminal, public testing::WithParamInterface<TerminalMode> {};

// Ctrl-D on an empty line ends the input of a canonical terminal, whatever VMIN says. A
// non-canonical terminal hands it over as the byte 0x04, which is no command, and the q typed
// after it ends the session.
TEST_P(TerminalModes, CtrlDOnAnEmptyLine) {
    const TerminalMode& mode = GetParam();
    tty.setMode(mode);
    Child bst(tty.terminal());
    ASSERT_EQ(prompt, bst.readUntil(prompt, 5s));
    ASSERT_TRUE(tty.type("\x04q"));
    const Outcome end = bst.finish(5s);
    EXPECT_EQ(mode.canonical ? inputEnds : unknown('\x04') + treeLine + quit, end.out);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

// Enter ends the line that a bad value drops, in every mode: most terminals hand it over as a
// line feed, a raw one as the carriage return itself. The q typed after it then quits.
TEST_P(TerminalModes, EnterEndsTheLineOfABadValue) {
    tty.setMode(GetParam());
    Child bst(tty.terminal());
    ASSERT_EQ(prompt, bst.readUntil(prompt, 5s));
    ASSERT_TRUE(tty.type("f abc\r"));
    const std::string replies = valPrompt + badValue + treeLine + prompt;
    ASSERT_EQ(replies, bst.readUntil(replies, 5s));
    ASSERT_TRUE(tty.type("q\r"));
    const Outcome end = bst.finish(5s);
    EXPECT_EQ(treeLine + goodbye, end.out);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

INSTANTIATE_TEST_SUITE_P(Modes, TerminalModes, testing::ValuesIn(kModes),
                         testing::PrintToStringParamName());

// When the terminal hangs up: while the console sleeps in its read or wait, or while it is
// stopped, so that the read it makes once continued is certain to come after the hangup.
enum class Moment : std::uint8_t { asleep, stopped };

void PrintTo(Moment moment, std::ostream* os) {
    *os << (moment == Moment::asleep ? "while asleep" : "while stopped");
}

class TerminalHangup : public Terminal,
                       public testing::WithParamInterface<std::tuple<TerminalMode, Moment>> {};

// Whatever the mode and the moment, a hangup is a read error, once what was typed before it
// is answered. Before it, the console waits for keys idly in every mode, as a read of nothing
// from a live VMIN 0 terminal is no end of input.
TEST_P(TerminalHangup, IsAReadErrorAfterWhatWasTyped) {
    const auto [mode, moment] = GetParam();
    if (!systemCallsVisible()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    tty.setMode(mode);
    Child bst(tty.terminal());
    ASSERT_EQ(prompt, bst.readUntil(prompt, 5s));
    expectIdle(bst, 1s);
    ASSERT_TRUE(tty.type("f 7\n"));
    const std::string replies = valPrompt + notFound("7") + treeLine + prompt;
    ASSERT_EQ(replies, bst.readUntil(replies, 5s));
    if (moment == Moment::asleep) {
        ASSERT_TRUE(bst.waitUntilBlockedIn(mode.sleepsIn, 5s)) << "the console never slept";
        tty.hangUp();
    } else {
        bst.stop();
        tty.hangUp();
        bst.resume();
    }
    const Outcome end = bst.finish(5s);
    EXPECT_EQ("\n", end.out);
    EXPECT_EQ("bst: read error: Input/output error\n", end.err);
    EXPECT_EQ(1, end.exitCode) << end.ending();
}

std::string hangupName(const testing::TestParamInfo<std::tuple<TerminalMode, Moment>>& info) {
    const auto [mode, moment] = info.param;
    return std::string(mode.name) + (moment == Moment::asleep ? "WhileAsleep" : "WhileStopped");
}

INSTANTIATE_TEST_SUITE_P(Modes, TerminalHangup,
                         testing::Combine(testing::ValuesIn(kModes),
                                          testing::Values(Moment::asleep, Moment::stopped)),
                         hangupName);

// A session, a read error and a write error under a stack limit of 32 KiB, beside an
// environment of 16 KiB, which the stack holds too. Where the stack's top lies moves from run
// to run, so a path that needs a few KiB too many fails in some runs only: a message written
// through stdio's unbuffered standard error, which puts an 8 KiB buffer on the stack, dies of
// SIGSEGV in a third of the runs or more. Each row runs 60 times, so that such a path fails it.
struct SmallStackCase {
    const char* name;
    const char* inputPath;   // standard input, or nullptr for the session's commands
    const char* outputPath;  // standard output, or nullptr for a pipe
    std::string out;
    std::string err;
    int exitCode;
};

void PrintTo(const SmallStackCase& c, std::ostream* os) { *os << c.name; }

class SmallStack : public testing::TestWithParam<SmallStackCase> {};

TEST_P(SmallStack, RunsWithAStackLimitOf32KiB) {
    if (!onPath("prlimit")) GTEST_SKIP() << "no prlimit here (it comes with util-linux)";
    const SmallStackCase& c = GetParam();
    // env -i leaves the console this one variable, whatever the tests' own environment holds,
    // and under the sanitizers their settings.
    std::vector<std::string> launcher = {"env", "-i"};
    for (const std::string& setting : sanitizerSettings()) launcher.push_back(setting);
    launcher.insert(launcher.end(),
                    {"X=" + std::string(size_t{16} * 1024, 'x'), "prlimit", "--stack=32768"});
    for (int run = 1; run <= 60; ++run) {
        Child bst(c.inputPath != nullptr ? Stream::file(c.inputPath)
                                         : Stream::input("f -2147483648\nm\nq\n"),
                  c.outputPath != nullptr ? Stream::file(c.outputPath) : Stream::pipe(), {},
                  launcher);
        const Outcome end = bst.finish(5s);
        ASSERT_FALSE(HasFailure()) << "run " << run << ": " << end.ending();
        ASSERT_EQ(c.exitCode, end.exitCode) << "run " << run << ": " << end.ending();
        ASSERT_EQ(c.out, end.out) << "run " << run;
        ASSERT_EQ(c.err, end.err) << "run " << run;
    }
}

const SmallStackCase kSmallStackCases[] = {
    {"Session", nullptr, nullptr, pass(valPrompt + notFound("-2147483648")) + pass(minReply) + quit,
     "", 0},
    {"ReadError", "/", nullptr, prompt + "\n", "bst: read error: Is a directory\n", 1},
    {"WriteError", nullptr, "/dev/full", "", "bst: write error: No space left on device\n", 1},
};
INSTANTIATE_TEST_SUITE_P(Paths, SmallStack, testing::ValuesIn(kSmallStackCases),
                         testing::PrintToStringParamName());

// Inputs of 100 MB in a single command or value. Each must end with the right reply, and
// the program's peak resident size must stay that of a run on a few bytes.
constexpr size_t kHuge = 100u << 20;
#ifdef BST_CONSOLE_ON_LIBCXX
constexpr bool kConsoleOnLibcxx = true;
#else
constexpr bool kConsoleOnLibcxx = false;
#endif
constexpr long kRssSlackKb = 1024;

class HugeInput : public testing::Test {
protected:
    // Returns the peak resident size of a session that has read a few bytes, in KiB, through
    // peakKb. Measured in each test, not once for the suite: a suite's set-up that fails
    // makes GoogleTest skip the suite's tests, where they must fail.
    static void measureSmallSession(long& peakKb) {
        Child bst;
        ASSERT_TRUE(bst.send("p\n"));
        const std::string expected = pass(treeLine) + prompt;
        ASSERT_EQ(expected, bst.readUntil(expected, 10s));
        peakKb = bst.peakRssKb();
    }

    // Sends head, then copies of filler up to 100 MB, then tail through a pipe, and expects
    // replies and the next prompt. The program then waits for more, so its peak resident
    // size so far covers the whole input. A q then ends the session.
    // keepsDigits: the filler is digits of a value, which libc++'s integer extraction keeps.
    static void converse(const std::string& head, const std::string& filler,
                         const std::string& tail, const std::string& replies,
                         bool keepsDigits = false) {
        long smallPeakKb = 0;
        ASSERT_NO_FATAL_FAILURE(measureSmallSession(smallPeakKb));
        std::string block;
        while (block.size() < (1u << 20)) block += filler;

        Child bst;
        ASSERT_TRUE(bst.send(head));
        for (size_t sent = 0; sent < kHuge; sent += block.size()) ASSERT_TRUE(bst.send(block));
        ASSERT_TRUE(bst.send(tail));
        const std::string expected = replies + prompt;
        ASSERT_EQ(expected, bst.readUntil(expected, 60s));
        const long peakKb = bst.peakRssKb();
        ASSERT_TRUE(bst.send("q\n"));
        const Outcome end = bst.finish(10s);
        EXPECT_EQ(treeLine + goodbye, end.out);
        EXPECT_EQ("", end.err);
        EXPECT_EQ(0, end.exitCode) << end.ending();

        if (keepsDigits && kConsoleOnLibcxx) {
            GTEST_SKIP() << "The replies were checked, but not the memory: libc++'s integer "
                            "extraction keeps every digit of a value, so its memory grows with "
                            "the value's length.";
        }
        EXPECT_LE(peakKb, smallPeakKb + kRssSlackKb)
            << "peak resident size in KiB on 100 MB of input, against " << smallPeakKb
            << " on a few bytes";
        std::cout << "peak resident size: " << peakKb << " KiB on 100 MB of input, " << smallPeakKb
                  << " KiB on a few bytes\n";
    }
};

TEST_F(HugeInput, WhiteSpaceBeforeACommand) {
    converse("", " \t\n\v\f\r \n", "p\n", pass(treeLine));
}

TEST_F(HugeInput, WhiteSpaceBeforeAValue) {
    converse("d", "\n  \n  \n", "-12\n", pass(valPrompt + deleted("-12")));
}

TEST_F(HugeInput, ValueOfDigitsIsOutOfRange) {
    converse("f ", "1234567890", "\n", pass(valPrompt + badValue), true);
}

TEST_F(HugeInput, ValueOfLeadingZerosIsInRange) {
    converse("f -", "0000000000", "7 m\n", pass(valPrompt + notFound("-7")) + pass(minReply), true);
}

TEST_F(HugeInput, DroppedRestOfALine) {
    converse("i x", "pfdmMtq ", "\n", pass(valPrompt + badValue));
}

}  // namespace
}  // namespace bst_test
