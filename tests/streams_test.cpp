// End-to-end tests of the console on broken and enormous streams: closed descriptors, a
// reader that goes away, and inputs of 100 MB that must pass through in flat memory.

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <string>

#include "bst_process.hpp"
#include "transcript.hpp"

namespace bst_test {
namespace {

using namespace std::chrono_literals;

TEST(BrokenStreams, ClosedInputIsTheEndOfInput) {
    Child bst(Stream::closed());
    const Outcome end = bst.finish(5s);
    EXPECT_EQ(prompt + inputEnds, end.out);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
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

// Inputs of 100 MB in a single command or value. Each must end with the right reply, and
// the program's peak resident size must stay that of a run on a few bytes.
constexpr size_t kHuge = 100u << 20;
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
    static void converse(const std::string& head, const std::string& filler,
                         const std::string& tail, const std::string& replies) {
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
    converse("f ", "1234567890", "\n", pass(valPrompt + badValue));
}

TEST_F(HugeInput, ValueOfLeadingZerosIsInRange) {
    converse("f -", "0000000000", "7 m\n", pass(valPrompt + notFound("-7")) + pass(minReply));
}

TEST_F(HugeInput, DroppedRestOfALine) {
    converse("i x", "pfdmMtq ", "\n", pass(valPrompt + badValue));
}

}  // namespace
}  // namespace bst_test
