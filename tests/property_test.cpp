// A property test over random input: whatever bytes arrive, the console ends on its own,
// exits 0, writes nothing to standard error, and its output has the shape of a session;
// beyond the shape, it is the very session that a model of the console works out.
//
// BST_SEED=n replays or varies the inputs, the same on every machine and standard library;
// BST_INPUTS=n sets how many are tried. Either must be a positive number, or the test fails.

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "bst_process.hpp"
#include "draw.hpp"
#include "transcript.hpp"

namespace bst_test {
namespace {

using namespace std::chrono_literals;

// ---- The shape of a session ----
// session := pass* ending
// pass    := prompt body treeLine
// body    := treeLine                                 (p)
//          | valPrompt [ notFound(int) | deleted(int) | badValue ]   (i, f, d)
//          | minReply | maxReply | testMeReply | unknown(byte) | nothing (q)
// ending  := goodbye, right after the pass with nothing in it (q)
//          | prompt [valPrompt] "\n" goodbye          (end of input)

class ShapeChecker {
public:
    explicit ShapeChecker(const std::string& out) : out_(out) {}

    // Returns "" when the output is a well-formed session, or what is wrong and where.
    std::string check() {
        for (;;) {
            if (!take(prompt)) return wrong("a prompt");
            if (atEnd("\n" + goodbye)) return "";
            if (take(valPrompt)) {
                if (atEnd("\n" + goodbye)) return "";
                // f and d reply with their value, an unreadable value is answered, and an
                // insert replies nothing: at most one of these follows, and none has to.
                if (!takeNumberReply(notFoundLabel, "") &&
                    !takeNumberReply(deletedLabel, emptyTreeNote)) {
                    take(badValue);
                }
            } else if (take(treeLine)) {
                if (atEnd(goodbye)) return "";  // q: its tree line, then goodbye
                // p: that was its reply, and its tree line follows
            } else if (!take(minReply) && !take(maxReply) && !take(testMeReply) && !takeUnknown()) {
                return wrong("a reply");
            }
            if (!take(treeLine)) return wrong("the tree line");
        }
    }

private:
    bool take(const std::string& text) {
        if (out_.compare(at_, text.size(), text) != 0) return false;
        at_ += text.size();
        return true;
    }

    bool atEnd(const std::string& text) { return out_.size() - at_ == text.size() && take(text); }

    // label, an int in canonical decimal within the int range, suffix, a line end.
    bool takeNumberReply(const std::string& label, const std::string& suffix) {
        const size_t start = at_;
        if (!take(label)) return false;
        const size_t digitsFrom = at_ + (out_.compare(at_, 1, "-") == 0 ? 1 : 0);
        size_t end = digitsFrom;
        while (end < out_.size() && std::isdigit(static_cast<unsigned char>(out_[end]))) ++end;
        const std::string number = out_.substr(at_, end - at_);
        const std::string digits = out_.substr(digitsFrom, end - digitsFrom);
        const bool canonical =
            !digits.empty() && digits.size() <= 10 && (digits[0] != '0' || number == "0");
        const long long value = canonical ? std::stoll(number) : 0;
        at_ = end;
        if (canonical && value >= INT32_MIN && value <= INT32_MAX && take(suffix + "\n")) {
            return true;
        }
        at_ = start;
        return false;
    }

    // The reply to a byte that is no command: any byte but white space and the commands.
    bool takeUnknown() {
        if (out_.compare(at_, unknownLabel.size(), unknownLabel) != 0) return false;
        const size_t byteAt = at_ + unknownLabel.size();
        if (byteAt >= out_.size()) return false;
        const char byte = out_[byteAt];
        const bool command = std::string("pifdmMtq").find(byte) != std::string::npos;
        const bool space = std::isspace(static_cast<unsigned char>(byte)) != 0;
        if (command || space || out_.compare(byteAt + 1, unknownTail.size(), unknownTail) != 0) {
            return false;
        }
        at_ = byteAt + 1 + unknownTail.size();
        return true;
    }

    std::string wrong(const std::string& expected) const {
        std::ostringstream what;
        what << "expected " << expected << " at byte " << at_ << ", found \""
             << out_.substr(at_, 60) << "\"";
        return what.str();
    }

    const std::string& out_;
    size_t at_ = 0;
};

// The checker itself must tell sessions from near-misses.
TEST(ShapeChecker, AcceptsSessionsAndRejectsNearMisses) {
    const std::string good[] = {
        quit,
        prompt + inputEnds,
        pass(treeLine) + pass(valPrompt) + pass(valPrompt + notFound("-2147483648")) +
            pass(valPrompt + deleted("0")) + pass(valPrompt + badValue) + pass(minReply) +
            pass(maxReply) + pass(testMeReply) + pass(unknown('\x80')) + quit,
        pass(valPrompt + notFound("7")) + prompt + valPrompt + inputEnds,
    };
    for (const std::string& out : good) {
        EXPECT_EQ("", ShapeChecker(out).check()) << out;
    }
    const std::string bad[] = {
        "",
        quit.substr(0, quit.size() - 1),                  // the last line end lost
        pass("Min node is  0\n") + quit,                  // a byte too many
        pass(treeLine) + prompt + goodbye,                // the tree line of q lost
        prompt + minReply + pass(maxReply) + quit,        // the tree line of m lost
        pass(valPrompt + notFound("007")) + quit,         // a value not in canonical form
        pass(valPrompt + notFound("2147483648")) + quit,  // a value out of range
        pass(valPrompt + badValue + badValue) + quit,     // two replies to one command
        pass(unknown('p')) + quit,                        // a command taken as unknown
        pass(unknown(' ')) + quit,                        // white space taken as a command
        quit + prompt + inputEnds,                        // a session after the goodbye
        prompt + valPrompt + valPrompt + inputEnds,
    };
    for (const std::string& out : bad) {
        EXPECT_NE("", ShapeChecker(out).check()) << out;
    }
}

// ---- A model of the console ----
// The session the console should write for an input, worked out byte by byte from the rules
// in the manual, without streams: a second opinion on every byte, values included.

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string modelSession(const std::string& in) {
    std::string out;
    size_t at = 0;
    const auto skipSpace = [&] {
        while (at < in.size() && isSpace(in[at])) ++at;
        return at < in.size();
    };
    for (;;) {
        out += prompt;
        if (!skipSpace()) return out + inputEnds;
        const char command = in[at++];
        if (command == 'q') return out + treeLine + goodbye;
        if (command == 'i' || command == 'f' || command == 'd') {
            out += valPrompt;
            if (!skipSpace()) return out + inputEnds;
            const bool negative = in[at] == '-';
            if (in[at] == '-' || in[at] == '+') ++at;
            long long value = 0;
            bool fits = at < in.size() && isDigit(in[at]);
            for (; at < in.size() && isDigit(in[at]); ++at) {
                value = value * 10 + (in[at] - '0');
                if (value > 2147483648LL) {  // out of range whatever follows
                    fits = false;
                    value = 2147483648LL;
                }
            }
            if (!negative && value == 2147483648LL) fits = false;
            if (!fits) {
                out += badValue;
                const size_t lineEnd = in.find_first_of("\n\r", at);
                at = lineEnd == std::string::npos ? in.size() : lineEnd + 1;
            } else {
                const std::string number = std::to_string(negative ? -value : value);
                if (command == 'f') out += notFound(number);
                if (command == 'd') out += deleted(number);
            }
        } else if (command == 'p') {
            out += treeLine;
        } else if (command == 'm') {
            out += minReply;
        } else if (command == 'M') {
            out += maxReply;
        } else if (command == 't') {
            out += testMeReply;
        } else {
            out += unknown(command);
        }
        out += treeLine;
    }
}

TEST(Model, AgreesWithTheWrittenTranscripts) {
    EXPECT_EQ(pass(valPrompt + notFound("7")) + pass(unknown('x')) + quit, modelSession("f 7x\nq"));
    EXPECT_EQ(pass(valPrompt + badValue) + prompt + inputEnds, modelSession("d -2147483649 p"));
    EXPECT_EQ(pass(valPrompt + deleted("-2147483648")) + prompt + valPrompt + inputEnds,
              modelSession("d-2147483648 i\n"));
    EXPECT_EQ(pass(valPrompt + badValue) + quit, modelSession("f 2147483648\nq"));
    EXPECT_EQ(pass(valPrompt + badValue) + quit, modelSession("f " + std::string(30, '9') + "\nq"));
    EXPECT_EQ(pass(valPrompt + badValue) + pass(minReply) + quit, modelSession("f x p\rm\r\nq"));
}

// ---- Random input ----

// Returns whether text is a positive decimal number of at most max, digits only, and if so
// puts it in value.
bool positiveNumber(const std::string& text, unsigned long max, unsigned long& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const unsigned long number = std::strtoul(text.c_str(), nullptr, 10);
    if (errno == ERANGE || number == 0 || number > max) return false;
    value = number;
    return true;
}

TEST(Settings, AreTakenOnlyAsPositiveNumbers) {
    const struct {
        const char* text;
        bool taken;
        unsigned long value;
    } cases[] = {
        {"1", true, 1},
        {"300", true, 300},
        {"0042", true, 42},
        {"4294967295", true, UINT32_MAX},
        {"", false, 0},
        {"abc", false, 0},
        {"0", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {" 7", false, 0},
        {"12x", false, 0},
        {"4294967296", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        unsigned long value = 0;
        EXPECT_EQ(c.taken, positiveNumber(c.text, UINT32_MAX, value)) << '"' << c.text << '"';
        EXPECT_EQ(c.value, value) << '"' << c.text << '"';
    }
}

// Reads the environment variable name into value, which keeps what it holds where the
// variable is not set; returns false where it is set to anything but a positive number of at
// most max. A setting that silently fell back would try other inputs than those asked for, or
// none at all.
bool fromEnvironment(const char* name, unsigned long max, unsigned long& value) {
    const char* const text = std::getenv(name);
    return text == nullptr || positiveNumber(text, max, value);
}

using bst_draw::draw;

// Bytes to draw from, weighted toward what the console reacts to.
std::string randomInput(std::mt19937& rng) {
    static const std::string pieces[] = {
        "p",    "i",        "f",    "d",  "m", "M", "t", "p", "i", "f",  "d",
        "m",    "M",        "t",    "q",  "0", "1", "2", "3", "4", "5",  "6",
        "7",    "8",        "9",    "-",  "+", "-", "+", " ", " ", "\n", "\n",
        "\t",   "\r",       "\v",   "\f", "a", "x", "P", "Q", "I", ".",  std::string(1, '\0'),
        "\x80", "\xc3\xa9", "\xff",
    };
    std::string input;
    const size_t wanted = draw<size_t>(rng, 0, 300);
    while (input.size() < wanted) {
        if (draw<size_t>(rng, 0, 99) < 3) {  // a long run of digits, mostly out of range
            for (size_t n = draw<size_t>(rng, 10, 40); n > 0; --n) {
                input += static_cast<char>('0' + draw<size_t>(rng, 0, 9));
            }
        } else {
            input += pieces[draw<size_t>(rng, 0, std::size(pieces) - 1)];
        }
    }
    return input;
}

std::string escaped(const std::string& bytes) {
    std::ostringstream text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            text << '\\' << c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            text << c;
        } else {
            static const char hex[] = "0123456789abcdef";
            text << "\\x" << hex[byte >> 4] << hex[byte & 15];
        }
    }
    return text.str();
}

TEST(RandomInput, EverySessionEndsAloneAndIsWellFormed) {
    unsigned long seed = 20261220;
    unsigned long inputs = 300;
    ASSERT_TRUE(fromEnvironment("BST_SEED", UINT32_MAX, seed))
        << "BST_SEED=" << std::getenv("BST_SEED") << " is not a positive number of 32 bits";
    ASSERT_TRUE(fromEnvironment("BST_INPUTS", ULONG_MAX, inputs))
        << "BST_INPUTS=" << std::getenv("BST_INPUTS") << " is not a positive number";
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    for (unsigned long n = 0; n < inputs; ++n) {
        const std::string input = randomInput(rng);
        const Outcome run = runWithInput(input, 1000ms);
        const std::string shape = ShapeChecker(run.out).check();
        const bool fine = !run.timedOut && run.exitCode == 0 && run.err.empty() && shape.empty();
        ASSERT_TRUE(fine) << "BST_SEED=" << seed << ", input " << n << ": \"" << escaped(input)
                          << "\"\n"
                          << run.ending() << "\nstderr: " << run.err << "\nshape: " << shape;
        ASSERT_EQ(modelSession(input), run.out)
            << "BST_SEED=" << seed << ", input " << n << ": \"" << escaped(input) << "\"";
    }
}

}  // namespace
}  // namespace bst_test
