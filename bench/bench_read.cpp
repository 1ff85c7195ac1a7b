// History queries on a 10,000-commit repository beside the same git commands
// run directly, in one run:
// - space_log, limit 50, without a query (git log + git status);
// - space_log, limit 50, with a query (two filtered git logs + git status);
// - file_history, limit 50, of a file renamed halfway (git log --follow +
//   git status).
// The repository is built with `git fast-import` in a temporary folder: 500
// pages under "notes/", each commit changing one to three of them, authors
// taking turns, and "notes/journal.md" changed every 50th commit (renamed
// from "notes/journal-old.md" at commit 9,000, so that its newest 51 changes
// reach across the rename).
//
//   bench_read [--runs N] [--repeat K] [--keep DIR]
//
// Every figure is the median of N runs (default 3) of K calls each (default
// 5), ours and git's alternating. The row "git runner alone" runs only the
// space log's git command through the runner, which tells the runner's own
// cost per process from that of the queries. Both sides run git with the same
// environment (the runner's LC_ALL=C, GIT_OPTIONAL_LOCKS=0, ... are set for
// the whole process) and an isolated configuration. Goal: ratio <= 1.2.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/revisions/read.hpp"
#include "server/revisions/store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace read = tw::server::revisions::read;
using Clock = std::chrono::steady_clock;

constexpr int kCommits = 10000;
constexpr int kPages = 500;
constexpr int kRenameAt = 9000;
constexpr std::size_t kLimit = 50;
constexpr const char* kQuery = "ann";

// Runs `git -C repo args...` with standard input from `input` (or the null
// device) and reads both outputs to their end; answers standard output.
// Throws when git cannot be started or fails.
std::string run_git(const fs::path& repo, const std::vector<std::string>& args,
                    const char* input = "/dev/null") {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> items = {"git", "-C", repo.string()};
    items.insert(items.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& item : items) argv.push_back(item.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error(std::string("cannot start git: ") + std::strerror(rc));

    std::string data[2];
    std::array<pollfd, 2> fds = {pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
    int open_fds = 2;
    std::array<char, 65536> buffer;
    while (open_fds > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                data[i].append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("git " + args.at(0) + " failed: " + data[1]);
    return std::move(data[0]);
}

void append_data(std::string& stream, const std::string& content) {
    stream += "data " + std::to_string(content.size()) + "\n" + content + "\n";
}

std::string page_name(int page) {
    char name[32];
    std::snprintf(name, sizeof name, "notes/page-%03d.md", page);
    return name;
}

// A fast-import stream of the whole history.
std::string history_stream() {
    static constexpr const char* kAuthors[] = {"Ann", "Bob", "Carol", "Dave"};
    std::string stream;
    std::uint32_t random = 12345;
    auto next = [&] {
        random = random * 1103515245u + 12345u;
        return random >> 8;
    };
    for (int i = 0; i < kCommits; ++i) {
        const char* author = kAuthors[i % 4];
        long seconds = 1600000000L + 60L * i;
        stream += "commit refs/heads/main\nmark :" + std::to_string(i + 1) + "\n";
        stream += "author " + std::string(author) + " <" + author + "@example.invalid> " +
                  std::to_string(seconds) + " +0000\n";
        stream += "committer " + std::string(author) + " <" + author + "@example.invalid> " +
                  std::to_string(seconds) + " +0000\n";
        std::string message;
        if (i == 0) {
            message = "Start notes";
        } else {
            message = "Edit notes " + std::to_string(i);
        }
        append_data(stream, message);
        if (i > 0) stream += "from :" + std::to_string(i) + "\n";
        if (i == 0) {
            for (int p = 0; p < kPages; ++p) {
                stream += "M 100644 inline " + page_name(p) + "\n";
                append_data(stream, "# Page " + std::to_string(p) + "\n\nfirst version\n");
            }
            stream += "M 100644 inline notes/journal-old.md\n";
            append_data(stream, "# Journal\n");
            continue;
        }
        int changes = 1 + static_cast<int>(next() % 3);
        for (int c = 0; c < changes; ++c) {
            int page = static_cast<int>(next() % kPages);
            stream += "M 100644 inline " + page_name(page) + "\n";
            append_data(stream, "# Page " + std::to_string(page) + "\n\nversion " +
                                    std::to_string(i) + "\nline two\nline three\n");
        }
        if (i == kRenameAt) stream += "R notes/journal-old.md notes/journal.md\n";
        if (i % 50 == 0) {
            std::string journal = "# Journal\n";
            for (int e = 0; e <= i / 50 && e < 40; ++e)
                journal += "entry " + std::to_string(e) + "\n";
            journal += "latest " + std::to_string(i) + "\n";
            stream += "M 100644 inline " +
                      std::string(i < kRenameAt ? "notes/journal-old.md" : "notes/journal.md") +
                      "\n";
            append_data(stream, journal);
        }
    }
    return stream;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

struct Measure {
    const char* name;
    std::function<void()> ours;
    std::function<void()> git;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    int repeat = 5;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_read [--runs N] [--repeat K] [--keep DIR]\n");
            return 2;
        }
    }

    // One environment for both sides: isolated configuration and the
    // runner's fixed variables.
    char base_template[] = "/tmp/tw-bench-read-XXXXXX";
    fs::path base = keep.empty() ? fs::path(::mkdtemp(base_template)) : fs::path(keep);
    fs::create_directories(base / "home");
    ::setenv("HOME", (base / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    ::setenv("GIT_OPTIONAL_LOCKS", "0", 1);
    ::setenv("LC_ALL", "C", 1);
    ::setenv("LANG", "C", 1);

    const fs::path repo = base / "space";
    try {
        if (!fs::exists(repo / ".git")) {
            auto started = Clock::now();
            fs::create_directories(repo);
            run_git(repo, {"init", "-q", "-b", "main"});
            {
                std::ofstream file(base / "history.fi", std::ios::binary);
                file << history_stream();
            }
            run_git(repo, {"fast-import", "--quiet"}, (base / "history.fi").c_str());
            run_git(repo, {"reset", "-q", "--hard", "main"});
            fs::remove(base / "history.fi");
            std::printf("built %d commits in %.1f s\n", kCommits,
                        std::chrono::duration<double>(Clock::now() - started).count());
        }
        auto store =
            tw::server::revisions::RevisionStore::open(repo, tw::common::RevisionsMode::Unmanaged);
        if (!store) throw std::runtime_error("no store");

        // Sanity: the queries answer what the git commands say.
        auto log = read::space_log(*store, std::nullopt, kLimit, std::nullopt);
        auto searched = read::space_log(*store, std::nullopt, kLimit, kQuery);
        auto journal = read::file_history(*store, "notes/journal.md", std::nullopt, kLimit);
        if (!log || !searched || !journal) throw std::runtime_error("query failed");
        std::printf("space_log: %zu commits, more %d; with q: %zu; file_history: %zu, more %d\n",
                    log->commits.size(), log->more, searched->commits.size(),
                    journal->revisions.size(), journal->more);

        const std::string format = "--format=%x1e%H%x1f%ct%x1f%an%x1f%s%x1e";
        const std::string n = "-n" + std::to_string(kLimit + 1);
        const std::vector<std::string> status = {"status", "--porcelain", "-z",
                                                 "--untracked-files=all", "--"};
        auto filtered = [&](const std::string& option) {
            return std::vector<std::string>{"log",
                                            n,
                                            format,
                                            "--raw",
                                            "--numstat",
                                            "-z",
                                            "--fixed-strings",
                                            "--regexp-ignore-case",
                                            option + "=" + kQuery,
                                            "HEAD",
                                            "--"};
        };
        const Measure measures[] = {
            {"space_log, limit 50",
             [&] { (void)read::space_log(*store, std::nullopt, kLimit, std::nullopt); },
             [&] {
                 run_git(repo, {"log", n, format, "--raw", "--numstat", "-z", "HEAD", "--"});
                 run_git(repo, status);
             }},
            {"space_log, limit 50, q",
             [&] { (void)read::space_log(*store, std::nullopt, kLimit, kQuery); },
             [&] {
                 run_git(repo, filtered("--grep"));
                 run_git(repo, filtered("--author"));
                 run_git(repo, status);
             }},
            {"git runner alone: the log",
             [&] {
                 (void)tw::server::revisions::git::run_with_timeout(
                     repo, {"log", n, format, "--raw", "--numstat", "-z", "HEAD", "--"}, {},
                     tw::server::revisions::git::kDefaultTimeout);
             },
             [&] {
                 run_git(repo, {"log", n, format, "--raw", "--numstat", "-z", "HEAD", "--"});
             }},
            {"file_history, limit 50",
             [&] { (void)read::file_history(*store, "notes/journal.md", std::nullopt, kLimit); },
             [&] {
                 run_git(repo, {"log", n, format, "--numstat", "-z", "--follow", "HEAD", "--",
                                ":(literal)notes/journal.md"});
                 run_git(repo, {"status", "--porcelain", "--untracked-files=all", "--",
                                ":(literal)notes/journal.md"});
             }},
        };

        std::printf("%d runs of %d calls; median ms per call\n", runs, repeat);
        std::printf("%-26s %10s %10s %8s\n", "query", "ours", "git", "ratio");
        for (const auto& m : measures) {
            std::vector<double> ours, git;
            auto timed = [&](const std::function<void()>& call) {
                auto started = Clock::now();
                for (int k = 0; k < repeat; ++k) call();
                return std::chrono::duration<double, std::milli>(Clock::now() - started).count() /
                       repeat;
            };
            m.ours();  // warm the caches once for both sides
            m.git();
            for (int r = 0; r < runs; ++r) {
                // Alternate which side goes first, so that neither always
                // runs right after the other's work.
                if (r % 2 == 0) {
                    ours.push_back(timed(m.ours));
                    git.push_back(timed(m.git));
                } else {
                    git.push_back(timed(m.git));
                    ours.push_back(timed(m.ours));
                }
            }
            double a = median(ours), b = median(git);
            std::printf("%-26s %10.2f %10.2f %8.2f\n", m.name, a, b, a / b);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_read: %s\n", e.what());
        if (keep.empty()) fs::remove_all(base);
        return 1;
    }
    if (keep.empty()) fs::remove_all(base);
    return 0;
}
