// Functions of the console called directly, with main.cpp compiled in. First the seven tree
// operations: each gives its empty result at once, whatever the root and the value: the null
// link, or false. A non-null root points at a page that faults on any access, so an operation
// that follows it crashes the test. Last, the writer of the failure message, on a pipe that
// cuts its writes short, as no stream of the console's can be made to do for certain.

// The whole program, with its entry renamed so that GoogleTest's main runs in its place. The
// declaration is there only for -Wmissing-declarations, which wants one before a function
// that is not main is defined; nothing calls the renamed entry.
int bstConsoleMain();
#define main bstConsoleMain
#include "main.cpp"
#undef main

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The size of a page of memory, and of the smallest pipe.
size_t pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// A root link that must never be followed: one page with no access at all.
class TreeOperations : public testing::Test {
protected:
    void SetUp() override {
        page_ = ::mmap(nullptr, pageSize(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, page_);
        untouchable = static_cast<Node*>(page_);
    }
    void TearDown() override {
        if (page_ != MAP_FAILED) ::munmap(page_, pageSize());
    }
    Node* untouchable = nullptr;

private:
    void* page_ = MAP_FAILED;
};

const int kValues[] = {0, 7, -3, INT_MIN, INT_MAX};

// The operations that answer with a link, each called with a root and a value (which the
// valueless ones do not take).
const struct LinkOperation {
    const char* name;
    std::function<Node*(Node*, int)> call;
} kLinkOperations[] = {
    {"insertBST", [](Node* root, int i) { return insertBST(root, i); }},
    {"getNodeBST", [](Node* root, int i) { return getNodeBST(root, i); }},
    {"getMinBST", [](Node* root, int) { return getMinBST(root); }},
    {"getMaxBST", [](Node* root, int) { return getMaxBST(root); }},
    {"deleteNodeBST", [](Node* root, int i) { return deleteNodeBST(root, i); }},
};

// Every root the operations may be handed: the empty tree, one that must never be followed,
// and the tree that inserts leave, which stays empty.
TEST_F(TreeOperations, GiveTheNullLinkForEveryRootAndValue) {
    const struct {
        const char* name;
        Node* root;
    } roots[] = {
        {"the null root", nullptr},
        {"a root that must not be followed", untouchable},
        {"the root that inserting 7 and 3 leaves", insertBST(insertBST(nullptr, 7), 3)},
    };
    for (const auto& root : roots) {
        for (const LinkOperation& op : kLinkOperations) {
            for (const int i : kValues) {
                EXPECT_EQ(nullptr, op.call(root.root, i))
                    << op.name << " on " << root.name << " with " << i;
            }
        }
    }
}

TEST_F(TreeOperations, NoTreeIsValid) {
    EXPECT_FALSE(isValidBST(nullptr)) << "the empty tree";
    EXPECT_FALSE(isValidBST(untouchable)) << "a non-null root";
}

// Captures what a standard stream is given while it runs: through its C++ stream object, whose
// buffer is swapped for a string's, and on its descriptor, which is swapped for a file's.
class Capture {
public:
    Capture(int fd, std::ostream& stream) : fd_(fd), stream_(stream) {}
    ~Capture() {
        putBack();
        if (file_ >= 0) ::close(file_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Starts capturing, once what was written before has gone out; returns "", or why it
    // could not. It reports nothing itself: GoogleTest's report would go to the capture.
    std::string start() {
        stream_.flush();
        std::fflush(nullptr);
        saved_ = ::dup(fd_);
        if (saved_ < 0) return failed("dup");
        file_ = ::memfd_create("capture", MFD_CLOEXEC);
        if (file_ < 0) return failed("memfd_create");
        if (::dup2(file_, fd_) != fd_) return failed("dup2");
        original_ = stream_.rdbuf(text_.rdbuf());
        return "";
    }

    // Ends capturing, as far as it was started, and measures what was captured; returns "",
    // or why descriptor fd could not be put back or measured.
    std::string stop() {
        // Taken before the original buffer goes back, since putting it back clears the state.
        good_ = stream_.good();
        std::fflush(nullptr);
        const int error = putBack();
        if (error != 0) {
            return "descriptor " + std::to_string(fd_) + " not put back: " + std::strerror(error);
        }
        bytes_ = ::lseek(file_, 0, SEEK_END);
        return bytes_ < 0 ? failed("lseek") : "";
    }

    // What went through the stream object.
    std::string text() const { return text_.str(); }
    // The count of bytes written to the descriptor.
    off_t bytes() const { return bytes_; }
    // Whether the stream object was still good at the end.
    bool good() const { return good_; }

private:
    // Says that the call what failed for descriptor fd, and why.
    std::string failed(const char* what) const {
        return std::string(what) + " for descriptor " + std::to_string(fd_) + ": " +
               std::strerror(errno);
    }

    // Puts back whatever start swapped and has not been put back yet; returns 0, or the errno of
    // a failure to put the descriptor back.
    int putBack() {
        if (original_ != nullptr) stream_.rdbuf(std::exchange(original_, nullptr));
        if (saved_ < 0) return 0;
        const int error = ::dup2(saved_, fd_) == fd_ ? 0 : errno;
        ::close(std::exchange(saved_, -1));
        return error;
    }

    int fd_;
    std::ostream& stream_;
    // Not const, as the stream object writes into its buffer.
    std::ostringstream text_;  // NOLINT(misc-const-correctness): written through stream_
    std::streambuf* original_ = nullptr;
    int saved_ = -1;
    int file_ = -1;
    off_t bytes_ = -1;
    bool good_ = false;
};

// printTreeInOrder writes nothing: neither on standard output nor on standard error, through
// std::cout and std::cerr or to descriptors 1 and 2 directly.
TEST_F(TreeOperations, PrintTreeInOrderWritesNothing) {
    Capture out(STDOUT_FILENO, std::cout);
    Capture err(STDERR_FILENO, std::cerr);
    std::string notStarted = out.start();
    if (notStarted.empty()) notStarted = err.start();
    if (notStarted.empty()) {
        printTreeInOrder(nullptr);
        printTreeInOrder(untouchable);
    }
    // Both streams go back before anything is reported, as GoogleTest writes its reports on
    // standard output; if standard output itself cannot go back, standard error says why.
    const std::string errNotStopped = err.stop();
    const std::string outNotStopped = out.stop();
    if (!outNotStopped.empty()) std::cerr << outNotStopped << '\n';
    ASSERT_EQ("", notStarted) << "capture not started";
    ASSERT_EQ("", errNotStopped) << "capture of standard error not stopped";
    ASSERT_EQ("", outNotStopped) << "capture of standard output not stopped";
    const struct {
        const char* name;
        const Capture& capture;
    } streams[] = {{"standard output", out}, {"standard error", err}};
    for (const auto& stream : streams) {
        SCOPED_TRACE(stream.name);
        EXPECT_EQ("", stream.capture.text()) << "written through the stream object";
        EXPECT_EQ(0, stream.capture.bytes()) << "bytes written to the descriptor";
        EXPECT_TRUE(stream.capture.good()) << "the stream object left failed";
    }
}

// ---- The writer of the failure message ----

// Returns what each read of fd gave until its end, or until 10 s have passed.
std::vector<std::string> readsForTenSeconds(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> reads;
    char chunk[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        reads.emplace_back(chunk, static_cast<size_t>(n));
    }
    return reads;
}

// Returns count letters and digits drawn at random, none the same as the one before, so that
// a piece sent again from its start, or a piece left out, shows in what arrives.
std::string distinctBytes(size_t count, std::mt19937& draw) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string bytes;
    while (bytes.size() < count) {
        const char next = kAlphabet[draw() % (sizeof kAlphabet - 1)];
        if (bytes.empty() || next != bytes.back()) bytes += next;
    }
    return bytes;
}

// The pieces of a message, each size given as whole pages and bytes more or fewer, so that
// the pipe below, which takes one page a write, cuts each writev at a known byte.
struct Layout {
    const char* name;
    std::vector<std::pair<int, int>> sizes;  // a piece's pages, and its bytes beyond them
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

class WriteWhole : public testing::TestWithParam<Layout> {};

// writeWhole on a pipe in non-blocking mode that holds one page: each writev fills the page
// and stops there, inside a piece or between two, and the next must go on from that byte,
// through the pieces after it to the last.
TEST_P(WriteWhole, GoesOnFromWhereEachShortWriteStopped) {
    const auto page = static_cast<int>(pageSize());
    int ends[2];
    ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC)) << std::strerror(errno);
    const auto closeEnds = [&ends] {
        for (int& fd : ends) {
            if (fd >= 0) ::close(std::exchange(fd, -1));
        }
    };
    if (::fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0 || ::fcntl(ends[1], F_SETPIPE_SZ, page) < 0 ||
        ::fcntl(ends[1], F_GETPIPE_SZ) != page) {
        const int error = errno;
        closeEnds();
        FAIL() << "no pipe of one page in non-blocking mode: " << std::strerror(error);
    }

    std::mt19937 draw(20261221);
    std::vector<std::string> texts;
    for (const auto& [pages, bytes] : GetParam().sizes) {
        const int size = pages * page + bytes;
        texts.push_back(distinctBytes(static_cast<size_t>(size), draw));
    }
    std::vector<iovec> pieces;
    std::string expected;
    for (std::string& text : texts) {
        pieces.push_back({text.data(), text.size()});
        expected += text;
    }
    // The reader gives up after 10 s and closes its end, so that a writer that waits on
    // fails with EPIPE (SIGPIPE is ignored in the tests) instead of waiting for ever.
    std::vector<std::string> reads;
    std::thread reader([&reads, &ends] {
        reads = readsForTenSeconds(ends[0]);
        ::close(std::exchange(ends[0], -1));
    });
    const int error = writeWhole(ends[1], pieces.data(), static_cast<int>(pieces.size()));
    ::close(std::exchange(ends[1], -1));
    reader.join();

    EXPECT_EQ(0, error) << std::strerror(error);
    std::string written;
    std::vector<size_t> cuts;
    for (const std::string& got : reads) {
        written += got;
        cuts.push_back(written.size());
    }
    EXPECT_EQ(expected.size(), written.size());
    const size_t same = static_cast<size_t>(
        std::mismatch(expected.begin(), expected.end(), written.begin(), written.end()).first -
        expected.begin());
    EXPECT_EQ(expected.size(), same) << "the bytes differ from byte " << same;
    // Each read took what one writev wrote: a page, and the rest last.
    std::vector<size_t> pageEnds;
    for (size_t at = 0; at < expected.size();) {
        at = std::min(at + static_cast<size_t>(page), expected.size());
        pageEnds.push_back(at);
    }
    EXPECT_EQ(pageEnds, cuts) << "the writes were not cut at each page's end";
}

const Layout kLayouts[] = {
    // A cut inside the first piece, then one that leaves only the last piece; an empty piece
    // on the way.
    {"CutInsideAPieceThenBeforeTheLast", {{1, 300}, {0, 0}, {0, 1}, {1, -301}, {0, 50}}},
    // Two cuts inside the last piece.
    {"CutsInsideTheLastPiece", {{1, -5}, {0, 3}, {1, 40}}},
    // Many cuts, across 170 KB.
    {"ManyCutsAcrossPieces", {{0, 70000}, {0, 0}, {0, 1}, {0, 100000}, {0, 2}}},
};
INSTANTIATE_TEST_SUITE_P(Layouts, WriteWhole, testing::ValuesIn(kLayouts),
                         testing::PrintToStringParamName());

}  // namespace
