/*
 * Sets up git transports on the local disk by running the real git and by generating a shell
 * script. GitRemote's constructor creates the bare repository that clone then reads through url(),
 * and both throw with git's error text when git fails. FakeSsh shares state with its script
 * through the log file, which logged() reads afresh on each call.
 */
#include "support/git_remote.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tw::test {

GitRemote::GitRemote(std::filesystem::path root)
    : root_(std::move(root)), bare_(root_ / "remote.git") {
    std::filesystem::create_directories(root_);
    auto made = run_process({"git", "init", "-q", "--bare", "-b", "main", bare_.string()});
    if (made.exit_code != 0) throw std::runtime_error("git init --bare failed: " + made.err);
}

RepoBuilder GitRemote::clone(const std::string& name) const {
    auto dir = root_ / name;
    auto cloned = run_process({"git", "clone", "-q", url(), dir.string()});
    if (cloned.exit_code != 0) throw std::runtime_error("git clone failed: " + cloned.err);
    RepoBuilder repo(dir, false);
    // In a clone of an empty remote, HEAD may follow the configured default branch; symbolic-ref
    // works even before main has a commit.
    repo.git({"symbolic-ref", "HEAD", "refs/heads/main"});
    return repo;
}

FakeSsh::FakeSsh() {
    auto script = dir_.path() / "ssh";
    // For the arguments `host` and `echo hi`, the log gains the lines host, echo hi and --, and
    // the empty loop leaves `echo hi` in $last to run.
    std::ofstream(script) << "#!/bin/sh\n"
                             "log='"
                          << log().string()
                          << "'\n"
                             "for arg in \"$@\"; do printf '%s\\n' \"$arg\" >> \"$log\"; done\n"
                             "echo -- >> \"$log\"\n"
                             "for last in \"$@\"; do :; done\n"
                             "for v in $(env | sed -n 's/^\\(GIT_[A-Za-z0-9_]*\\)=.*/\\1/p'); do\n"
                             "  unset \"$v\"\n"
                             "done\n"
                             "exec sh -c \"$last\"\n";
    ::chmod(script.c_str(), 0755);
    // The system folders stay on PATH so the script still finds env and sed.
    std::string path = dir_.path().string() + ":/usr/bin:/bin";
    path_.emplace("PATH", path.c_str());
}

std::string FakeSsh::logged() const {
    std::ifstream in(log());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tw::test
