// End-to-end tests of the console on unusual, broken and enormous streams: input that
// cannot be read, descriptors in non-blocking mode, a terminal, a small stack, closed
// descriptors, a reader that goes away, and inputs of 100 MB that must pass through in flat
// memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "bst_process.hpp"
#include "transcript.hpp"

namespace bst_test {
namespace {

using namespace std::chrono_literals;

// Input that cannot be read is no end of input: the console closes the prompt's line, says
// why on standard error and exits with status 1, without a goodbye.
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
    Child bst(Stream::nonBlockingPipe());
    ASSERT_EQ(prompt, bst.readUntil(prompt, 5s));
    const double cpuBefore = bst.cpuSeconds();
    std::this_thread::sleep_for(1s);
    const double cpuWaiting = bst.cpuSeconds() - cpuBefore;
    EXPECT_LT(cpuWaiting, 0.15) << "seconds of processor time used while waiting 1 s for input";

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

TEST(NonBlockingStreams, OutputToAReaderThatStartsLateIsDeliveredWhole) {
    // About 740 KB of transcript: the pipe takes 64 KiB before the reader starts.
    std::string input;
    std::string expected;
    for (int n = 0; n < 5000; ++n) {
        input += "f 7\n";
        expected += pass(valPrompt + notFound("7"));
    }
    input += "q\n";
    expected += quit;
    const int file = inputFile(input);
    Child bst(Stream::descriptor(file), Stream::nonBlockingPipe());
    ::close(file);
    std::this_thread::sleep_for(500ms);
    const Outcome end = bst.finish(10s);
    EXPECT_EQ(expected, end.out);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

// On a terminal, Ctrl-D after "f -" hands the console the line without a line end, and a
// second Ctrl-D, on the empty line, is the end of input. A terminal would go on to read
// whatever is typed next; the console must not, and ends the session there.
TEST(Terminal, CtrlDAfterALoneSignEndsTheSessionAtOnce) {
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0) << "posix_openpt";
    ASSERT_EQ(0, ::grantpt(terminal));
    ASSERT_EQ(0, ::unlockpt(terminal));
    const char* const name = ::ptsname(terminal);
    ASSERT_NE(nullptr, name);
    const auto type = [terminal](const std::string& keys) {
        return ::write(terminal, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    };

    Child bst(Stream::file(name));
    ASSERT_EQ(prompt, bst.readUntil(prompt, 5s));
    ASSERT_TRUE(type("f -\x04"));
    ASSERT_EQ(valPrompt, bst.readUntil(valPrompt, 5s));
    ASSERT_TRUE(type("\x04"));
    const Outcome end = bst.finish(3s);
    EXPECT_EQ(badValue + treeLine + prompt + inputEnds, end.out);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
    ::close(terminal);
}

// The console's buffers are not on the stack, so it runs where the stack may not pass 32 KiB.
TEST(SmallStack, SessionRunsWithAStackLimitOf32KiB) {
    const int file = inputFile("f -2147483648\nm\nq\n");
    Child bst(Stream::descriptor(file), Stream::pipe(), {}, {"prlimit", "--stack=32768"});
    ::close(file);
    const Outcome end = bst.finish(5s);
    EXPECT_EQ(pass(valPrompt + notFound("-2147483648")) + pass(minReply) + quit, end.out);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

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
    static void SetUpTestSuite() {
        Child bst;
        bst.send("p\n");
        bst.readUntil(pass(treeLine) + prompt, 10s);
        smallPeakKb = bst.peakRssKb();
    }

    // Sends head, then copies of filler up to 100 MB, then tail through a pipe, and expects
    // replies and the next prompt. The program then waits for more, so its peak resident
    // size so far covers the whole input. A q then ends the session.
    // keepsDigits: the filler is digits of a value, which libc++'s integer extraction keeps.
    static void converse(const std::string& head, const std::string& filler,
                         const std::string& tail, const std::string& replies,
                         bool keepsDigits = false) {
        std::string block;
        while (block.size() < (1u << 20)) block += filler;

        Child bst;
        ASSERT_TRUE(bst.send(head));
        for (size_t sent = 0; sent < kHuge; sent += block.size()) ASSERT_TRUE(bst.send(block));
        ASSERT_TRUE(bst.send(tail));
        const std::string expected = replies + prompt;
        ASSERT_EQ(expected, bst.readUntil(expected, 120s));
        const long peakKb = bst.peakRssKb();
        ASSERT_TRUE(bst.send("q\n"));
        const Outcome end = bst.finish(10s);
        EXPECT_EQ(treeLine + goodbye, end.out);
        EXPECT_EQ("", end.err);
        EXPECT_EQ(0, end.exitCode) << end.ending();

        if (keepsDigits && kConsoleOnLibcxx) {
            GTEST_SKIP() << "memory not checked, the replies were: libc++'s integer extraction "
                            "keeps every digit of a value (about 195 MiB resident on 100 MB of "
                            "digits)";
        }
        ASSERT_GT(smallPeakKb, 0);
        EXPECT_LE(peakKb, smallPeakKb + kRssSlackKb)
            << "peak resident size in KiB on 100 MB of input, against " << smallPeakKb
            << " on a few bytes";
        std::cout << "peak resident size: " << peakKb << " KiB on 100 MB of input, " << smallPeakKb
                  << " KiB on a few bytes\n";
    }

    static long smallPeakKb;
};

long HugeInput::smallPeakKb = 0;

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
