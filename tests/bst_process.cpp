#include "bst_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace bst_test {
namespace {

using Clock = std::chrono::steady_clock;

// Checks the result of a call that returns an error number, as posix_spawn and its
// file actions and attributes do.
void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Milliseconds left until deadline, at least 0, as poll wants them.
int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads what fd has into sink; returns false once it has reached end of file. A read that
// fails for any reason but an interruption or nothing to read yet throws: what was lost is
// unknown, so the output could only be taken as shorter than it is.
bool readSome(int fd, std::string& sink) {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n < 0) fail("read of the child's output");
    if (n == 0) return false;
    sink.append(chunk, static_cast<size_t>(n));
    return true;
}

// Writes all of bytes to fd, waiting for it while it is not ready; returns false if fd
// refuses them (a reader that has gone) or has not taken them all by the deadline.
bool writeAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, msLeft(deadline)) == 0) return false;
            continue;
        }
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Fills file, an unnamed file of ours, with bytes and rewinds it, so that a reader starts at
// the first byte.
void fillInputFile(int file, const std::string& bytes) {
    if (!writeAll(file, bytes, Clock::now() + milliseconds(10000))) fail("write to the input file");
    if (::lseek(file, 0, SEEK_SET) != 0) fail("lseek");
}

// All of the strings, one after another.
std::string joined(const std::vector<std::string>& strings) {
    std::string all;
    for (const std::string& s : strings) all += s;
    return all;
}

// The last bytes of text, quoted, for failure messages about outputs of any size.
std::string lastBytes(const std::string& text) {
    constexpr size_t kShown = 60;
    return testing::PrintToString(text.substr(text.size() > kShown ? text.size() - kShown : 0));
}

#ifdef BST_CONSOLE_SANITIZED
// The variable of each sanitizer's options, and the status its report ends the console with.
const struct {
    const char* variable;
    int status;
    const char* report;
} kSanitizers[] = {
    {"ASAN_OPTIONS", 86, "AddressSanitizer's report"},
    {"UBSAN_OPTIONS", 87, "UndefinedBehaviorSanitizer's report"},
};
#endif

// Returns ", " and the sanitizer's report that ends a console with this exit status, or "".
std::string reportOf([[maybe_unused]] int status) {
#ifdef BST_CONSOLE_SANITIZED
    for (const auto& sanitizer : kSanitizers) {
        if (status == sanitizer.status) return std::string(", ") + sanitizer.report;
    }
#endif
    return "";
}

// Returns pointers to the strings, and a null pointer after them, as exec wants its arguments
// and environment.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The environment of a console: the tests' own, with the sanitizers' settings in place of
// theirs.
std::vector<std::string> consoleEnvironment() {
    const std::vector<std::string> settings = sanitizerSettings();
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry = *variable;
        // Whether entry sets the same variable as setting, its name and "=" alike.
        const auto sameName = [&entry](const std::string& setting) {
            const size_t name = setting.find('=') + 1;
            return entry.compare(0, name, setting, 0, name) == 0;
        };
        if (std::none_of(settings.begin(), settings.end(), sameName)) variables.push_back(entry);
    }
    variables.insert(variables.end(), settings.begin(), settings.end());
    return variables;
}

// Sets a receive and a send timeout on a socket.
void setTimeouts(int socket, milliseconds timeout) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        if (::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) != 0) fail("setsockopt");
    }
}

// posix_spawn's file actions and attributes, and the child's ends of its pipes, sockets and
// input files, all released when it goes, whether the spawn was made or failed.
class SpawnPlan {
public:
    SpawnPlan() {
        check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
        const int rc = posix_spawnattr_init(&attr);
        if (rc != 0) posix_spawn_file_actions_destroy(&actions);
        check(rc, "posix_spawnattr_init");
    }
    ~SpawnPlan() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        for (int& fd : childEnds) closeFd(fd);
    }
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    // Arranges for the child's standard stream target. For a pipe or a socket pair, mine
    // receives the parent's end, and the plan keeps the child's, as it keeps an input file;
    // each is stored as soon as it exists, so that nothing is lost if a later step throws.
    void stream(const Stream& stream, int target, bool forReading, int& mine) {
        int& childEnd = childEnds[target];
        switch (stream.kind) {
            case Stream::Kind::pipe: {
                int ends[2];
                if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
                mine = forReading ? ends[1] : ends[0];
                childEnd = forReading ? ends[0] : ends[1];
                if (stream.nonBlocking && ::fcntl(childEnd, F_SETFL, O_NONBLOCK) != 0) {
                    fail("fcntl");
                }
                check(posix_spawn_file_actions_adddup2(&actions, childEnd, target), "adddup2");
                return;
            }
            case Stream::Kind::socket: {
                int ends[2];
                if (::socketpair(AF_UNIX, stream.socketType | SOCK_CLOEXEC, 0, ends) != 0) {
                    fail("socketpair");
                }
                mine = ends[0];
                childEnd = ends[1];
                if (stream.timeout.count() > 0) setTimeouts(childEnd, stream.timeout);
                check(posix_spawn_file_actions_adddup2(&actions, childEnd, target), "adddup2");
                return;
            }
            case Stream::Kind::path:
                check(posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(),
                                                       forReading ? O_RDONLY : O_WRONLY, 0),
                      "addopen");
                return;
            case Stream::Kind::contents:
                childEnd = ::memfd_create("bst-input", MFD_CLOEXEC);
                if (childEnd < 0) fail("memfd_create");
                fillInputFile(childEnd, stream.bytes);
                check(posix_spawn_file_actions_adddup2(&actions, childEnd, target), "adddup2");
                return;
            case Stream::Kind::closed:
                check(posix_spawn_file_actions_addclose(&actions, target), "addclose");
                return;
            case Stream::Kind::fd:
                check(posix_spawn_file_actions_adddup2(&actions, stream.fd, target), "adddup2");
                return;
        }
    }

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};

private:
    int childEnds[3] = {-1, -1, -1};  // by the descriptor the child has them on
};

}  // namespace

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string Outcome::ending() const {
    if (killed) return "killed after its time limit";
    const std::string how =
        termSignal != 0 ? std::string("ended by signal ") + strsignal(termSignal)
                        : "exited with status " + std::to_string(exitCode) + reportOf(exitCode);
    return timedOut ? how + ", but its output had not ended within its time limit" : how;
}

Child::Child(const Stream& in, const Stream& out, const std::vector<std::string>& args,
             const std::vector<std::string>& launcher, const Stream& err) {
    // The destructor does not run for a constructor that throws: our ends go here.
    try {
        SpawnPlan plan;
        plan.stream(in, STDIN_FILENO, true, in_);
        plan.stream(out, STDOUT_FILENO, false, out_);
        plan.stream(err, STDERR_FILENO, false, err_);
        // Our end of the input never blocks, so that send can give up at its deadline.
        if (in_ >= 0 && ::fcntl(in_, F_SETFL, O_NONBLOCK) != 0) fail("fcntl");

        // The test process ignores SIGPIPE; the child gets the default back.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        check(posix_spawnattr_setsigdefault(&plan.attr, &defaults),
              "posix_spawnattr_setsigdefault");
        check(posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETSIGDEF),
              "posix_spawnattr_setflags");

        std::vector<std::string> words = launcher;
        words.emplace_back(launcher.empty() ? "bst" : BST_BINARY);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> variables = consoleEnvironment();
        const std::vector<char*> argv = pointersTo(words);
        const std::vector<char*> envp = pointersTo(variables);
        const int rc = launcher.empty() ? posix_spawn(&pid_, BST_BINARY, &plan.actions, &plan.attr,
                                                      argv.data(), envp.data())
                                        : posix_spawnp(&pid_, argv[0], &plan.actions, &plan.attr,
                                                       argv.data(), envp.data());
        check(rc, launcher.empty() ? "posix_spawn " BST_BINARY : "posix_spawnp of the launcher");
    } catch (...) {
        closeFd(in_);
        closeFd(out_);
        closeFd(err_);
        throw;
    }
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
}

bool Child::send(const std::string& bytes, milliseconds limit) {
    return writeAll(in_, bytes, Clock::now() + limit);
}

void Child::closeInput() { closeFd(in_); }

void Child::closeOutput() { closeFd(out_); }

namespace {

// Returns the number after key (as "VmHWM:") in /proc/PID/status; throws if there is none.
long statusField(pid_t pid, const std::string& key) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::ifstream status(path);
    std::string word;
    long value = 0;
    while (status >> word) {
        if (word == key && status >> value) return value;
    }
    throw std::runtime_error("no " + key + " figure could be read from " + path);
}

// Reads the system call that process pid is in from /proc/PID/syscall into call; returns false
// if the file cannot be read. The file holds "running", or the call's number, its six
// arguments in hexadecimal and two more words, or -1 and those two words outside a call.
bool readSystemCall(pid_t pid, SystemCall& call) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    if (!(file >> first)) return false;
    call = SystemCall{};
    if (first == "running") return true;
    call.number = std::stol(first);
    if (call.number < 0) return true;
    for (unsigned long long& arg : call.args) {
        if (!(file >> std::hex >> arg)) return false;
    }
    return true;
}

}  // namespace

long Child::peakRssKb() const { return statusField(pid_, "VmHWM:"); }

long Child::wakeUps() const { return statusField(pid_, "voluntary_ctxt_switches:"); }

double Child::cpuSeconds() const {
    // Fields 14 and 15 of /proc/PID/stat, user and system time in clock ticks, come after
    // the command name in parentheses, which may hold blanks of its own.
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    std::ifstream file(path);
    std::string stat;
    std::getline(file, stat);
    const size_t nameEnd = stat.rfind(')');
    unsigned long user = 0;
    unsigned long system = 0;
    if (nameEnd == std::string::npos ||
        std::sscanf(stat.c_str() + nameEnd + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) {
        throw std::runtime_error("no processor time could be read from " + path);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

SystemCall Child::systemCall() const {
    SystemCall call;
    if (!readSystemCall(pid_, call)) {
        throw std::runtime_error("no system call could be read from /proc/" + std::to_string(pid_) +
                                 "/syscall");
    }
    return call;
}

bool Child::waitUntilBlockedIn(long number, milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    do {
        SystemCall call;
        if (readSystemCall(pid_, call) && call.number == number) return true;
        std::this_thread::sleep_for(milliseconds(5));
    } while (Clock::now() < deadline);
    return false;
}

void Child::stop(milliseconds limit) {
    if (::kill(pid_, SIGSTOP) != 0) fail("kill SIGSTOP");
    const auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid_, &status, WUNTRACED | WNOHANG);
        if (got == pid_) break;
        if (got < 0 && errno != EINTR) fail("waitpid");
        if (Clock::now() >= deadline) throw std::runtime_error("the child did not stop in time");
        std::this_thread::sleep_for(milliseconds(1));
    }
    if (!WIFSTOPPED(status)) {
        pid_ = -1;  // collected already
        throw std::runtime_error("the child ended instead of stopping");
    }
}

void Child::resume() {
    if (::kill(pid_, SIGCONT) != 0) fail("kill SIGCONT");
}

bool Child::waitUntilExited(milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    do {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
            errno != EINTR) {
            fail("waitid");
        }
        if (info.si_pid == pid_) return true;
        std::this_thread::sleep_for(milliseconds(1));
    } while (Clock::now() < deadline);
    return false;
}

bool Child::readMore(Clock::time_point deadline) {
    while (out_ >= 0) {
        pollfd p{out_, POLLIN, 0};
        const int ready = ::poll(&p, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) fail("poll of the child's output");
        if (ready == 0) return false;
        if (readSome(out_, pending_)) return true;
        closeFd(out_);
    }
    return false;
}

std::string Child::readUntil(const std::string& tail, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    size_t at = pending_.find(tail);
    while (at == std::string::npos && readMore(deadline)) at = pending_.find(tail);
    if (at == std::string::npos && out_ >= 0) {
        ADD_FAILURE() << "waited " << limit.count() << " ms for output that ends in "
                      << lastBytes(tail) << "; " << pending_.size() << " bytes came, ending in "
                      << lastBytes(pending_);
    }
    const size_t end = at == std::string::npos ? pending_.size() : at + tail.size();
    std::string got = pending_.substr(0, end);
    pending_.erase(0, end);
    return got;
}

std::string Child::readOnce(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pending_.empty() && readMore(deadline)) {
    }
    if (pending_.empty() && out_ >= 0) {
        ADD_FAILURE() << "waited " << limit.count() << " ms for output, and none came";
    }
    return std::exchange(pending_, std::string());
}

Outcome Child::finish(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Outcome result;
    result.out = std::move(pending_);
    pending_.clear();
    while (out_ >= 0 || err_ >= 0) {
        std::vector<pollfd> fds;
        if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
        if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), msLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) fail("poll of the child's output");
        if (ready == 0) {
            result.timedOut = true;
            ADD_FAILURE() << "waited " << limit.count() << " ms for the end of the console's "
                          << (out_ >= 0 ? "standard output" : "standard error") << "; meanwhile "
                          << result.out.size() << " bytes came on standard output, and "
                          << testing::PrintToString(result.err) << " on standard error";
            break;
        }
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            int& fd = p.fd == out_ ? out_ : err_;
            if (!readSome(fd, p.fd == out_ ? result.out : result.err)) closeFd(fd);
        }
    }
    // Output has ended, or the limit has passed; a child that still lives past the limit is
    // killed.
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (done < 0 && errno != EINTR) fail("waitpid");
        if (Clock::now() >= deadline) {
            if (!result.timedOut) {
                ADD_FAILURE() << "waited " << limit.count() << " ms for the console to exit";
            }
            result.timedOut = true;
            result.killed = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    pid_ = -1;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    return result;
}

bool writeWithin(int fd, const std::string& bytes, milliseconds limit) {
    return writeAll(fd, bytes, Clock::now() + limit);
}

std::string readToEnd(int fd, milliseconds limit) { return joined(readsToEnd(fd, limit)); }

std::vector<std::string> readsToEnd(int fd, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<std::string> reads;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) fail("poll");
        if (ready == 0) {
            const std::string got = joined(reads);
            ADD_FAILURE() << "waited " << limit.count() << " ms for the end of descriptor " << fd
                          << "; " << got.size() << " bytes came, ending in " << lastBytes(got);
            return reads;
        }
        std::string read;
        if (!readSome(fd, read)) return reads;
        if (!read.empty()) reads.push_back(std::move(read));  // empty: interrupted, or none yet
    }
}

std::vector<std::string> sanitizerSettings() {
#ifdef BST_CONSOLE_SANITIZED
    std::vector<std::string> settings;
    for (const auto& sanitizer : kSanitizers) {
        const char* const options = std::getenv(sanitizer.variable);
        const std::string given =
            options != nullptr && *options != '\0' ? options + std::string(":") : "";
        settings.push_back(std::string(sanitizer.variable) + "=" + given +
                           "exitcode=" + std::to_string(sanitizer.status));
    }
    return settings;
#else
    return {};
#endif
}

bool systemCallsVisible() {
    // Probed once, on a console of the tests' own: a ptrace policy may deny the file of a
    // child where that of the test process itself can be read.
    static const bool visible = [] {
        const Child probe;
        std::ifstream file("/proc/" + std::to_string(probe.pid()) + "/syscall");
        std::string first;
        return static_cast<bool>(file >> first);
    }();
    return visible;
}

bool onPath(const std::string& command) {
    const char* const path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + command;
        struct stat info = {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

Outcome runWithInput(const std::string& input, milliseconds limit,
                     const std::vector<std::string>& args) {
    Child child(Stream::input(input), Stream::pipe(), args);
    return child.finish(limit);
}

testing::AssertionResult sameOutput(const char* expectedText, const char* actualText,
                                    const std::string& expected, const std::string& actual) {
    if (expected == actual) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    constexpr size_t kAround = 60;
    const size_t from = at > kAround ? at - kAround : 0;
    // The bytes from some way before the first difference to some way after it.
    const auto around = [from](const std::string& text) {
        return testing::PrintToString(text.substr(from, 2 * kAround));
    };
    return testing::AssertionFailure()
           << actualText << " differs from " << expectedText << " at byte " << at << " of "
           << actual.size() << " (expected " << expected.size() << " bytes)\n  bytes " << from
           << " on, expected: " << around(expected) << "\n  bytes " << from
           << " on, actual:   " << around(actual);
}

}  // namespace bst_test
