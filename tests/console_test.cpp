// End-to-end tests of the console: whole transcripts of the built binary for given input,
// a conversation over pipes that proves the prompts are flushed before each read, and a
// standard output that refuses writes.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "bst_process.hpp"
#include "transcript.hpp"

namespace bst_test {
namespace {

using namespace std::chrono_literals;

// One row of the tables below: the whole input is handed over at once, so expected holds every
// prompt and reply in a single string, with no echo of the input between them.
struct Case {
    // Becomes the last part of the test's name through PrintTo, so it must be unique within its
    // table and hold letters, digits or underscores, or GoogleTest refuses the row.
    const char* name;
    // A std::string rather than a C string, since a row may hold a NUL byte.
    std::string input;
    std::string expected;
};

// Also the name of the test's row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A run of bst over a whole input: the transcript is exact, the exit status 0, stderr empty.
class Transcript : public testing::TestWithParam<Case> {};

// The input is a file, so a run that misses its quit command meets the end of input instead of
// hanging. All three checks are EXPECTs: a wrong transcript still reports standard error and how
// the run ended, which often explains it.
TEST_P(Transcript, MatchesByteForByte) {
    const Case& c = GetParam();
    const Outcome run = runWithInput(c.input);
    EXPECT_EQ(c.expected, run.out);
    EXPECT_EQ("", run.err);
    // A child ended by a signal, as after the time limit, has exit code -1 and fails here too.
    EXPECT_EQ(0, run.exitCode) << run.ending();
}

// A command that takes a value gets valPrompt even when the value is already in the input: "f 7"
// yields valPrompt and then the reply. The last row pins that an insert stores nothing: after "i
// 5" the listing is still treeLine, 5 is not found, and deleting it gives the same reply as
// deleting 42, which was never inserted.
const Case kCommands[] = {
    Case{"QuitAlone", "q\n", quit},
    Case{"QuitWithoutLineEnd", "q", quit},
    Case{"FindSevenThenQuit", "f 7\nq\n", pass(valPrompt + notFound("7")) + quit},
    Case{"PrintWritesTheListingTwice", "p\nq\n", pass(treeLine) + quit},
    Case{"InsertRepliesNothing", "i 5\nq\n", pass(valPrompt) + quit},
    Case{"Delete", "d 42\nq\n", pass(valPrompt + deleted("42")) + quit},
    Case{"Min", "m\nq\n", pass(minReply) + quit},
    Case{"Max", "M\nq\n", pass(maxReply) + quit},
    Case{"TestMe", "t\nq\n", pass(testMeReply) + quit},
    Case{"UnknownLetter", "x\nq\n", pass(unknown('x')) + quit},
    Case{"UnknownPunctuation", "?\nq\n", pass(unknown('?')) + quit},
    Case{"InputAfterQuitIsNotActedOn", "q\np\nf 1\n", quit},
    Case{"InsertLeavesTheTreeEmpty", "i 5\np\nf 5\nd 5\nm\nM\nq\n",
         pass(valPrompt) + pass(treeLine) + pass(valPrompt + notFound("5")) +
             pass(valPrompt + deleted("5")) + pass(minReply) + pass(maxReply) + quit},
};
// PrintToStringParamName prints each row through PrintTo, giving names such as
// Commands/Transcript.MatchesByteForByte/QuitAlone.
INSTANTIATE_TEST_SUITE_P(Commands, Transcript, testing::ValuesIn(kCommands),
                         testing::PrintToStringParamName());

// Line ends carry no meaning between commands, and a value stops at the first byte that cannot
// continue it. So "f 3.5" is three passes: the value 3, then '.' and '5' as unknown commands.
const Case kLayout[] = {
    Case{"TwoCommandsOnOneLine", "pq\n", pass(treeLine) + quit},
    Case{"EveryValuelessCommandOnOneLine", "pmMtq",
         pass(treeLine) + pass(minReply) + pass(maxReply) + pass(testMeReply) + quit},
    Case{"BlankLinesAndBlanksAreSkipped", "\n\n   \t p\n\n q\n", pass(treeLine) + quit},
    Case{"EveryWhiteSpaceByteIsSkipped", " \t\n\v\f\r m \t\n\v\f\rq", pass(minReply) + quit},
    Case{"ValueOnALaterLine", "f\n\n   7\nq\n", pass(valPrompt + notFound("7")) + quit},
    Case{"RestOfTheLineAfterAValueIsCommands", "f 7x\nq\n",
         pass(valPrompt + notFound("7")) + pass(unknown('x')) + quit},
    Case{"ValueGluedToTheNextCommand", "d -5q", pass(valPrompt + deleted("-5")) + quit},
    Case{"DigitsThenAPoint", "f 3.5\nq\n",
         pass(valPrompt + notFound("3")) + pass(unknown('.')) + pass(unknown('5')) + quit},
    Case{"ValueWithoutBlank", "f12\nq\n", pass(valPrompt + notFound("12")) + quit},
};
INSTANTIATE_TEST_SUITE_P(Layout, Transcript, testing::ValuesIn(kLayout),
                         testing::PrintToStringParamName());

// Replies show the parsed number, not the text typed: "+12" comes back as 12 and "-000" as 0. The
// two limits here are the last values accepted; kUnreadableValue holds their neighbours one step
// outside.
const Case kValues[] = {
    Case{"NegativeValue", "d -3\nq\n", pass(valPrompt + deleted("-3")) + quit},
    Case{"PlusSignIsDropped", "f +12\nq\n", pass(valPrompt + notFound("12")) + quit},
    Case{"LeadingZerosAreDropped", "f 007\nd -000\nq\n",
         pass(valPrompt + notFound("7")) + pass(valPrompt + deleted("0")) + quit},
    Case{"SmallestInt", "f -2147483648\nq\n", pass(valPrompt + notFound("-2147483648")) + quit},
    Case{"LargestInt", "d 2147483647\nq\n", pass(valPrompt + deleted("2147483647")) + quit},
};
INSTANTIATE_TEST_SUITE_P(Values, Transcript, testing::ValuesIn(kValues),
                         testing::PrintToStringParamName());

// Commands are single bytes, so the two bytes of "\xc3\xa9" give two replies. 0xff must not be
// mistaken for EOF, as it could be once stored in a signed char; the run would then end with
// inputEnds. The NUL row passes its length, 2, because a plain literal would stop at the NUL and
// leave the input empty.
const Case kBytes[] = {
    Case{"UpperCaseLettersAreUnknownButMax", "P\nI\nF\nD\nM\nT\nQ\nq\n",
         pass(unknown('P')) + pass(unknown('I')) + pass(unknown('F')) + pass(unknown('D')) +
             pass(maxReply) + pass(unknown('T')) + pass(unknown('Q')) + quit},
    Case{"TwoByteCharacterIsTwoCommands", "\xc3\xa9\nq\n",
         pass(unknown('\xc3')) + pass(unknown('\xa9')) + quit},
    Case{"HighestByte", "\xff q", pass(unknown('\xff')) + quit},
    Case{"NulByte", std::string("\0q", 2), pass(unknown('\0')) + quit},
};
INSTANTIATE_TEST_SUITE_P(Bytes, Transcript, testing::ValuesIn(kBytes),
                         testing::PrintToStringParamName());

// End of input counts as a normal end, with status 0. Where it comes decides the output: "f" stops
// at valPrompt with no reply, while "f 7" is complete without a line end, so it is answered and
// one more prompt is written before inputEnds.
const Case kEndOfInput[] = {
    Case{"Empty", "", prompt + inputEnds},
    Case{"OnlyWhiteSpace", " \n\n\t", prompt + inputEnds},
    Case{"AfterACommand", "p\n", pass(treeLine) + prompt + inputEnds},
    Case{"AfterValPrompt", "f", prompt + valPrompt + inputEnds},
    Case{"AfterValPromptAndBlankLines", "d \n\n  \n", prompt + valPrompt + inputEnds},
    Case{"RightAfterAValue", "f 7", pass(valPrompt + notFound("7")) + prompt + inputEnds},
    Case{"RightAfterAnInsertedValue", "i -1", pass(valPrompt) + prompt + inputEnds},
};
INSTANTIATE_TEST_SUITE_P(EndOfInput, Transcript, testing::ValuesIn(kEndOfInput),
                         testing::PrintToStringParamName());

// A bad value costs the rest of its line, unlike a good one, whose line goes on as commands: "f
// nope p m t" gives one badValue and no listing, yet "f 7x" still runs x. Out of range counts as
// bad, so 2147483648 is neither wrapped nor clamped. A sign with nothing after it is bad even at
// the end of input, where no value at all would give inputEnds straight away.
const Case kUnreadableValue[] = {
    Case{"Letters", "f abc\nq\n", pass(valPrompt + badValue) + quit},
    Case{"LoneMinus", "f -\nq\n", pass(valPrompt + badValue) + quit},
    Case{"LonePlus", "d +\nq\n", pass(valPrompt + badValue) + quit},
    Case{"SignThenLetter", "i -x\nq\n", pass(valPrompt + badValue) + quit},
    Case{"TwoSigns", "f --5\nq\n", pass(valPrompt + badValue) + quit},
    Case{"OverflowByOne", "f 2147483648\nq\n", pass(valPrompt + badValue) + quit},
    Case{"UnderflowByOne", "d -2147483649\nq\n", pass(valPrompt + badValue) + quit},
    Case{"HundredDigits", "f " + std::string(100, '9') + "\nq\n",
         pass(valPrompt + badValue) + quit},
    Case{"HundredDigitsNegative", "i -" + std::string(100, '1') + "\nq\n",
         pass(valPrompt + badValue) + quit},
    Case{"RestOfTheLineIsDropped", "f nope p m t\nq\n", pass(valPrompt + badValue) + quit},
    Case{"RestOfTheLineIsDroppedAfterOverflow", "d 99999999999 M x\nq\n",
         pass(valPrompt + badValue) + quit},
    Case{"NextLineIsReadAgain", "f x\nf 7\nq\n",
         pass(valPrompt + badValue) + pass(valPrompt + notFound("7")) + quit},
    // A carriage return ends the dropped line as a line feed does; the line feed of a CRLF
    // pair is then white space before the next command.
    Case{"CrLfLinesAsLfLines", "f abc p\r\nf 7\r\nq\r\n",
         pass(valPrompt + badValue) + pass(valPrompt + notFound("7")) + quit},
    Case{"CrOnlyLines", "f abc p\rf 7\rq\r",
         pass(valPrompt + badValue) + pass(valPrompt + notFound("7")) + quit},
    Case{"LoneSignAtEndOfInput", "f -", pass(valPrompt + badValue) + prompt + inputEnds},
    Case{"LettersAtEndOfInput", "d abc", pass(valPrompt + badValue) + prompt + inputEnds},
};
INSTANTIATE_TEST_SUITE_P(UnreadableValue, Transcript, testing::ValuesIn(kUnreadableValue),
                         testing::PrintToStringParamName());

// "-q" and "f" contain command letters, so arguments taken as input would change the transcript.
TEST(Arguments, AreIgnored) {
    const Outcome run = runWithInput("p\nq\n", 10s, {"--help", "-q", "f"});
    EXPECT_EQ(pass(treeLine) + quit, run.out);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(0, run.exitCode) << run.ending();
}

// A conversation over pipes: each command is written only once its prompt has been read,
// so a prompt left in the program's buffer while it waits for input fails the test.
TEST(Interactive, EveryPromptArrivesBeforeTheProgramWaits) {
    Child bst;
    // Each expect but the last ends in a prompt, the point where bst waits for more. In "-3 m\n"
    // the m is already sent, so a prompt also appears in the middle of the text.
    const struct Step {
        const char* send;
        std::string expect;
    } steps[] = {
        {"", prompt},
        {"p\n", treeLine + treeLine + prompt},
        {"f\n", valPrompt},
        {"7\n", notFound("7") + treeLine + prompt},
        {"i\n", valPrompt},
        {"-3\n", treeLine + prompt},
        {"d ", valPrompt},
        {"-3 m\n", deleted("-3") + treeLine + prompt + minReply + treeLine + prompt},
        {"f\n", valPrompt},
        {"seven\n", badValue + treeLine + prompt},
        {"q\n", treeLine + goodbye},
    };
    // ASSERTs end the test at the first mismatch, since later steps would be read against the
    // wrong output.
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string("after sending \"") + step.send + "\"");
        ASSERT_TRUE(bst.send(step.send));
        // The whole expected text is the tail, so a prompt in its middle does not end the read
        // early. The comparison then catches extra bytes in front of it, which a match on the tail
        // alone would let through.
        ASSERT_EQ(step.expect, bst.readUntil(step.expect, 5s));
    }
    // Our end of the input pipe is still open, so it is q that ends the program, not the end of
    // its input.
    const Outcome end = bst.finish(5s);
    EXPECT_EQ("", end.out);
    EXPECT_EQ("", end.err);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

// Unlike the Empty row, the input ends here while the child has its prompt out. That prompt is
// read first, so finish returns inputEnds alone.
TEST(Interactive, InputClosedAtThePromptSaysGoodbye) {
    Child bst;
    ASSERT_EQ(prompt, bst.readUntil(prompt, 5s));
    bst.closeInput();
    const Outcome end = bst.finish(5s);
    EXPECT_EQ(inputEnds, end.out);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

// The same end of input, but with a delete still lacking its value: no reply to the command may
// come before inputEnds.
TEST(Interactive, InputClosedAfterValPromptSaysGoodbye) {
    Child bst;
    ASSERT_EQ(prompt, bst.readUntil(prompt, 5s));
    ASSERT_TRUE(bst.send("d\n"));
    ASSERT_EQ(valPrompt, bst.readUntil(valPrompt, 5s));
    bst.closeInput();
    const Outcome end = bst.finish(5s);
    EXPECT_EQ(inputEnds, end.out);
    EXPECT_EQ(0, end.exitCode) << end.ending();
}

// Standard output on /dev/full: the first flush fails, and the program must stop at once
// with status 1 and say why, whatever its input still holds.
const char* const kFullDisk = "bst: write error: No space left on device\n";

// /dev/zero gives NUL bytes without end, each an unknown command, so the input never stops the
// program. If the failed write did not, finish would kill it after 5 seconds and the exit code
// would be -1 instead of 1.
TEST(WriteFailure, FullDiskEndsWithStatusOneDespiteEndlessInput) {
    Child bst(Stream::file("/dev/zero"), Stream::file("/dev/full"));
    const Outcome end = bst.finish(5s);
    EXPECT_EQ(kFullDisk, end.err);
    EXPECT_EQ(1, end.exitCode) << end.ending();
}

// The failure must be noticed at the first prompt's flush, before the first read. A program that
// went on to read would block on the silent pipe until finish reached its limit.
TEST(WriteFailure, FullDiskEndsWithoutWaitingForInput) {
    Child bst(Stream::pipe(), Stream::file("/dev/full"));  // input stays open and silent
    const Outcome end = bst.finish(5s);
    EXPECT_EQ(kFullDisk, end.err);
    EXPECT_EQ(1, end.exitCode) << end.ending();
}

}  // namespace
}  // namespace bst_test
