/*
 * Finds out whether a folder ignores letter case, looks up the stored spelling of a path, and
 * renames entries to a wanted spelling. The path functions fit together: what true_relative_path
 * finds can serve as on_disk for plan_recase, which compares names without touching the disk, and
 * apply_recase then carries out the renames. Paths are compared component by component, so doubled
 * slashes and "." parts make no difference. The probe counter is the only state kept between
 * calls.
 */
#include "server-common/space/case.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "server-common/ascii.hpp"
#include "server-common/unicode.hpp"

namespace tw::common::space {

namespace {

// Atomic, so that threads probing the same folder at once get different file names and do not
// remove each other's probe.
std::atomic<std::uint64_t> g_probe_counter{0};

// Components of a relative path: '/'-separated, empty and "." parts dropped.
std::vector<std::string> components(const std::filesystem::path& relative) {
    std::vector<std::string> out;
    const std::string& text = relative.native();
    std::size_t start = 0;
    // The <= lets a trailing slash yield one last empty part, which is dropped: "a//./b/" gives a
    // and b. A ".." part is kept as it is.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string_view part(text.data() + start, end - start);
        if (!part.empty() && part != ".") out.emplace_back(part);
        start = end + 1;
    }
    return out;
}

bool bytes_eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii::to_lower(a[i]) != ascii::to_lower(b[i])) return false;
    }
    return true;
}

// Names compared as text (invalid UTF-8 read as U+FFFD), ignoring ASCII case.
bool text_eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (bytes_eq_ignore_ascii_case(a, b)) return true;
    // For two valid names the lossy conversion would change nothing, so the byte result stands.
    // Only an invalid name can gain a match by it, such as a stray byte against U+FFFD in the same
    // place.
    if (unicode::is_valid_utf8(a) && unicode::is_valid_utf8(b)) return false;
    return bytes_eq_ignore_ascii_case(unicode::to_valid_utf8_lossy(a),
                                      unicode::to_valid_utf8_lossy(b));
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

bool detect_case_insensitive(const std::filesystem::path& folder) {
    const std::uint64_t n = g_probe_counter.fetch_add(1);
    const std::string name = fmt::format(".tw-case-probe-{}-{}", static_cast<long>(getpid()), n);
    const std::filesystem::path probe = folder / name;
    // O_NONBLOCK: a FIFO left under the probe's name fails the open (no
    // reader) instead of holding it.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return false;
    ::close(fd);
    struct stat st {};
    // Only the lower-case name was created here, so an answer for the upper-cased one shows that
    // lookups ignore case. This has to come before the unlink.
    const bool insensitive = ::lstat((folder / unicode::to_upper(name)).c_str(), &st) == 0;
    ::unlink(probe.c_str());
    return insensitive;
}

std::expected<std::optional<std::filesystem::path>, IoError> true_relative_path(
    const std::filesystem::path& root, const std::filesystem::path& relative) {
    const std::vector<std::string> parts = components(relative);
    // An empty path or "." names the root itself and leaves no component to look up.
    if (parts.empty()) return std::optional<std::filesystem::path>{};
    std::filesystem::path current = root;
    std::filesystem::path answer;
    for (const std::string& part : parts) {
        std::unique_ptr<DIR, DirCloser> dir(::opendir(current.c_str()));
        if (!dir) {
            const int code = errno;
            if (code == ENOENT)
                return std::optional<std::filesystem::path>{};  // vanished meanwhile
            return std::unexpected(IoError::from_errno(code));
        }
        std::optional<std::string> taken;
        for (;;) {
            // readdir returns null both at the end and on failure, and only a failure sets errno,
            // so it is cleared before each call to tell the two apart.
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0) return std::unexpected(IoError::from_errno(errno));
                break;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            if (name == part) {
                taken = std::string(name);
                break;
            }
            // The scan goes on after this, since an exact match may still be listed and must win.
            // The name is copied because the next readdir may overwrite the entry.
            if (text_eq_ignore_ascii_case(name, part)) taken = std::string(name);
        }
        if (!taken) return std::optional<std::filesystem::path>{};
        // Goes down by the stored spelling, so the next opendir also succeeds where lookups
        // respect case.
        current /= *taken;
        answer /= *taken;
    }
    return std::optional<std::filesystem::path>{std::move(answer)};
}

// The paths should differ in letter case alone; this is not tested, and any other difference would
// be planned as an ordinary rename.
RecasePlan plan_recase(const std::filesystem::path& root, const std::filesystem::path& on_disk,
                       const std::filesystem::path& requested) {
    const std::vector<std::string> disk = components(on_disk);
    const std::vector<std::string> wanted = components(requested);
    RecasePlan plan;
    if (disk.size() != wanted.size()) return plan;
    std::filesystem::path prefix = root;
    for (std::size_t i = 0; i < disk.size(); ++i) {
        if (disk[i] != wanted[i]) plan.emplace_back(prefix / disk[i], prefix / wanted[i]);
        // The wanted name goes into the prefix because the outer rename is done by then. For
        // Notes/page.md wanted as notes/Page.md, the plan is Notes to notes, then notes/page.md to
        // notes/Page.md.
        prefix /= wanted[i];
    }
    return plan;
}

void apply_recase(const RecasePlan& plan) {
    for (const auto& [current, target] : plan) {
        struct stat st {};
        // lstat examines the link itself; stat would follow it and the symlink test below could
        // never hold.
        if (::lstat(current.c_str(), &st) != 0) {
            spdlog::debug("not re-casing {}: {}", current.string(),
                          IoError::from_errno(errno).text);
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            spdlog::debug("not re-casing {}: symlinked components may point outside the space",
                          current.string());
            return;
        }
        // rename replaces an existing target, so this relies on both spellings naming one entry;
        // where case matters, a separate file under the target name would be lost. After a failure
        // the earlier renames stay in place.
        if (::rename(current.c_str(), target.c_str()) != 0) {
            spdlog::debug("could not re-case {} to {}: {} \u2014 writing through the existing name",
                          current.string(), target.string(), IoError::from_errno(errno).text);
            return;
        }
    }
}

}  // namespace tw::common::space
