/*
 * Keeps the local user's name and e-mail behind a shared mutex and works out their first values
 * from the settings and from git. shared() builds the single instance: it loads the stored
 * profile, runs git once per field in a child process, merges the two sources and stores the
 * result with set(). Readers get copies made under the read lock, so no reference into the guarded
 * strings leaves the class. A failure of git ends as an empty field, not as an error.
 */
#include "desktop-services/identity.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "server-common/unicode.hpp"

namespace tw::desktop {

namespace {

// White space alone counts as no value: "  " gives nullopt, " Ann " gives "Ann".
std::optional<std::string> trimmed_or_none(const std::string& value) {
    std::string_view trimmed = common::unicode::trim_white_space(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

AppIdentity::AppIdentity(std::string full_name, std::string email)
    : full_name_(std::move(full_name)), email_(std::move(email)) {}

void AppIdentity::set(std::string full_name, std::string email) {
    std::unique_lock lock(mutex_);
    full_name_ = std::move(full_name);
    email_ = std::move(email);
}

server::auth::UserProfile AppIdentity::resolve(const std::optional<std::string>& user) const {
    std::shared_lock lock(mutex_);
    return server::auth::UserProfile{
        .username = user,
        .full_name = trimmed_or_none(full_name_),
        .email = trimmed_or_none(email_),
    };
}

std::optional<std::vector<server::auth::UserProfile>> AppIdentity::accounts() const {
    return std::nullopt;
}

// Gives the strings as stored, untrimmed, whereas resolve() trims them and turns empty ones into
// absent fields.
AppProfile AppIdentity::get() const {
    std::shared_lock lock(mutex_);
    return AppProfile{.fullName = full_name_, .email = email_};
}

namespace identity {

namespace {

std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    // The record belongs to the C library and a later lookup may overwrite it, so the directory is
    // copied into the result at once.
    if (const passwd* entry = ::getpwuid(::getuid());
        entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0') {
        return entry->pw_dir;
    }
    return ".";
}

// Runs git with `args` in `directory`; its standard output when it exits with
// status 0, else nullopt.
std::optional<std::string> run_git(const std::string& directory, std::vector<std::string> args) {
    int out[2];
    // Both ends close on exec; the child keeps only the duplicate that the file actions place on
    // descriptor 1.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    // These actions run in the child, in the order added, so the change of directory leaves this
    // process where it is.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::nullopt;
    }
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // The entries point into `program` and `args`, which must stay unchanged until the spawn; the
    // closing null marks the end of the list.
    std::vector<char*> argv;
    std::string program = "git";
    argv.push_back(program.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawnp returns the error number itself; when it is not zero there is no child to wait
    // for.
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    // End of file comes only when every write end is closed, which is why the parent gave up its
    // own above. Reading before waitpid also keeps git from blocking on a full pipe.
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // `git config --get` exits with status 1 for a key that is not set, so an unset key takes this
    // path too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

std::string trimmed(std::string_view value) {
    return std::string(common::unicode::trim_white_space(value));
}

}  // namespace

std::string git_config(std::string_view key) {
    std::optional<std::string> output =
        run_git(home_directory(), {"config", "--get", std::string(key)});
    if (!output || !common::unicode::is_valid_utf8(*output)) return "";
    // git ends the value with a line feed, which the trimming removes: "Ann\n" becomes "Ann".
    return trimmed(*output);
}

AppProfile detect_git_identity() {
    AppProfile profile;
    profile.fullName = git_config("user.name");
    profile.email = git_config("user.email");
    return profile;
}

std::expected<AppProfile, std::string> validate_profile(const AppProfile& profile) {
    server::auth::CleanedField full_name = server::auth::clean_full_name(profile.fullName);
    if (!full_name) return std::unexpected(full_name.error());
    server::auth::CleanedField email = server::auth::clean_email(profile.email);
    if (!email) return std::unexpected(email.error());
    // A field cleaned away to nothing is an empty optional, not an error, and becomes "".
    return AppProfile{.fullName = full_name->value_or(""), .email = email->value_or("")};
}

AppProfile effective_profile(const AppProfile& stored, const AppProfile& detected) {
    // The choice is made per field: a stored name "  " with a detected "Ann" gives "Ann", while
    // the e-mail may still come from the settings.
    auto field = [](const std::string& own, const std::string& fallback) {
        std::string value = trimmed(own);
        return value.empty() ? trimmed(fallback) : value;
    };
    return AppProfile{.fullName = field(stored.fullName, detected.fullName),
                      .email = field(stored.email, detected.email)};
}

std::shared_ptr<AppIdentity> shared() {
    static const std::shared_ptr<AppIdentity> instance = [] {
        auto created = std::make_shared<AppIdentity>("", "");
        const AppProfile stored = app_settings::load_settings().profile;
        // git runs even when both stored fields are filled. The first caller waits for both runs,
        // and threads asking meanwhile wait for the static to be ready.
        created->set(effective_profile(stored, detect_git_identity()));
        return created;
    }();
    return instance;
}

}  // namespace identity

}  // namespace tw::desktop
