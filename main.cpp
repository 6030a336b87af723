// bst: an interactive console over a binary search tree of ints.
//
// The console reads one-letter commands from standard input, asks for a value where a
// command needs one, answers on standard output and lists the tree after every command.
// The tree operations at the end of the file are placeholders that give the empty result
// at once, so the tree stays empty and every answer is the one for an empty tree.

#include <poll.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <streambuf>

// ---- The tree node ----

// One node of the tree: its value and the roots of its two subtrees (null when empty).
class Node {
public:
    int val;
    Node* left;
    Node* right;

    explicit Node(int i) : val(i), left(nullptr), right(nullptr) {}
};

// ---- The tree operations, defined at the end of the file ----
// A tree is its root link; the null link is the empty tree.

void printTreeInOrder(Node* root);
Node* insertBST(Node* root, int i);
Node* getNodeBST(Node* root, int i);
Node* getMinBST(Node* root);
Node* getMaxBST(Node* root);
bool isValidBST(Node* root);
Node* deleteNodeBST(Node* root, int i);

// ---- The standard streams ----
// Standard input and output on buffers of the console's own, over the bare descriptors, so
// that every failure is seen and a descriptor that is not ready is waited on.

namespace {

// Waits in poll, without using the processor, until fd is ready for events (POLLIN or
// POLLOUT) or its other side has gone; returns 0, or the errno of the wait that failed.
int waitUntilReady(int fd, short events) {
    pollfd ready{fd, events, 0};
    while (::poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// What a read or write came to: the count of bytes moved, or -1 and the errno that ended it.
struct Transfer {
    ssize_t count;
    int error;
};

// Makes the read or write call on fd until it moves bytes, finds the end of the input or
// fails for good; returns what it came to. An interrupted call is made again at once. A
// descriptor in non-blocking mode that is not ready (EAGAIN) is waited on for events first;
// if that wait fails, its own errno is the failure.
template <typename Call>
Transfer retrying(int fd, short events, Call call) {
    for (;;) {
        const ssize_t n = call();
        if (n >= 0) return {n, 0};
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) return {-1, error};
        const int waitError = waitUntilReady(fd, events);
        if (waitError != 0) return {-1, waitError};
    }
}

// Writes count pieces of bytes to fd by writev, in order and whole, as the output's writes go
// out: an interrupted call is made again, a descriptor that is not ready is waited on, and a
// short write goes on from where it stopped. Changes pieces as it goes; returns 0, or the
// errno of the writev that failed for good.
int writeWhole(int fd, iovec* pieces, int count) {
    while (count > 0) {
        if (pieces->iov_len == 0) {  // written out, or empty from the start
            ++pieces;
            --count;
            continue;
        }
        const Transfer sent =
            retrying(fd, POLLOUT, [fd, pieces, count] { return ::writev(fd, pieces, count); });
        if (sent.count < 0) return sent.error;
        // Takes what went out off the front of the pieces, which may end inside one of them.
        auto left = static_cast<size_t>(sent.count);
        for (iovec* piece = pieces; left > 0; ++piece) {
            const size_t taken = std::min(left, piece->iov_len);
            piece->iov_base = static_cast<char*>(piece->iov_base) + taken;
            piece->iov_len -= taken;
            left -= taken;
        }
    }
    return 0;
}

// Reports a failed read or write of a standard stream on standard error and ends the program
// with status 1 at once: carrying on would hide it. The line goes out by writeWhole, in one
// writev wherever standard error takes it all, so that no other writer's bytes come between
// its pieces; not through stdio, whose unbuffered standard error takes a block of the stack
// that a small stack limit may not have. If the line cannot be written either, nothing is
// left to report that on, and the status is 1 all the same; but a pipe whose reader has gone,
// or a file at its size limit, raises SIGPIPE or SIGXFSZ, which ends the program first unless
// it is ignored.
[[noreturn]] void failStream(const char* what, int error) {
    // writev only reads the pieces' bytes, so casting their const away is safe.
    const auto piece = [](const char* text) {
        return iovec{const_cast<char*>(text), std::strlen(text)};
    };
    iovec line[] = {piece("bst: "), piece(what), piece(" error: "), piece(std::strerror(error)),
                    piece("\n")};
    static_cast<void>(writeWhole(STDERR_FILENO, line, static_cast<int>(std::size(line))));
    std::_Exit(1);
}

// What a read that gave no bytes means.
enum class EmptyRead : std::uint8_t {
    end,     // the end of the input: a file or pipe at its end, Ctrl-D on a terminal
    idle,    // nothing typed yet, on a terminal whose reads return without waiting for a key
    hungUp,  // a terminal that has hung up
};

// Returns what a read of no bytes from fd means. A terminal in non-canonical mode with VMIN 0
// returns from a read with nothing typed. A terminal that has hung up returns nothing from
// every read and fails tcgetattr with EIO; while the hangup is under way, its reads fail with
// EIO themselves.
EmptyRead meaningOfEmptyRead(int fd) {
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) return errno == EIO ? EmptyRead::hungUp : EmptyRead::end;
    const bool idle = (mode.c_lflag & ICANON) == 0 && mode.c_cc[VMIN] == 0;
    return idle ? EmptyRead::idle : EmptyRead::end;
}

// Standard output's buffer: collects what the console writes and hands it to the descriptor
// on every flush, in as few write calls as the descriptor allows.
class OutputBuffer final : public std::streambuf {
public:
    explicit OutputBuffer(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }

protected:
    // Makes room by writing the buffer out, then stores ch; returns anything but eof.
    int_type overflow(int_type ch) override {
        drain();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    // Writes out everything buffered; returns 0, since a failure does not return at all.
    int sync() override {
        drain();
        return 0;
    }

private:
    // Writes the buffer out and empties it; a write that fails ends the program.
    void drain() {
        const char* next = pbase();
        while (next < pptr()) {
            const Transfer sent = retrying(fd_, POLLOUT, [this, next] {
                return ::write(fd_, next, static_cast<size_t>(pptr() - next));
            });
            if (sent.count < 0) failStream("write", sent.error);
            next += sent.count;
        }
        setp(buf_, buf_ + sizeof buf_);
    }

    int fd_;
    char buf_[4096];
};

// Standard input's buffer: reads the descriptor in large blocks. The end of the input is
// final: once a read has found it, the descriptor is not read again, as a terminal would
// otherwise go on after Ctrl-D. A read that fails ends the input too, and keeps its errno.
class InputBuffer final : public std::streambuf {
public:
    explicit InputBuffer(int fd) : fd_(fd) {}

    // The errno of the read that failed, or 0 if none has.
    int error() const { return error_; }

protected:
    // Refills the buffer; returns its first byte, or eof once the input has ended or failed.
    int_type underflow() override {
        while (!ended_) {
            const Transfer got =
                retrying(fd_, POLLIN, [this] { return ::read(fd_, buf_, sizeof buf_); });
            if (got.count > 0) {
                setg(buf_, buf_, buf_ + got.count);
                return traits_type::to_int_type(buf_[0]);
            }
            if (got.count < 0) {
                error_ = got.error;
            } else {
                switch (meaningOfEmptyRead(fd_)) {
                    case EmptyRead::end:
                        break;
                    case EmptyRead::idle:
                        // Nothing typed yet: wait for a key, then read again.
                        error_ = waitUntilReady(fd_, POLLIN);
                        if (error_ == 0) continue;
                        break;
                    case EmptyRead::hungUp:
                        // The failure that a read made while the hangup is under way gives.
                        error_ = EIO;
                        break;
                }
            }
            ended_ = true;
        }
        return traits_type::eof();
    }

private:
    int fd_;
    bool ended_ = false;
    int error_ = 0;
    char buf_[1 << 16];
};

// Puts standard input and output on the buffers above while it lives. std::cin stays tied
// to std::cout, so every read through std::cin flushes what the console has written; the one
// read past it, in dropRestOfLine, comes right after a reply's line end, which has flushed.
// The originals go back on destruction, so the library's flush at exit finds a live buffer.
class ConsoleStreams {
public:
    ConsoleStreams() : oldIn_(std::cin.rdbuf(&in_)), oldOut_(std::cout.rdbuf(&out_)) {}
    ~ConsoleStreams() {
        std::cout.flush();
        std::cin.rdbuf(oldIn_);
        std::cout.rdbuf(oldOut_);
    }
    ConsoleStreams(const ConsoleStreams&) = delete;
    ConsoleStreams& operator=(const ConsoleStreams&) = delete;

    // The errno of the read of standard input that failed, or 0 if none has.
    int readError() const { return in_.error(); }

private:
    InputBuffer in_{STDIN_FILENO};
    OutputBuffer out_{STDOUT_FILENO};
    std::streambuf* oldIn_;
    std::streambuf* oldOut_;
};

}  // namespace

// ---- The console ----

namespace {

// The menu, written before every command is read.
constexpr char kPrompt[] =
    "What would you like to do? (p)rint, (i)nsert, (f)ind, (d)elete, (m)in, (M)ax, (t)estMe, "
    "(q)uit : ";
// Written before a command's value is read.
constexpr char kValuePrompt[] = "val? ";
// The listing of the empty tree, written after every command.
constexpr char kTreeLine[] = "printTreeInOrder(): EMPTY ";

// Drops the input up to and including the first line feed or carriage return, or up to its
// end. A carriage return ends a line too, as Enter sends one on a terminal in raw mode.
void dropRestOfLine() {
    using Traits = std::streambuf::traits_type;
    std::streambuf* const in = std::cin.rdbuf();
    for (auto ch = in->sbumpc(); !Traits::eq_int_type(ch, Traits::eof()); ch = in->sbumpc()) {
        if (ch == '\n' || ch == '\r') return;
    }
}

// Prompts for a value and reads it into val. Returns true when an int was read. Otherwise
// returns false: at the end of input, with std::cin left failed, or after answering an
// unreadable value and dropping the rest of its line, with std::cin ready for the next command.
bool readValue(int& val) {
    std::cout << kValuePrompt;
    // Skip to the value's first byte first, so that input that ends before it is told apart
    // from a value that breaks off (a lone sign at the end), which is an unreadable one.
    std::cin >> std::ws;
    if (std::cin.eof()) {
        std::cin.setstate(std::ios::failbit);
        return false;
    }
    if (std::cin >> val) return true;
    std::cout << "Sorry - I need an integer from -2147483648 to 2147483647, please try again"
              << std::endl;
    std::cin.clear();
    dropRestOfLine();
    return false;
}

// Returns the value held by node, or 0 for the null link, which holds none.
int valueOf(const Node* node) { return node != nullptr ? node->val : 0; }

}  // namespace

// Runs the console until q or the end of input; returns 0 either way, or ends with status 1
// when standard input or output fails.
int main() {
    // Static, so that the streams' buffers are not on the stack: the console must run within
    // a small stack limit. Not const, as std::cin and std::cout change its buffers through the
    // pointers that its constructor hands them.
    static ConsoleStreams streams;  // NOLINT(misc-const-correctness): changed through pointers
    Node* myBST = nullptr;
    bool doQuit = false;

    while (!doQuit) {
        char command = '\0';
        int val = 0;
        std::cout << kPrompt;
        if (!(std::cin >> command)) break;  // the input ended where a command was due

        switch (command) {
            case 'p':
                std::cout << kTreeLine << std::endl;
                break;
            case 'i':
                if (readValue(val)) myBST = insertBST(myBST, val);
                break;
            // f and d have text only for what the placeholder operations give: a node that f
            // finds gets no reply, and after d a tree that still holds nodes gets no note.
            case 'f':
                if (readValue(val) && getNodeBST(myBST, val) == nullptr) {
                    std::cout << "I could not find " << val << std::endl;
                }
                break;
            case 'd':
                if (readValue(val)) {
                    myBST = deleteNodeBST(myBST, val);
                    std::cout << "DELETED!" << val << (myBST == nullptr ? "(tree is empty)" : "")
                              << std::endl;
                }
                break;
            case 'm':
                std::cout << "Min node is " << valueOf(getMinBST(myBST)) << std::endl;
                break;
            case 'M':
                std::cout << "MAX node is " << valueOf(getMaxBST(myBST)) << std::endl;
                break;
            case 't':
                std::cout << "Have you uncommented your testMe() code?" << std::endl;
                break;
            case 'q':
                doQuit = true;
                break;
            default:
                std::cout << "Sorry - I do not understand " << command << ", please try again"
                          << std::endl;
                break;
        }
        if (std::cin.fail()) break;  // the input ended where a value was due

        std::cout << kTreeLine << std::endl;
    }

    // The input ended or failed before q: close the prompt's line, then report.
    if (!doQuit) std::cout << std::endl;
    if (streams.readError() != 0) failStream("read", streams.readError());
    std::cout << "Goodbye!" << std::endl;
    return 0;
}

// ---- The tree operations ----
// Placeholders: each gives the empty result at once and never follows root.

// Would write the tree's values in order; writes nothing.
void printTreeInOrder([[maybe_unused]] Node* root) {}

// Returns the tree's root after inserting i: the null link.
Node* insertBST([[maybe_unused]] Node* root, [[maybe_unused]] int i) { return nullptr; }

// Returns the node holding i: the null link, as no node is found.
Node* getNodeBST([[maybe_unused]] Node* root, [[maybe_unused]] int i) { return nullptr; }

// Returns the node with the least value: the null link.
Node* getMinBST([[maybe_unused]] Node* root) { return nullptr; }

// Returns the node with the greatest value: the null link.
Node* getMaxBST([[maybe_unused]] Node* root) { return nullptr; }

// Returns whether the tree keeps the search-tree order: false, for every tree.
bool isValidBST([[maybe_unused]] Node* root) { return false; }

// Returns the tree's root after deleting i: the null link.
Node* deleteNodeBST([[maybe_unused]] Node* root, [[maybe_unused]] int i) { return nullptr; }
