/*
 * Checks and publishes the application's resource directories, finds the user's data and
 * configuration folders, and gives a space without pages its first one. configure() resolves each
 * path through directory(), loads the asset catalog and, only when all of that has worked,
 * publishes one record that is neither changed nor freed afterwards. resolved() hands out that
 * record, or null before then. The folder lookups read the environment on each call and do not
 * depend on configure().
 */
#include "desktop-services/resources.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "server-common/unicode.hpp"

namespace tw::desktop::resources {

namespace {

// Reverse-domain identifier of the application, the folder name of its data
// below the user's "Library/Application Support".
constexpr std::string_view kApplicationId = "com.tarnwick.desktop";

// The md delimiter lets the text contain quotes and parentheses. The ${...} parts are plain
// characters to C++ and reach the page as they stand.
constexpr std::string_view kWelcomePage =
    R"md(# Welcome to Tarnwick

Tarnwick keeps your notes as plain Markdown pages in a folder of your own.
Start writing right here, or create a new page from the command palette.
The [Help space](https://tarnwick.example/help) explains pages, links and
queries, and the [community forum](https://tarnwick.example/community) is the
place to ask questions and share what you have built.

${widgets.commandButton("Create quick note", "Quick Note")}
${widgets.commandButton("Today's entry", "Journal: Today")}

## Recent quick notes
${template.each(query[[from p = index.tag "page" where p.name:startsWith("Inbox/")
  order by p.lastModified desc limit 10]], templates.pageItem)
  or "No quick notes yet: use *Create quick note* above."}

## Recent journal entries
${template.each(query[[from p = index.tag(config.get("journal.tag", "journal"))
  order by p.name desc limit 14]], templates.pageItem)
  or "No journal entries yet: use *Today's entry* above."}

## Recent incomplete tasks
${template.each(query[[from t = index.tag "task" where not t.done
  order by t.pageLastModified desc limit 10]], templates.taskItem)
  or "Nothing to do. Add a task with `- [ ] something` on any page."}

## Recently modified pages
${template.each(query[[from p = index.contentPages()
  order by p.lastModified desc limit 10]], templates.fullPageItem)
  or "No pages yet: this one is the first."}
)md";

// The record, once stored. Written once under the mutex, read lock-free.
std::atomic<const ResolvedResources*> g_resources{nullptr};
// Makes the test for an earlier record and the store one step, so two configure() calls at the
// same time cannot both succeed.
std::mutex g_configure_mutex;

// A variable's value when set and not empty.
std::optional<std::string> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// "HOME" when set and not empty, else the home directory of the current
// user's account record.
std::optional<std::filesystem::path> home_dir() {
    if (auto home = non_empty_env("HOME")) return std::filesystem::path(*home);
    // sysconf gives -1 when the system names no limit; the fixed size then serves as the buffer
    // length.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    struct passwd record {};
    struct passwd* found = nullptr;
    // A return of 0 with `found` still null means the user has no account record, so both are
    // tested.
    if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        // pw_dir points into `buffer`, so the path is copied out before the buffer goes away.
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> directory(const std::filesystem::path& path,
                                                            std::string_view label) {
    std::error_code ec;
    // Resolves links and "..", and fails when the path does not exist; the messages still show the
    // path as it was given.
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) {
        return std::unexpected(fmt::format("Cannot resolve {} at {}: {}", label, path.string(),
                                           common::os_error_text(ec.value())));
    }
    // A failed query also gives false here and is reported as not being a directory.
    if (!std::filesystem::is_directory(canonical, ec)) {
        return std::unexpected(fmt::format("{} is not a directory: {}", label, path.string()));
    }
    return canonical;
}

std::expected<void, std::string> configure(const ResourcePaths& paths) {
    // The checks run in a fixed order and the first failure is returned. Nothing is published
    // until the last has passed, so a failed call leaves the state as it was and may be repeated.
    auto bundle = directory(paths.client_bundle, "client bundle");
    if (!bundle) return std::unexpected(bundle.error());
    auto client_ui = directory(*bundle / "client", "client UI");
    if (!client_ui) return std::unexpected(client_ui.error());
    auto base_fs = directory(*bundle / "base_fs", "base filesystem");
    if (!base_fs) return std::unexpected(base_fs.error());
    auto docs = directory(paths.docs, "Help docs");
    if (!docs) return std::unexpected(docs.error());
    auto assets_dir = directory(paths.assets, "Brisel assets");
    if (!assets_dir) return std::unexpected(assets_dir.error());
    auto catalog = brisel_assets::AssetCatalog::load(*assets_dir);
    if (!catalog) return std::unexpected(catalog.error());

    // Built before the lock is taken, which keeps the locked part down to a test and a store. If a
    // record already exists, the unique_ptr frees this one on return.
    auto record = std::make_unique<ResolvedResources>(ResolvedResources{
        std::move(*client_ui), std::move(*base_fs), std::move(*docs), std::move(*catalog)});
    std::lock_guard lock(g_configure_mutex);
    if (g_resources.load(std::memory_order_acquire) != nullptr) {
        return std::unexpected(std::string("Resource paths are already configured"));
    }
    // Lives until the process ends: readers hold plain pointers into it.
    g_resources.store(record.release(), std::memory_order_release);
    return {};
}

// The acquire load pairs with the release store in configure(): whoever sees the pointer also sees
// the finished record.
const ResolvedResources* resolved() { return g_resources.load(std::memory_order_acquire); }

std::filesystem::path app_data_dir() {
    // The variable names the data folder itself and nothing is appended. Otherwise HOME=/home/ann
    // gives "/home/ann/Library/Application Support/" followed by kApplicationId, and with no home
    // at all the path starts at the current directory.
    if (auto data = non_empty_env("TW_APP_DATA")) return std::filesystem::path(*data);
    const auto base =
        home_dir().value_or(std::filesystem::path(".")) / "Library/Application Support";
    return base / kApplicationId;
}

std::optional<std::filesystem::path> shared_config_dir() {
    if (auto data = non_empty_env("TW_APP_DATA")) return std::filesystem::path(*data);
    // A value that is not valid UTF-8 is passed over as if unset, and the lookup goes on to the
    // home directory.
    if (auto xdg = non_empty_env("XDG_CONFIG_HOME"); xdg && common::unicode::is_valid_utf8(*xdg)) {
        return std::filesystem::path(*xdg);
    }
    if (auto home = home_dir()) return *home / ".config";
    // Unlike app_data_dir(), there is no fallback to the current directory; the caller has to
    // handle the missing folder.
    return std::nullopt;
}

void ensure_index(common::SpacePrimitives& storage) {
    // The walk ends at the first page, keeps to the space (no link out of it
    // is followed) and within the default bounds.
    auto scan = storage.scan_file_list(
        [](const common::FileMeta& file) { return !file.name.ends_with(".md"); },
        common::ScanBounds{});
    if (!scan) {
        // Without a listing there is no telling whether the space already has
        // pages, so nothing is written.
        spdlog::warn("Could not list the space to check for an index page: {}",
                     scan.error().message());
        return;
    }
    // The callback returns false at the first name ending in ".md", which stops the walk, so
    // Stopped means that a page exists.
    if (*scan == common::ScanEnd::Stopped) return;
    // The walk gave up before seeing everything, so a page may lie beyond the bounds and the space
    // is not taken as empty.
    if (*scan == common::ScanEnd::OutOfBounds) {
        spdlog::warn("No page found within the bounds of the index check; nothing written");
        return;
    }
    // Reached only after a complete walk without a page. Other files do not count: a space holding
    // just "photo.png" gets the welcome page too.
    spdlog::info("Empty space detected, creating default index.md");
    (void)storage.write_file("index.md", kWelcomePage, std::nullopt);
}

std::string_view welcome_page() { return kWelcomePage; }

}  // namespace tw::desktop::resources
