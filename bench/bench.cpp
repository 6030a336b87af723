// Helper of bench/run: writes the benchmark's input, and runs bst on it to time it and read
// its memory.
//
//   bst-bench input N FILE      writes N mixed commands, one a line, then q, to FILE
//   bst-bench run BST IN OUT    runs BST <IN >OUT and prints "SECONDS VMHWM_KB RSSANON_KB":
//                               the wall-clock time, and the peak resident size and the
//                               anonymous resident size that /proc shows as BST exits
//   bst-bench sessions N PROG...  runs each PROG N times on empty input, taking turns, and
//                               prints "MICROSECONDS PROG" for each: the wall-clock time of
//                               one session (start to exit) on average

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "draw.hpp"

extern char** environ;

namespace {

using bst_draw::draw;

// Writes n commands drawn evenly from the command table's seven commands with their values
// across the whole int range (now and then an extreme one), and one in ten a byte that is no
// command; then q. The seed is fixed and the draws are the helper's own, so every run,
// machine and standard library gets the same input. Returns 0, or 1 after saying why the file
// could not be written.
int writeInput(unsigned long n, const char* path) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937 rng(1);
    const char commands[] = {'p', 'i', 'f', 'd', 'm', 'M', 't'};
    const char unknown[] = {'x', 'P', 'Q', '?', '\xff'};
    const int extremes[] = {INT_MIN, INT_MAX, 0, -1, 1};
    // One of the items, drawn evenly.
    const auto pick = [&rng](const auto& items) {
        const auto last = static_cast<long long>(std::size(items)) - 1;
        return items[static_cast<size_t>(draw(rng, 0LL, last))];
    };

    std::string line;
    for (unsigned long i = 0; i < n && out; ++i) {
        if (draw(rng, 0, 9) == 0) {
            line = pick(unknown);
        } else {
            const char command = pick(commands);
            line = command;
            if (command == 'i' || command == 'f' || command == 'd') {
                const long long v =
                    draw(rng, 0, 99) < 5 ? pick(extremes) : draw(rng, INT_MIN, INT_MAX);
                line += ' ' + std::to_string(v);
            }
        }
        line += '\n';
        out << line;
    }
    out << "q\n";
    out.close();
    if (out) return 0;
    std::fprintf(stderr, "bst-bench: could not write the input to %s: %s\n", path,
                 std::strerror(errno));
    return 1;
}

// Reads a "Key:   N kB" field of /proc/PID/status; returns N, or -1 once the process is gone.
long statusField(const std::string& status, const char* key) {
    const size_t at = status.find(key);
    return at == std::string::npos
               ? -1
               : std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
}

// Returns the contents of a small file such as /proc/PID/status, or "" if it cannot be read.
std::string readAll(const std::string& path) {
    char buf[8192];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

int runWatched(const char* bst, const char* in, const char* out) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("bst-bench: fork");
        return 1;
    }
    if (pid == 0) {
        // The child: standard input and output on the files, then bst under our trace, so
        // that it stops at its exit while its memory is still there to read. Nothing else
        // stops it, so it runs at full speed. Where ptrace is refused it runs untraced, and
        // its memory is reported as not measured.
        const int inFd = ::open(in, O_RDONLY);
        const int outFd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (inFd < 0 || outFd < 0 || ::dup2(inFd, STDIN_FILENO) < 0 ||
            ::dup2(outFd, STDOUT_FILENO) < 0) {
            ::_exit(127);
        }
        ::close(inFd);
        ::close(outFd);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        char name[] = "bst";
        char* argv[] = {name, nullptr};
        ::execv(bst, argv);
        ::_exit(127);
    }

    // ptrace takes an option or a signal number in its pointer argument.
    const auto asData = [](long value) {
        return reinterpret_cast<void*>(value);  // NOLINT(performance-no-int-to-ptr)
    };
    long peakKb = -1;
    long anonKb = -1;
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) continue;
            std::perror("bst-bench: waitpid");
            return 1;
        }
        if (!WIFSTOPPED(status)) break;
        long signal = WSTOPSIG(status);
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {  // at its exit
            const std::string text = readAll("/proc/" + std::to_string(pid) + "/status");
            peakKb = statusField(text, "VmHWM:");
            anonKb = statusField(text, "RssAnon:");
            signal = 0;
        } else if (signal == SIGTRAP && peakKb < 0) {  // just after its exec
            ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, asData(PTRACE_O_TRACEEXIT));
            signal = 0;
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, asData(signal));
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bst-bench: %s <%s >%s did not exit with status 0\n", bst, in, out);
        return 1;
    }
    if (peakKb < 0 || anonKb < 0) {
        std::fprintf(stderr,
                     "bst-bench: the memory of %s was not measured: it was never seen at its "
                     "exit under ptrace (is ptrace refused here?)\n",
                     bst);
        return 1;
    }
    std::printf("%.3f %ld %ld\n", took.count(), peakKb, anonKb);
    return 0;
}

// Returns whether a posix_spawn call, which returns an error number, succeeded; says which
// failed and why if it did not.
bool spawnCallDone(int rc, const char* what) {
    if (rc != 0) std::fprintf(stderr, "bst-bench: %s: %s\n", what, std::strerror(rc));
    return rc == 0;
}

// Runs prog once with standard input and output on /dev/null, in this program's environment
// as callgrind runs it for the instruction count; returns the wall-clock time from the spawn
// to its exit in seconds, or -1 if it could not be run or did not exit with status 0.
double timeSession(const char* prog) {
    posix_spawn_file_actions_t actions;
    if (!spawnCallDone(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init")) {
        return -1;
    }
    const bool planned =
        spawnCallDone(
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
            "posix_spawn_file_actions_addopen") &&
        spawnCallDone(
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
            "posix_spawn_file_actions_addopen");
    char name[] = "session";
    char* argv[] = {name, nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const bool spawned =
        planned && spawnCallDone(::posix_spawn(&pid, prog, &actions, nullptr, argv, environ), prog);
    const bool destroyed = spawnCallDone(posix_spawn_file_actions_destroy(&actions),
                                         "posix_spawn_file_actions_destroy");
    int status = 0;
    if (!spawned || ::waitpid(pid, &status, 0) != pid) return -1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return destroyed && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

// Runs every program n times, one after the other in turn, so that the machine's changing
// load falls on all of them alike; prints each one's mean time per session.
int timeSessions(unsigned long n, const std::vector<const char*>& progs) {
    std::vector<double> total(progs.size(), 0.0);
    for (unsigned long round = 0; round < n; ++round) {
        for (size_t p = 0; p < progs.size(); ++p) {
            const double took = timeSession(progs[p]);
            if (took < 0) {
                std::fprintf(stderr, "bst-bench: %s </dev/null did not run to status 0\n",
                             progs[p]);
                return 1;
            }
            total[p] += took;
        }
    }
    for (size_t p = 0; p < progs.size(); ++p) {
        std::printf("%.1f %s\n", total[p] / static_cast<double>(n) * 1e6, progs[p]);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "input" && argc == 4)
        return writeInput(std::strtoul(argv[2], nullptr, 10), argv[3]);
    if (verb == "run" && argc == 5) return runWatched(argv[2], argv[3], argv[4]);
    if (verb == "sessions" && argc >= 4) {
        return timeSessions(std::strtoul(argv[2], nullptr, 10),
                            std::vector<const char*>(argv + 3, argv + argc));
    }
    std::cerr << "usage: bst-bench input N FILE | bst-bench run BST IN OUT"
                 " | bst-bench sessions N PROG...\n";
    return 2;
}
