/*
 * Lists the unmerged index entries of a git merge, settles them one by one and commits once none
 * is left. A provenance file holds what git does not: which text conflicts could be rebuilt, the
 * accepted results with the stages they replaced, and a version. listing joins index, attributes,
 * blobs and this record into conflicts and a generation hash, which download and resolve_as
 * require to match. Acceptances are recorded before the index changes, so revalidate_accepted can
 * restore the stages if file or index later differ. try_complete_merge checks, accepts pages
 * without markers, checks again and commits.
 */
#include "server/revisions/conflicts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <span>

#include "server-common/ascii.hpp"
#include "server-common/fd.hpp"
#include "server-common/revision.hpp"
#include "server-common/strict_json.hpp"
#include "server-common/types.hpp"
#include "server-common/unicode.hpp"
#include "server/revisions/store.hpp"

namespace tw::server::revisions::conflicts {

namespace fs = std::filesystem;
using Json = common::json::Json;

namespace {

// Stands where a SHA-256 would: as the revision of a working file that does not exist and as the
// accepted result of a deletion. Both sides of the comparison in revalidate_accepted use the same
// word, so a deleted file matches its record. It cannot equal a real hash, which is 64 hexadecimal
// digits.
constexpr std::string_view kMissing = "missing";
// The revision of a file that cannot be looked at: its path is refused by safe_path, or reading it
// fails for a reason other than absence.
constexpr std::string_view kUnavailable = "unavailable";

// ---------------------------------------------------------------------------
// Small helpers.

SyncError os_error(int code) { return SyncError::other(common::os_error_text(code)); }

// Used for blob contents and the unmerged index, whose bytes need not be valid UTF-8.
SyncResult<std::string> run_bytes(const fs::path& repo, const std::vector<std::string>& args) {
    auto out = git::run_bytes_with_timeout(repo, args, {}, git::kDefaultTimeout);
    if (!out) return std::unexpected(sync::classify(out.error()));
    return std::move(*out);
}

SyncResult<std::string> run_text(const fs::path& repo, const std::vector<std::string>& args,
                                 const git::EnvList& env = {}) {
    auto out = git::run_with_timeout(repo, args, env, git::kDefaultTimeout);
    if (!out) return std::unexpected(sync::classify(out.error()));
    return std::move(*out);
}

// A zero byte is valid UTF-8 and so needs its own test. A UTF-16 page with plain letters, where
// "A" is 41 00, counts as binary for this reason.
bool is_text(std::string_view bytes) {
    return bytes.find('\0') == std::string_view::npos && common::unicode::is_valid_utf8(bytes);
}

// The two modes git gives to ordinary files, plain and executable. Symbolic links (120000) and
// submodules (160000) fail the test and end up as unsupported conflicts.
bool is_regular_mode(std::string_view mode) { return mode == "100644" || mode == "100755"; }

// Stage 1 is the common ancestor, 2 the local side and 3 the remote one. A null result means that
// this side has no such file, which is how a deletion shows. The pointer goes into the entry's own
// list, so it must not outlive the entry.
const Stage* find_stage(const Entry& entry, std::uint8_t number) {
    for (const auto& stage : entry.stages) {
        if (stage.stage == number) return &stage;
    }
    return nullptr;
}

// Random bytes from the system's generator (the kernel's when OpenSSL's
// fails; a machine that gives neither cannot go on safely).
void random_bytes(unsigned char* out, std::size_t count) {
    if (RAND_bytes(out, static_cast<int>(count)) == 1) return;
    for (std::size_t done = 0; done < count;) {
        // getentropy refuses requests for more than 256 bytes, so longer ones are filled piece by
        // piece.
        std::size_t chunk = std::min<std::size_t>(count - done, 256);
        if (::getentropy(out + done, chunk) != 0) std::abort();
        done += chunk;
    }
}

// Bytes are drawn 16 at a time and the unusable ones skipped, so a call may need several rounds.
// Byte 247 gives 247 % 62 = 61, the last character; 248 would start again at the first and is
// dropped.
std::string random_alphanumeric(std::size_t count) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < count) {
        std::array<unsigned char, 16> bytes;
        random_bytes(bytes.data(), bytes.size());
        for (unsigned char b : bytes) {
            // 248 = 4 * 62: bytes above it would favour the first letters.
            if (b < 248 && out.size() < count) out.push_back(kAlphabet[b % kAlphabet.size()]);
        }
    }
    return out;
}

std::string uuid_v4() {
    std::array<unsigned char, 16> b;
    random_bytes(b.data(), b.size());
    // The high four bits of byte 6 become version 4 and the top two bits of byte 8 the variant 10,
    // as the UUID format asks: 0x3c turns into 0x4c, and 0xff into 0xbf. The other 122 bits stay
    // random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

using Fd = common::UniqueFd;
using common::write_all;

// Reads a whole file; the errno of the failure otherwise. With `no_follow`, a
// symbolic link in last position is refused (ELOOP) rather than followed, so
// a link placed in the working tree never leads a read outside it.
std::expected<std::string, int> read_file(const fs::path& path, bool no_follow) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
    if (fd.get() < 0) return std::unexpected(errno);
    std::string data;
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            data.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            return data;
        } else if (errno != EINTR) {
            // A failure part way drops what was read so far, so a caller does not mistake the
            // beginning of a file for the whole of it.
            return std::unexpected(errno);
        }
    }
}

// Creates ".tmp" + 6 alphanumerics in `dir`, exclusively, mode 0600.
std::expected<std::pair<int, fs::path>, int> create_temp_sibling(const fs::path& dir) {
    // The temporary file lies in the target's own folder because rename replaces a file in one
    // step only within one file system. A name already taken leads to another random one, up to 64
    // times; other errors end the search at once. The caller owns the returned descriptor and must
    // close it, and must rename or unlink the file.
    for (int attempt = 0; attempt < 64; ++attempt) {
        fs::path candidate = dir / (".tmp" + random_alphanumeric(6));
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return std::pair{fd, candidate};
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// The extension of the last component, as "md" for "a.md"; none for names
// without a dot or starting with their only dot.
std::string_view extension(std::string_view path) {
    // Searching after the last slash keeps a dot in a folder name out of it: "v1.2/readme" has no
    // extension, "notes/a.b.md" has "md" and ".md" has none. The comparison made by callers is
    // case-sensitive, so "A.MD" is not a page to them.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    return name.substr(dot + 1);
}

// Lines split at line feeds, a carriage return before the feed dropped, a
// last line without feed included.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    // The callback returns false to stop early. "a\r\nb\r" gives "a" and "b\r", since the last
    // line has no feed that the carriage return could belong to. "a\n" gives one line, not a
    // second empty one, and an empty text gives none.
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!f(line)) return;
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

std::size_t leading(std::string_view line, char c) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == c) ++n;
    return n;
}

// A line that looks like a conflict marker of any size: at least three '<',
// '=', '>' or '|' after leading white space.
bool is_marker_line(std::string_view line) {
    // Looser than has_conflict_block on purpose of use: one indented line is enough, whatever the
    // marker size. "  ====" counts and "<<" does not. try_complete_merge relies on this to leave a
    // page alone while part of the markup remains; a heading underlined with "===" therefore also
    // waits for an explicit resolution.
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t next = pos;
        char32_t c = common::unicode::next_code_point(line, next);
        if (!common::unicode::is_white_space(c)) break;
        pos = next;
    }
    auto rest = line.substr(pos);
    return std::ranges::any_of(std::string_view("<=>|"),
                               [&](char c) { return leading(rest, c) >= 3; });
}

bool has_marker_line(std::string_view text) {
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        found = is_marker_line(line);
        return !found;
    });
    return found;
}

// entry_id hashes this JSON. Changing a field name or its format gives the conflicts new ids, and
// text or acceptance records saved under the old ids would no longer be found.
Json stage_json(const Stage& stage) {
    Json out = Json::object();
    out["mode"] = stage.mode;
    out["oid"] = stage.oid;
    out["stage"] = stage.stage;
    return out;
}

Json stages_json(const std::vector<Stage>& stages) {
    Json out = Json::array();
    for (const auto& stage : stages) out.push_back(stage_json(stage));
    return out;
}

// The decimal value of an index stage or marker size: digits with an
// optional leading "+", fitting `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With max 255, "255" passes at its
        // last digit because 25 is not above (255 - 5) / 10 = 25, while "256" fails because 25 is
        // above (255 - 6) / 10 = 24.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// ---------------------------------------------------------------------------
// Reading the provenance file.

template <class T>
using Read = std::optional<T>;

Read<Stage> read_stage(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto mode = common::json::get_string(value, "mode");
    auto oid = common::json::get_string(value, "oid");
    auto number = common::json::get_u64(value, "stage");
    // The stage number must fit the byte it is stored in; a larger one makes the whole record
    // unreadable instead of being cut down to another stage.
    if (!mode || !oid || !number || *number > 255) return std::nullopt;
    return Stage{std::move(*mode), std::move(*oid), static_cast<std::uint8_t>(*number)};
}

Read<Entry> read_entry(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto path_it = value.find("path");
    auto stages_it = value.find("stages");
    if (path_it == value.end() || stages_it == value.end()) return std::nullopt;
    if (!path_it->is_array() || !stages_it->is_array()) return std::nullopt;
    Entry entry;
    // The path is stored as an array of byte values because git paths need not be UTF-8 and JSON
    // strings must be. "a.md" is [97,46,109,100].
    for (const auto& byte : *path_it) {
        auto b = common::json::as_u64(byte);
        if (!b || *b > 255) return std::nullopt;
        entry.path.push_back(static_cast<char>(*b));
    }
    for (const auto& item : *stages_it) {
        auto stage = read_stage(item);
        if (!stage) return std::nullopt;
        entry.stages.push_back(std::move(*stage));
    }
    return entry;
}

Read<Accepted> read_accepted(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto entry_it = value.find("entry");
    if (entry_it == value.end()) return std::nullopt;
    auto entry = read_entry(*entry_it);
    auto revision = common::json::get_string(value, "revision");
    if (!entry || !revision) return std::nullopt;
    Accepted accepted{std::move(*entry), std::move(*revision), std::nullopt};
    auto author_it = value.find("author");
    // No author, or null, means that the result was accepted without a named person. An author
    // that is present must have both name and email, since both go into the commit.
    if (author_it != value.end() && !author_it->is_null()) {
        if (!author_it->is_object()) return std::nullopt;
        auto name = common::json::get_string(*author_it, "name");
        auto email = common::json::get_string(*author_it, "email");
        if (!name || !email) return std::nullopt;
        accepted.author = Resolver{std::move(*name), std::move(*email)};
    }
    return accepted;
}

}  // namespace

git::Result<git::Output> run_with_input(const git::Command& command, std::string input,
                                        std::chrono::nanoseconds limit) {
    // Reports a failure to run git. A non-zero exit still arrives as an Output, so the caller has
    // to look at it, as run_fed does.
    if (!git::available()) return std::unexpected(std::string("git is not installed"));
    return git::output(command, limit, std::move(input));
}

namespace {

// A git child fed on standard input, in the repository, hardened and limited
// like every other git run. Errors: the runner's texts as Other; a non-zero
// exit as git's classified standard error.
SyncResult<std::string> run_fed(const fs::path& repo, const std::vector<std::string>& args,
                                std::string input) {
    auto out = run_with_input(git::command(repo, args, {}), std::move(input), git::kDefaultTimeout);
    if (!out) return std::unexpected(SyncError::other(out.error()));
    if (!out->success()) {
        return std::unexpected(sync::classify(common::unicode::to_valid_utf8_lossy(out->err)));
    }
    return std::move(out->out);
}

}  // namespace

// ---------------------------------------------------------------------------
// The provenance file.

std::string serialize_provenance(const Provenance& provenance) {
    // The shape must stay in step with parse_provenance and the read functions above. "text" maps
    // an entry id to the marker size it was rebuilt with; "accepted" maps an entry id to the
    // former entry, the hash of the accepted content and the author or null.
    Json out = Json::object();
    out["identity"] = provenance.identity;
    out["generation"] = provenance.generation;
    out["version"] = provenance.version;
    Json text = Json::object();
    for (const auto& [id, size] : provenance.text) text[id] = size;
    out["text"] = std::move(text);
    Json accepted = Json::object();
    for (const auto& [id, record] : provenance.accepted) {
        Json entry = Json::object();
        Json path = Json::array();
        for (unsigned char b : record.entry.path) path.push_back(static_cast<unsigned>(b));
        entry["path"] = std::move(path);
        entry["stages"] = stages_json(record.entry.stages);
        Json item = Json::object();
        item["entry"] = std::move(entry);
        item["revision"] = record.revision;
        if (record.author) {
            Json author = Json::object();
            author["name"] = record.author->name;
            author["email"] = record.author->email;
            item["author"] = std::move(author);
        } else {
            item["author"] = nullptr;
        }
        accepted[id] = std::move(item);
    }
    out["accepted"] = std::move(accepted);
    return common::json::to_compact(out);
}

// All or nothing: one malformed item rejects the whole text, and load_provenance then starts a
// fresh record. A missing version counts as 0 and a missing "accepted" as empty, but "text" has to
// be there.
std::optional<Provenance> parse_provenance(std::string_view text) {
    auto parsed = common::json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& value = *parsed;
    auto identity = common::json::get_string(value, "identity");
    auto generation = common::json::get_string(value, "generation");
    auto version = common::json::optional_u64(value, "version", /*null_is_absent=*/false);
    if (!identity || !generation || !version) return std::nullopt;
    Provenance out{std::move(*identity), std::move(*generation), version->value_or(0), {}, {}};
    auto text_it = value.find("text");
    if (text_it == value.end() || !text_it->is_object()) return std::nullopt;
    for (const auto& [id, size] : text_it->items()) {
        auto n = common::json::as_u64(size);
        if (!n) return std::nullopt;
        out.text.emplace(id, *n);
    }
    auto accepted_it = value.find("accepted");
    if (accepted_it != value.end()) {
        if (!accepted_it->is_object()) return std::nullopt;
        for (const auto& [id, item] : accepted_it->items()) {
            auto accepted = read_accepted(item);
            if (!accepted) return std::nullopt;
            out.accepted.emplace(id, std::move(*accepted));
        }
    }
    return out;
}

// Git is asked for the place because in a linked worktree the git folder is not simply ".git"
// under the repository. The answer ends in a line feed, which is trimmed, and may be relative, in
// which case it is taken from the repository folder.
SyncResult<fs::path> provenance_path(const fs::path& repo) {
    auto out = run_text(repo, {"rev-parse", "--git-path", std::string(kProvenanceFile)});
    if (!out) return std::unexpected(out.error());
    fs::path path(std::string(common::ascii::trim(*out)));
    return path.is_absolute() ? path : repo / path;
}

// A record that is absent, unreadable or left by another merge counts as none, so this cannot
// fail. The fresh record takes the identity as its generation instead of a random value: two
// listings made without a saved file then agree on the generation, and a request based on the
// first is still accepted after the second.
Provenance load_provenance(const fs::path& repo, std::string_view identity) {
    Provenance fresh{std::string(identity), std::string(identity), 0, {}, {}};
    auto path = provenance_path(repo);
    if (!path) return fresh;
    auto data = read_file(*path, /*no_follow=*/false);
    if (!data) return fresh;
    auto parsed = parse_provenance(*data);
    if (!parsed || parsed->identity != identity) return fresh;
    return std::move(*parsed);
}

// Replaces the record as a whole. The new content is forced to disk under a temporary name before
// the rename, so that after a crash the real name holds either the old record or the complete new
// one.
SyncResult<void> save_provenance(const fs::path& repo, const Provenance& provenance) {
    auto path = provenance_path(repo);
    if (!path) return std::unexpected(path.error());
    const fs::path dir = path->parent_path();
    auto temp = create_temp_sibling(dir);
    if (!temp) return std::unexpected(os_error(temp.error()));
    Fd fd(temp->first);
    const fs::path& temp_path = temp->second;
    // Shared by the failures between creating the temporary file and renaming it, so that none of
    // them leaves the file behind.
    auto discard = [&](SyncError error) -> SyncResult<void> {
        fd.close_now();
        ::unlink(temp_path.c_str());
        return std::unexpected(std::move(error));
    };
    if (int error = write_all(fd.get(), serialize_provenance(provenance)); error != 0)
        return discard(os_error(error));
    if (::fsync(fd.get()) != 0) return discard(os_error(errno));
    // Closing can report a late write error, so its result counts. The descriptor is released
    // first because it is gone even when close fails, and discard must not close that number a
    // second time.
    if (::close(fd.release()) != 0) return discard(os_error(errno));
    if (::rename(temp_path.c_str(), path->c_str()) != 0) {
        return discard(
            SyncError::other("failed to persist temporary file: " + common::os_error_text(errno)));
    }
    // The rename lasts only once the directory entry is on disk too.
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0) return std::unexpected(os_error(errno));
    return {};
}

// Must run after the fetch and before the merge, while HEAD is still the local commit. Merging
// FETCH_HEAD makes MERGE_HEAD name the same commit, so identity later computes this same hash and
// load_provenance accepts the record. The random generation makes a second attempt at the same
// merge differ from the first, so requests based on the earlier listing are refused as stale.
SyncResult<void> begin_merge(const fs::path& repo) {
    auto head = run_text(repo, {"rev-parse", "HEAD"});
    if (!head) return std::unexpected(head.error());
    auto fetched = run_text(repo, {"rev-parse", "FETCH_HEAD"});
    if (!fetched) return std::unexpected(fetched.error());
    auto identity = common::sha256_hex(*head + *fetched);
    return save_provenance(repo, Provenance{identity, uuid_v4(), 0, {}, {}});
}

// Needs the three markers in order, at the start of a line and at least marker_size long. With
// size 7, "<<<<<<< a", "=======" and ">>>>>>> b" go from None to Open to Separated and complete
// the block. A "=======" outside an open block is ignored, and a new opening line starts over, so
// stray underlines in a page do not count.
bool has_conflict_block(std::string_view text, std::uint64_t marker_size) {
    enum class State { None, Open, Separated } state = State::None;
    bool complete = false;
    for_each_line(text, [&](std::string_view line) {
        if (leading(line, '<') >= marker_size) {
            state = State::Open;
        } else if (state == State::Open && !line.empty() && leading(line, '=') >= marker_size) {
            state = State::Separated;
        } else if (state == State::Separated && leading(line, '>') >= marker_size) {
            complete = true;
        }
        return !complete;
    });
    return complete;
}

namespace {

using BlobMap = std::map<std::string, std::string>;

SyncResult<bool> reconstruct_from(const fs::path& repo, const Entry& entry,
                                  std::uint64_t marker_size, const BlobMap& contents);

// The blobs of every stage of `listed` that `wanted` keeps, read at once.
SyncResult<BlobMap> stage_blobs(const fs::path& repo, const std::vector<Entry>& listed,
                                const std::function<bool(const Entry&)>& wanted) {
    // An object shared by several stages may be listed twice here; blobs asks git for it once.
    std::vector<std::string> oids;
    for (const auto& entry : listed) {
        if (!wanted(entry)) continue;
        for (const auto& stage : entry.stages) oids.push_back(stage.oid);
    }
    return blobs(repo, oids);
}

bool regular_stages(const Entry& entry) {
    return std::ranges::all_of(entry.stages,
                               [](const Stage& s) { return is_regular_mode(s.mode); });
}

// A page whose marked-up text capture may rebuild.
bool text_candidate(const fs::path& repo, const Entry& entry) {
    // Stage 1 is not required: a page added on both sides has just stages 2 and 3 and can still be
    // shown with markers. The path test looks at the working tree, so the answer can change when a
    // folder is replaced by a link.
    return extension(entry.path) == "md" && regular_stages(entry) && find_stage(entry, 2) &&
           find_stage(entry, 3) && safe_path(repo, entry.path);
}

// capture with what a listing has read already: records every rebuildable
// text conflict not yet recorded, and saves the provenance only when that
// added something.
SyncResult<void> capture_into(const fs::path& repo, Provenance& provenance,
                              const std::vector<Entry>& listed,
                              const std::vector<TextAttributes>& attributes,
                              const BlobMap& contents) {
    // `attributes` must run parallel to `listed`, and `contents` must hold the stages of each
    // candidate not yet recorded, or rebuilding fails with "missing blob". Both callers fetch with
    // a filter that covers those entries. The version is left alone, so recording a text conflict
    // does not change the generation that clients hold.
    bool added = false;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const Entry& entry = listed[i];
        if (!attributes[i].eligible || !text_candidate(repo, entry)) continue;
        auto key = entry_id(entry);
        // The key covers path and stages, so a recorded conflict needs no second rebuild. One that
        // could not be rebuilt leaves no record and is tried again next time.
        if (provenance.text.contains(key)) continue;
        auto rebuilt = reconstruct_from(repo, entry, attributes[i].marker_size, contents);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        if (*rebuilt) {
            provenance.text[key] = attributes[i].marker_size;
            added = true;
        }
    }
    if (!added) return {};
    return save_provenance(repo, provenance);
}

std::vector<std::string> paths_of(const std::vector<Entry>& listed) {
    std::vector<std::string> out;
    out.reserve(listed.size());
    for (const auto& entry : listed) out.push_back(entry.path);
    return out;
}

}  // namespace

SyncResult<bool> reconstruct_text(const fs::path& repo, const Entry& entry,
                                  std::uint64_t marker_size) {
    auto contents = stage_blobs(repo, {entry}, [](const Entry&) { return true; });
    if (!contents) return std::unexpected(contents.error());
    return reconstruct_from(repo, entry, marker_size, *contents);
}

namespace {

// Writes the three stages to a private temporary folder and lets git merge-file produce the
// marked-up text, to learn whether this conflict can be shown as text at all. The text itself is
// thrown away. False means that it cannot be shown; an error means that the attempt failed.
SyncResult<bool> reconstruct_from(const fs::path& repo, const Entry& entry,
                                  std::uint64_t marker_size, const BlobMap& contents) {
    std::string pattern = (fs::temp_directory_path() / "tw-merge-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error(errno));
    const fs::path dir(pattern);
    // Removes the folder on each way out, the early returns included. It refers to `dir`, which is
    // declared before it and so is destroyed after it.
    struct Remove {
        const fs::path& dir;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } remove{dir};

    // merge-file needs three files, so an absent stage becomes an empty one. For a page added on
    // both sides, file 1 is empty and the two versions are merged against nothing.
    for (std::uint8_t number : {1, 2, 3}) {
        std::string content;
        if (const Stage* stage = find_stage(entry, number)) {
            auto found = contents.find(stage->oid);
            if (found == contents.end()) return std::unexpected(SyncError::other("missing blob"));
            content = found->second;
        }
        if (!is_text(content)) return false;
        fs::path file = dir / std::to_string(number);
        Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0) return std::unexpected(os_error(errno));
        if (int error = write_all(fd.get(), content); error != 0)
            return std::unexpected(os_error(error));
    }
    // The order is current, base, other, hence 2, 1, 3. With -p the result goes to standard output
    // instead of over the first file.
    auto out =
        git::output(git::command(repo,
                                 {"merge-file", "-p", "--marker-size", std::to_string(marker_size),
                                  (dir / "2").string(), (dir / "1").string(), (dir / "3").string()},
                                 {}),
                    git::kDefaultTimeout);
    if (!out) return std::unexpected(SyncError::other(out.error()));
    // merge-file exits with the number of conflicts (at most 127).
    if (out->signal != 0 || out->exit_code < 1 || out->exit_code > 127) return false;
    // Exit code 0, a merge without conflicts, was turned away above. The markup is then searched
    // with the size that was asked for, so a record means that a block of this size really
    // appears.
    return common::unicode::is_valid_utf8(out->out) && has_conflict_block(out->out, marker_size);
}

}  // namespace

SyncResult<void> capture(const fs::path& repo) {
    // The identity is empty when no merge is in progress, and then there is nothing to file a
    // record under. Otherwise this does the recording half of listing, reading just the blobs of
    // candidates not yet recorded.
    auto id = identity(repo);
    if (!id) return std::unexpected(id.error());
    if (id->empty()) return {};
    Provenance provenance = load_provenance(repo, *id);
    auto listed = entries(repo);
    if (!listed) return std::unexpected(listed.error());
    auto attributes = text_attributes_of(repo, paths_of(*listed));
    auto contents = stage_blobs(repo, *listed, [&](const Entry& entry) {
        return text_candidate(repo, entry) && !provenance.text.contains(entry_id(entry));
    });
    if (!contents) return std::unexpected(contents.error());
    return capture_into(repo, provenance, *listed, attributes, *contents);
}

// ---------------------------------------------------------------------------
// Listing.

std::string_view kind_name(ConflictKind kind) {
    // These names go out in the JSON that clients read. Unsupported leaves the switch and shares
    // the final return with values outside the enumeration.
    switch (kind) {
        case ConflictKind::Text:
            return "text";
        case ConflictKind::Binary:
            return "binary";
        case ConflictKind::DeleteModify:
            return "deleteModify";
        case ConflictKind::Unsupported:
            break;
    }
    return "unsupported";
}

nlohmann::ordered_json to_json(const ConflictList& list) {
    Json conflicts = Json::array();
    for (const auto& c : list.conflicts) {
        Json item = Json::object();
        item["id"] = c.id;
        item["path"] = c.path;
        item["kind"] = std::string(kind_name(c.kind));
        item["local"] = c.local;
        item["remote"] = c.remote;
        item["contentRevision"] = c.content_revision;
        item["canResolve"] = c.can_resolve;
        conflicts.push_back(std::move(item));
    }
    Json out = Json::object();
    out["generation"] = list.generation;
    out["conflicts"] = std::move(conflicts);
    return out;
}

// Reads records such as "100644 ab12 2\tnotes/a.md": mode, object, stage, then the path, which -z
// leaves unquoted. One path has up to three records, gathered here into one entry. The map keeps
// the entries sorted by path, so an unchanged index gives the same order, on which the generation
// hash depends.
SyncResult<std::vector<Entry>> entries(const fs::path& repo) {
    auto out = run_bytes(repo, {"ls-files", "-u", "-z"});
    if (!out) return std::unexpected(out.error());
    std::map<std::string, std::vector<Stage>> by_path;
    for (std::string_view record : git::nul_records(*out)) {
        auto tab = record.find('\t');
        if (tab == std::string_view::npos)
            return std::unexpected(SyncError::other("invalid unmerged index"));
        auto info = record.substr(0, tab);
        auto first = info.find(' ');
        // Exactly two spaces are expected before the tab. Without a first space the second is
        // marked as absent too, and the test below refuses the record.
        auto second = first == std::string_view::npos ? first : info.find(' ', first + 1);
        if (!common::unicode::is_valid_utf8(info) || second == std::string_view::npos ||
            info.find(' ', second + 1) != std::string_view::npos)
            return std::unexpected(SyncError::other("invalid unmerged index"));
        auto number = parse_unsigned(info.substr(second + 1), 255);
        if (!number) return std::unexpected(SyncError::other("invalid index stage"));
        by_path[std::string(record.substr(tab + 1))].push_back(
            Stage{std::string(info.substr(0, first)),
                  std::string(info.substr(first + 1, second - first - 1)),
                  static_cast<std::uint8_t>(*number)});
    }
    std::vector<Entry> result;
    result.reserve(by_path.size());
    for (auto& [path, stages] : by_path) result.push_back(Entry{path, std::move(stages)});
    return result;
}

SyncResult<std::pair<ConflictList, std::vector<Entry>>> listing(const fs::path& repo) {
    // A fixed number of git runs whatever the number of conflicts: the
    // entries, their attributes and every blob are each read at once.
    auto id = identity(repo);
    if (!id) return std::unexpected(id.error());
    Provenance provenance = load_provenance(repo, *id);
    auto listed = entries(repo);
    if (!listed) return std::unexpected(listed.error());
    const auto attributes = text_attributes_of(repo, paths_of(*listed));
    auto contents = stage_blobs(repo, *listed, [&](const Entry& entry) {
        return (safe_path(repo, entry.path) && regular_stages(entry)) ||
               text_candidate(repo, entry);
    });
    if (!contents) return std::unexpected(contents.error());
    // Recording comes before the kinds are decided, because a conflict is classed as Text just
    // when it has a record. Listing can therefore write the provenance file. Outside a merge
    // nothing is recorded.
    if (!id->empty()) {
        if (auto captured = capture_into(repo, provenance, *listed, attributes, *contents);
            !captured)
            return std::unexpected(captured.error());
    }

    // The generation covers the merge, its attempt, the version as eight bytes with the lowest
    // first (258 gives 2, 1 and six zeros) and the conflict ids in path order. An acceptance
    // raises the version and so outdates listings made before it. Working file contents are not
    // part of it; content_revision covers them for each conflict.
    std::string generation_input = *id + provenance.generation;
    for (int i = 0; i < 8; ++i)
        generation_input.push_back(static_cast<char>((provenance.version >> (8 * i)) & 0xff));

    ConflictList list;
    // One conflict is added for each entry and none is skipped, so both returned lists share their
    // positions. download, resolve_as and try_complete_merge use the position to get from a
    // conflict to its stages.
    for (std::size_t index = 0; index < listed->size(); ++index) {
        const Entry& entry = (*listed)[index];
        Conflict conflict;
        conflict.id = entry_id(entry);
        generation_input += conflict.id;
        conflict.path = display_path(entry.path);
        auto file = safe_path(repo, entry.path);
        const bool regular = std::ranges::all_of(
            entry.stages, [](const Stage& s) { return is_regular_mode(s.mode); });
        std::vector<int> numbers;
        for (const auto& stage : entry.stages) numbers.push_back(stage.stage);
        // Stages 1, 2 and 3 mean that both sides changed the file, 2 and 3 that both added it. The
        // comparison relies on git listing the stages of a path in rising order.
        const bool three_way =
            numbers == std::vector<int>{1, 2, 3} || numbers == std::vector<int>{2, 3};
        // Has to come first: blobs were fetched for entries with an accepted path and regular
        // modes, so the lookup below would end in "missing blob" for the others.
        if (!file || !regular) {
            conflict.kind = ConflictKind::Unsupported;
        } else if (three_way) {
            bool binary = false;
            for (const auto& stage : entry.stages) {
                auto bytes = contents->find(stage.oid);
                if (bytes == contents->end())
                    return std::unexpected(SyncError::other("missing blob"));
                // One binary stage is enough, the ancestor included, since the merge needs all of
                // them as text.
                if (!is_text(bytes->second)) binary = true;
            }
            if (binary) {
                conflict.kind = ConflictKind::Binary;
            } else {
                // Pages become Text just when they were rebuilt with the marker size in force now.
                // If the attribute changed from 7 to 9 after the recording, the sizes differ and
                // the page stays Unsupported, because its markers would be looked for in the wrong
                // size.
                conflict.kind = ConflictKind::Unsupported;
                if (extension(entry.path) == "md") {
                    const auto& text = attributes[index];
                    auto recorded = provenance.text.find(conflict.id);
                    if (text.eligible && recorded != provenance.text.end() &&
                        recorded->second == text.marker_size)
                        conflict.kind = ConflictKind::Text;
                }
            }
        } else if (numbers == std::vector<int>{1, 2} || numbers == std::vector<int>{1, 3}) {
            // Stages 1 and 2 mean that the remote side deleted the file, 1 and 3 that the local
            // side did.
            conflict.kind = ConflictKind::DeleteModify;
        } else {
            conflict.kind = ConflictKind::Unsupported;
        }
        conflict.local = find_stage(entry, 2) != nullptr;
        conflict.remote = find_stage(entry, 3) != nullptr;
        conflict.content_revision = revision(file);
        // Independent of the kind: a text file that is not a page is Unsupported for display, yet
        // one side can still be chosen for it.
        conflict.can_resolve = file.has_value() && regular;
        list.conflicts.push_back(std::move(conflict));
    }
    list.generation = common::sha256_hex(generation_input);
    return std::pair{std::move(list), std::move(*listed)};
}

SyncResult<ConflictList> list(const fs::path& repo) {
    auto result = listing(repo);
    if (!result) return std::unexpected(result.error());
    return std::move(result->first);
}

SyncResult<std::vector<std::string>> unmerged_paths(const fs::path& repo) {
    auto listed = entries(repo);
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> out;
    for (const auto& entry : *listed) out.push_back(display_path(entry.path));
    return out;
}

std::string entry_id(const Entry& entry) {
    // Covers the raw path bytes and each stage's mode and object, so the id lasts as long as the
    // conflict is the same and changes when any stage does. It is also the key of both maps in the
    // provenance record.
    return common::sha256_hex(entry.path + common::json::to_compact(stages_json(entry.stages)));
}

// Names a merge by the two commits it joins. An empty result means that no merge is in progress,
// which callers must tell from an error. The outputs are hashed exactly as git's runner returns
// them; begin_merge has to do the same or its record would not be recognised.
SyncResult<std::string> identity(const fs::path& repo) {
    if (!store::merge_in_progress(repo)) return std::string();
    auto head = run_text(repo, {"rev-parse", "HEAD"});
    if (!head) return std::unexpected(head.error());
    auto merge_head = run_text(repo, {"rev-parse", "MERGE_HEAD"});
    if (!merge_head) return std::unexpected(merge_head.error());
    return common::sha256_hex(*head + *merge_head);
}

std::string revision(const std::optional<fs::path>& file) {
    if (!file) return std::string(kUnavailable);
    // A symbolic link in place of the file gives ELOOP and so "unavailable"; its target is not
    // read.
    auto data = read_file(*file, /*no_follow=*/true);
    if (!data) return std::string(data.error() == ENOENT ? kMissing : kUnavailable);
    return common::sha256_hex(*data);
}

// Turns a path from the index into one in the working tree, checking it component by component,
// and gives none when it could lead elsewhere. "a//b/./c" becomes a/b/c under the repository,
// while "/a", "./a", "a/../b" and anything that passes through a symbolic link are refused.
std::optional<fs::path> safe_path(const fs::path& repo, std::string_view path) {
    if (path.empty() || !common::unicode::is_valid_utf8(path)) return std::nullopt;
    if (path.front() == '/') return std::nullopt;
    fs::path current = repo;
    bool first = true;
    std::string_view rest = path;
    while (!rest.empty() || first) {
        auto slash = rest.find('/');
        auto component = rest.substr(0, slash);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        const bool leading_component = first;
        first = false;
        if (component.empty()) continue;
        if (component == ".") {
            if (leading_component) return std::nullopt;
            continue;
        }
        if (component == "..") return std::nullopt;
        current /= std::string(component);
        struct stat info {};
        if (::lstat(current.c_str(), &info) == 0) {
            if (S_ISLNK(info.st_mode)) return std::nullopt;
        } else if (errno != ENOENT) {
            return std::nullopt;
        }
    }
    if (current == repo) return std::nullopt;
    return current;
}

SyncResult<std::string> blob(const fs::path& repo, std::string_view oid) {
    return run_bytes(repo, {"cat-file", "blob", std::string(oid)});
}

// Fetches many objects with one git process instead of one for each. The answer is cut by the
// announced sizes, not by line feeds, since contents may contain those themselves.
SyncResult<BlobMap> blobs(const fs::path& repo, const std::vector<std::string>& oids) {
    BlobMap out;
    std::string input;
    for (const auto& oid : oids) {
        if (out.contains(oid)) continue;
        // Entered before the answer is known, so that a repeated id is skipped by the test above
        // and requested once.
        out.emplace(oid, std::string());
        input += oid + "\n";
    }
    if (input.empty()) return out;
    auto raw = run_fed(repo, {"cat-file", "--batch"}, std::move(input));
    if (!raw) return std::unexpected(raw.error());
    // Each object: "<oid> <type> <size>\n", its bytes, "\n"; a missing one
    // is "<name> missing\n".
    std::string_view rest(*raw);
    while (!rest.empty()) {
        auto eol = rest.find('\n');
        if (eol == std::string_view::npos)
            return std::unexpected(SyncError::other("invalid blob batch"));
        auto header = rest.substr(0, eol);
        rest.remove_prefix(eol + 1);
        // A found object has two spaces in its header, as in "ab12 blob 5". "ab12 missing" has
        // one, so the first and the last space are the same and the whole batch fails.
        auto first = header.find(' ');
        auto last = header.rfind(' ');
        if (first == std::string_view::npos || first == last)
            return std::unexpected(SyncError::other("missing blob " + std::string(header)));
        auto size = parse_unsigned(header.substr(last + 1), rest.size());
        // The line feed after the contents must be there too: "hello" announces 5 bytes and needs
        // 6.
        if (!size || *size + 1 > rest.size())
            return std::unexpected(SyncError::other("invalid blob batch"));
        auto found = out.find(std::string(header.substr(0, first)));
        if (found != out.end()) found->second.assign(rest.substr(0, *size));
        rest.remove_prefix(*size + 1);
    }
    return out;
}

namespace {

// The rules of text_attributes over the check-attr fields of one path
// (name, attribute, value triples).
TextAttributes attributes_from(std::span<const std::string_view> fields,
                               const std::function<std::optional<std::string>()>& merge_default) {
    // The first value that rules out git's built-in text merge ends the walk with eligible false.
    // A path passes when nothing objects and its marker size is in range.
    TextAttributes out;
    for (std::size_t i = 0; i + 3 <= fields.size(); i += 3) {
        auto attribute = fields[i + 1];
        auto value = fields[i + 2];
        if (!common::unicode::is_valid_utf8(attribute) || !common::unicode::is_valid_utf8(value))
            return {false, out.marker_size};
        if (attribute == "diff" || attribute == "text") {
            // "unset" comes from entries such as "-diff" or "-text", which git's "binary" macro
            // also sets.
            if (value == "unset") return {false, out.marker_size};
        } else if (attribute == "merge") {
            // Unspecified means that git falls back on merge.default. When that names a driver
            // other than "text", rebuilding with merge-file would not show what the merge did. The
            // setting is asked for just in this case.
            if (value == "unspecified") {
                auto fallback = merge_default();
                auto name = fallback ? common::ascii::trim(*fallback) : std::string_view();
                if (fallback && !name.empty() && name != "text") return {false, out.marker_size};
            } else if (value != "set" && value != "text") {
                return {false, out.marker_size};
            }
        } else if (attribute == "filter" || attribute == "working-tree-encoding") {
            // Filters and encodings make the bytes in the working tree differ from those in the
            // index. revalidate_accepted compares the hashes of both directly, and stage_bytes
            // stores bytes as given, so such files are left out.
            if (value != "unspecified") return {false, out.marker_size};
        } else if (attribute == "conflict-marker-size") {
            if (value != "unspecified") {
                auto size = parse_unsigned(value, UINT64_MAX);
                if (!size) return {false, out.marker_size};
                out.marker_size = *size;
            }
        }
    }
    // The lower bound fits is_marker_line, which notices runs of three and more: shorter markers
    // left in a page would not keep try_complete_merge from accepting it.
    out.eligible = out.marker_size >= 3 && out.marker_size <= 256;
    return out;
}

// Must equal the number of attribute names passed to check-attr below; the answer is divided among
// the paths by this count.
constexpr std::size_t kCheckedAttributes = 6;

}  // namespace

std::vector<TextAttributes> text_attributes_of(const fs::path& repo,
                                               const std::vector<std::string>& paths) {
    // Paths start as ineligible and stay so when git fails or answers too little. The function
    // thus has no error to report: at worst, pages are listed as unsupported.
    std::vector<TextAttributes> out(paths.size(), TextAttributes{false, 7});
    if (paths.empty()) return out;
    std::string input;
    for (const auto& path : paths) {
        input += path;
        input.push_back('\0');
    }
    auto raw = run_fed(repo,
                       {"check-attr", "-z", "--stdin", "merge", "diff", "text", "filter",
                        "working-tree-encoding", "conflict-marker-size"},
                       std::move(input));
    if (!raw) return out;
    std::vector<std::string_view> fields;
    std::string_view rest(*raw);
    while (!rest.empty()) {
        auto end = rest.find('\0');
        if (end == std::string_view::npos) break;  // an unterminated last field
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    // The outer optional tells whether git was asked, the inner one whether it had an answer. An
    // unset merge.default is so remembered as well, and git is asked at most once for the whole
    // list.
    std::optional<std::optional<std::string>> merge_default;
    auto read_merge_default = [&]() -> std::optional<std::string> {
        if (!merge_default) {
            auto value = git::run_with_timeout(repo, {"config", "--get", "merge.default"}, {},
                                               git::kDefaultTimeout);
            merge_default = value ? std::optional<std::string>(*value) : std::nullopt;
        }
        return *merge_default;
    };
    // Git answers every attribute of a path, in the order asked, path by path.
    constexpr std::size_t kPerPath = 3 * kCheckedAttributes;
    // With 6 attributes of 3 fields, the first path has fields 0 to 17 and the second 18 to 35. A
    // path whose group is incomplete keeps its ineligible default.
    for (std::size_t i = 0; i < paths.size() && (i + 1) * kPerPath <= fields.size(); ++i) {
        out[i] =
            attributes_from(std::span(fields).subspan(i * kPerPath, kPerPath), read_merge_default);
    }
    return out;
}

TextAttributes text_attributes(const fs::path& repo, std::string_view path) {
    return text_attributes_of(repo, {std::string(path)}).front();
}

std::string display_path(std::string_view path) {
    // A path that is not valid UTF-8 is written wholly in hexadecimal, its readable letters too:
    // the bytes 61 ff become "\x61\xff". This is for display; entries are found by id, and file
    // and git operations use the raw path.
    if (common::unicode::is_valid_utf8(path)) return std::string(path);
    std::string out;
    for (unsigned char b : path) out += fmt::format("\\x{:02x}", b);
    return out;
}

// ---------------------------------------------------------------------------
// Acting on one conflict.

std::expected<std::string, ResolveError> download(const fs::path& repo, std::string_view id,
                                                  std::string_view generation,
                                                  std::string_view side) {
    // Lists afresh and compares the generation before looking at the id, so a client cannot
    // receive a side of a conflict that has changed since it was shown.
    auto listed = listing(repo);
    if (!listed) return std::unexpected(ResolveError::failed(listed.error()));
    const auto& [list, listed_entries] = *listed;
    if (list.generation != generation) return std::unexpected(ResolveError::Kind::StaleConflict);
    std::uint8_t number = 0;
    if (side == "local") {
        number = 2;
    } else if (side == "remote") {
        number = 3;
    } else {
        return std::unexpected(ResolveError::Kind::UnsupportedResolution);
    }
    for (std::size_t i = 0; i < list.conflicts.size(); ++i) {
        if (list.conflicts[i].id != id) continue;
        const Stage* stage = find_stage(listed_entries[i], number);
        // The chosen side deleted the file, so there is nothing to send.
        if (!stage) return std::unexpected(ResolveError::Kind::UnsupportedResolution);
        auto bytes = blob(repo, stage->oid);
        if (!bytes) return std::unexpected(ResolveError::failed(bytes.error()));
        return std::move(*bytes);
    }
    return std::unexpected(ResolveError::Kind::StaleConflict);
}

// Accepts an object, or an array of generation, action and content revision in this order, such as
// ["g","local",null]. An object may leave out contentRevision and contain unknown keys; an array
// needs exactly three items. An absent or null revision passes here and is refused by resolve_as,
// which can answer with a more specific error.
std::expected<ResolveRequest, std::string> parse_resolve_request(std::string_view body) {
    auto parsed = common::json::parse_strict(body);
    if (!parsed) return std::unexpected(parsed.error());
    auto action_of = [](const Json& value) -> std::expected<Resolution, std::string> {
        if (!value.is_string()) {
            return std::unexpected(
                fmt::format("invalid type: {}, expected variant identifier",
                            value.is_null() ? std::string("null") : value.dump()));
        }
        auto name = value.get<std::string>();
        if (name == "local") return Resolution::Local;
        if (name == "remote") return Resolution::Remote;
        if (name == "edited") return Resolution::Edited;
        if (name == "delete") return Resolution::Delete;
        return std::unexpected(fmt::format(
            "unknown variant `{}`, expected one of `local`, `remote`, `edited`, `delete`", name));
    };
    auto revision_of =
        [](const Json& value) -> std::expected<std::optional<std::string>, std::string> {
        if (value.is_null()) return std::optional<std::string>{};
        if (!value.is_string())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string", value.dump()));
        return std::optional<std::string>(value.get<std::string>());
    };

    const Json& value = *parsed;
    ResolveRequest request;
    if (value.is_array()) {
        if (value.size() < 3) {
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct ResolveRequest with 3 elements", value.size()));
        }
        if (value.size() > 3) {
            return std::unexpected(
                fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        }
        if (!value[0].is_string())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string", value[0].dump()));
        request.generation = value[0].get<std::string>();
        auto action = action_of(value[1]);
        if (!action) return std::unexpected(action.error());
        request.action = *action;
        auto content = revision_of(value[2]);
        if (!content) return std::unexpected(content.error());
        request.content_revision = std::move(*content);
        return request;
    }
    if (!value.is_object()) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct ResolveRequest",
                                           value.is_null() ? std::string("null") : value.dump()));
    }
    // Flags, not values, tell whether a field was given: an empty generation is present, and an
    // action has no value that means none.
    bool has_generation = false, has_action = false;
    for (const auto& [key, item] : value.items()) {
        if (key == "generation") {
            if (!item.is_string())
                return std::unexpected(
                    fmt::format("invalid type: {}, expected a string", item.dump()));
            request.generation = item.get<std::string>();
            has_generation = true;
        } else if (key == "action") {
            auto action = action_of(item);
            if (!action) return std::unexpected(action.error());
            request.action = *action;
            has_action = true;
        } else if (key == "contentRevision") {
            auto content = revision_of(item);
            if (!content) return std::unexpected(content.error());
            request.content_revision = std::move(*content);
        }
    }
    if (!has_generation) return std::unexpected(std::string("missing field `generation`"));
    if (!has_action) return std::unexpected(std::string("missing field `action`"));
    return request;
}

// Keeps the whole entry, not just the result, because staging wipes the conflict's stages from the
// index and this copy is what can bring them back. Raising the version changes the generation, so
// listings made earlier are outdated. The record is loaded afresh here, which means that a
// Provenance the caller holds does not see the change.
SyncResult<void> record_acceptance(const fs::path& repo, const Entry& entry,
                                   const std::optional<std::string>& content,
                                   const std::optional<Resolver>& resolver) {
    auto id = identity(repo);
    if (!id) return std::unexpected(id.error());
    Provenance provenance = load_provenance(repo, *id);
    provenance.accepted[entry_id(entry)] =
        Accepted{entry, content ? common::sha256_hex(*content) : std::string(kMissing), resolver};
    provenance.version += 1;
    return save_provenance(repo, provenance);
}

SyncResult<void> stage_bytes(const fs::path& repo, std::string_view path, std::string_view content,
                             std::string_view mode) {
    if (!common::unicode::is_valid_utf8(path))
        return std::unexpected(SyncError::other("unsupported path"));
    // The object is written from the bytes in hand, not from the working file, so what is staged
    // is exactly what was hashed for the record even if the file changes meanwhile.
    auto oid = run_fed(repo, {"hash-object", "-w", "--stdin"}, std::string(content));
    if (!oid) return std::unexpected(oid.error());
    auto name = std::string(common::ascii::trim(common::unicode::to_valid_utf8_lossy(*oid)));
    // Setting a stage 0 entry replaces the path's unmerged stages, which ends the conflict for
    // git. --add is needed because an unmerged path has no stage 0 entry yet.
    auto staged = run_text(
        repo, {"update-index", "--add", "--cacheinfo", std::string(mode), name, std::string(path)});
    if (!staged) return std::unexpected(staged.error());
    return {};
}

// Compares each accepted result with the working file and with the index. If either differs, the
// former stages are put back and the acceptance is withdrawn, so the conflict shows up again. This
// also repairs an acceptance that was recorded but whose staging failed.
SyncResult<void> revalidate_accepted(const fs::path& repo, Provenance& provenance) {
    // The loop walks a copy because it erases from the original.
    const auto snapshot = provenance.accepted;
    std::optional<std::string> null_oid;
    bool withdrawn = false;
    for (const auto& [id, record] : snapshot) {
        const std::string& path = record.entry.path;
        auto working = revision(safe_path(repo, path));
        if (!common::unicode::is_valid_utf8(path))
            return std::unexpected(SyncError::other("unsupported accepted path"));
        // ":0:" names the merged (stage 0) entry whatever the path looks like;
        // ":" + "1:x.md" would read stage 1 of "x.md".
        auto staged =
            git::run_bytes_with_timeout(repo, {"show", ":0:" + path}, {}, git::kDefaultTimeout);
        // Git fails when the path has no merged entry. That reads as "missing", which is just what
        // an accepted deletion has recorded.
        auto in_index = staged ? common::sha256_hex(*staged) : std::string(kMissing);
        if (working == record.revision && in_index == record.revision) continue;

        if (!null_oid) {
            // The null object name has the length of the repository's hash.
            auto format = run_text(repo, {"rev-parse", "--show-object-format"});
            if (!format) return std::unexpected(format.error());
            null_oid = std::string(common::ascii::trim(*format) == "sha256" ? 64 : 40, '0');
        }
        // The first line, with mode 0, clears whatever the index holds for the path; the following
        // ones put the recorded stages back. Without it a merged entry could remain beside them.
        // Records end in a zero byte, so a path may contain tabs or line feeds.
        std::string records = "0 " + *null_oid + "\t" + path + '\0';
        for (const auto& stage : record.entry.stages) {
            records += fmt::format("{} {} {}\t", stage.mode, stage.oid, stage.stage);
            records += path;
            records.push_back('\0');
        }
        auto restored = run_fed(repo, {"update-index", "-z", "--index-info"}, std::move(records));
        if (!restored) return std::unexpected(restored.error());
        provenance.accepted.erase(id);
        withdrawn = true;
    }
    if (!withdrawn) return {};
    // One step for the whole pass, however many acceptances were withdrawn: it is enough to
    // outdate earlier listings.
    provenance.version += 1;
    return save_provenance(repo, provenance);
}

namespace {

ResolveError failed(SyncError error) { return ResolveError::failed(std::move(error)); }

// Writes `content` over `file` through a temporary sibling with the mode's
// permissions. The folder must exist; it is never created.
bool replace_file(const fs::path& file, std::string_view content, std::string_view mode) {
    auto temp = create_temp_sibling(file.parent_path());
    if (!temp) return false;
    Fd fd(temp->first);
    const fs::path& temp_path = temp->second;
    // The temporary file was created with 0600, which the rename would carry over to the page.
    // fchmod sets the final permissions without regard to the process's umask.
    const mode_t permissions = mode == "100755" ? 0755 : 0644;
    // The steps run left to right and stop at the first failure. The rename comes last, so until
    // everything before it has succeeded the old file is untouched.
    if (write_all(fd.get(), content) != 0 || ::fchmod(fd.get(), permissions) != 0 ||
        ::close(fd.release()) != 0 || ::rename(temp_path.c_str(), file.c_str()) != 0) {
        fd.close_now();
        ::unlink(temp_path.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::expected<ConflictList, ResolveError> resolve_as(const fs::path& repo, std::string_view id,
                                                     const ResolveRequest& request,
                                                     const std::optional<Resolver>& resolver,
                                                     const WriteScope& scope) {
    using Kind = ResolveError::Kind;
    // The client must say which content it saw. Without that, a resolution could overwrite an edit
    // the user has not been shown.
    if (!request.content_revision) return std::unexpected(Kind::ContentRevisionRequired);
    auto listed = listing(repo);
    if (!listed) return std::unexpected(failed(listed.error()));
    if (listed->first.generation != request.generation) return std::unexpected(Kind::StaleConflict);
    const auto& conflicts = listed->first.conflicts;
    auto found = std::ranges::find(conflicts, id, &Conflict::id);
    if (found == conflicts.end()) return std::unexpected(Kind::StaleConflict);
    const Conflict conflict = *found;
    // Copied out by position, since listing returns conflicts and entries in the same order.
    const Entry entry = listed->second[static_cast<std::size_t>(found - conflicts.begin())];
    if (conflict.content_revision != *request.content_revision)
        return std::unexpected(Kind::StaleConflict);
    auto file = safe_path(repo, entry.path);
    if (!file) return std::unexpected(Kind::UnsupportedResolution);
    if (!conflict.can_resolve) return std::unexpected(Kind::UnsupportedResolution);

    // Stays empty when the result is a deletion: either Delete was asked for, or the chosen side
    // has no stage because it deleted the file.
    std::optional<std::string> content;
    std::string mode;
    // Set when a side is taken from git and the working file has to be overwritten. For Edited the
    // file already holds the result.
    bool write_side = false;
    switch (request.action) {
        case Resolution::Local:
        case Resolution::Remote: {
            const Stage* stage = find_stage(entry, request.action == Resolution::Local ? 2 : 3);
            if (stage) {
                auto bytes = blob(repo, stage->oid);
                if (!bytes) return std::unexpected(failed(bytes.error()));
                content = std::move(*bytes);
                mode = stage->mode;
                write_side = true;
            }
            break;
        }
        case Resolution::Edited: {
            auto bytes = read_file(*file, /*no_follow=*/true);
            if (!bytes) return std::unexpected(Kind::UnsupportedResolution);
            content = std::move(*bytes);
            const Stage* local = find_stage(entry, 2);
            // The file's own permissions are not consulted: the local side's mode is kept, or the
            // first stage's when the local side deleted the file.
            mode = local ? local->mode : entry.stages.front().mode;
            break;
        }
        case Resolution::Delete:
            break;
    }

    // The list only changes through the caller's own serialised operations;
    // the working file can change any time, so from the last look at it
    // until it and the index are written, nothing else may write it.
    auto again = listing(repo);
    if (!again) return std::unexpected(failed(again.error()));
    if (again->first.generation != request.generation) return std::unexpected(Kind::StaleConflict);
    // The optional lock is taken only now, after the git runs of the second listing, and held
    // until file and index are written. It keeps out the writers that honour it for as short a
    // time as possible.
    std::shared_ptr<void> writes = scope.lock ? scope.lock() : nullptr;
    // Repeats the earlier comparison under the lock, because the file may have changed while the
    // blob was read and the conflicts were listed again.
    if (revision(file) != *request.content_revision) return std::unexpected(Kind::StaleConflict);
    // Told before the first write, so the caller can recognise the coming change as its own. Empty
    // content announces a deletion.
    if (scope.expect) scope.expect(entry, content);

    if (!content) {
        // Recorded before file and index are touched. If a later step fails, file or index does
        // not match "missing", and the next revalidate_accepted restores the stages.
        if (auto recorded = record_acceptance(repo, entry, std::nullopt, resolver); !recorded)
            return std::unexpected(failed(recorded.error()));
        // A file that is already gone is as good as removed.
        if (::unlink(file->c_str()) != 0 && errno != ENOENT)
            return std::unexpected(Kind::UnsupportedResolution);
        auto removed = run_text(repo, {"update-index", "--force-remove", "--", entry.path});
        if (!removed) return std::unexpected(failed(removed.error()));
    } else {
        // The file comes first, then the record, then the index. If staging fails, the record
        // finds no matching merged entry and is withdrawn by the next check, so the conflict is
        // not lost.
        if (write_side && !replace_file(*file, *content, mode))
            return std::unexpected(Kind::UnsupportedResolution);
        if (auto recorded = record_acceptance(repo, entry, content, resolver); !recorded)
            return std::unexpected(failed(recorded.error()));
        if (auto staged = stage_bytes(repo, entry.path, *content, mode); !staged)
            return std::unexpected(failed(staged.error()));
    }
    // Released before the closing listing, which runs git several times but does not write the
    // working file.
    writes.reset();
    auto after = list(repo);
    if (!after) return std::unexpected(failed(after.error()));
    return std::move(*after);
}

SyncResult<MergeCompletion> try_complete_merge(const fs::path& repo) {
    using Kind = MergeCompletion::Kind;
    if (!store::merge_in_progress(repo)) return MergeCompletion{Kind::NotReady, {}};
    auto id = identity(repo);
    if (!id) return std::unexpected(id.error());
    Provenance provenance = load_provenance(repo, *id);
    // Runs before the listing, so that conflicts whose accepted result was changed since are back
    // in the index and get listed.
    if (auto checked = revalidate_accepted(repo, provenance); !checked)
        return std::unexpected(checked.error());
    auto listed = listing(repo);
    if (!listed) return std::unexpected(listed.error());
    auto id2 = identity(repo);
    if (!id2) return std::unexpected(id2.error());
    // The commits the listing belongs to. They are compared again before the commit, in case HEAD
    // or MERGE_HEAD moves while pages are being accepted.
    const std::string expected_identity = load_provenance(repo, *id2).identity;

    std::optional<std::string> blocked;
    const auto& [list, listed_entries] = *listed;
    for (std::size_t i = 0; i < std::min(list.conflicts.size(), listed_entries.size()); ++i) {
        const Conflict& conflict = list.conflicts[i];
        const Entry& entry = listed_entries[i];
        switch (conflict.kind) {
            // Whether to keep or delete a file is left to an explicit choice. The entry stays
            // unmerged, so the result below is NotReady rather than Blocked.
            case ConflictKind::DeleteModify:
                continue;
            case ConflictKind::Binary:
            case ConflictKind::Unsupported:
                // Remembers the first such path for the answer but goes on, so finished pages are
                // still accepted during this call.
                if (!blocked) blocked = conflict.path;
                continue;
            case ConflictKind::Text:
                break;
        }
        auto file = safe_path(repo, entry.path);
        if (!file) continue;
        auto bytes = read_file(*file, /*no_follow=*/true);
        // A page that is unreadable, no longer text or still has a marker line is not finished. It
        // stays in conflict, and a later call looks again.
        if (!bytes || !is_text(*bytes) || has_marker_line(*bytes)) continue;
        // The file changed after it was listed, so someone may be writing it at this moment; it is
        // left for the next call.
        if (common::sha256_hex(*bytes) != conflict.content_revision) continue;
        const Stage* local = find_stage(entry, 2);
        if (!local) continue;
        // No resolver is named, since here the missing markers settle the conflict and not a
        // request. Such an acceptance adds no trailer to the commit.
        if (auto recorded = record_acceptance(repo, entry, *bytes, std::nullopt); !recorded)
            return std::unexpected(recorded.error());
        if (auto staged = stage_bytes(repo, entry.path, *bytes, local->mode); !staged)
            return std::unexpected(staged.error());
    }
    if (blocked) return MergeCompletion{Kind::Blocked, *blocked};

    // record_acceptance saved its own copies, so the record loaded at the start is out of date and
    // must be read again before it is checked and used.
    auto id3 = identity(repo);
    if (!id3) return std::unexpected(id3.error());
    Provenance final_record = load_provenance(repo, *id3);
    // Catches files edited since they were accepted, in this call or before. Their stages return
    // to the index, and the test for remaining entries then stops the commit.
    if (auto checked = revalidate_accepted(repo, final_record); !checked)
        return std::unexpected(checked.error());
    auto remaining = entries(repo);
    if (!remaining) return std::unexpected(remaining.error());
    if (!remaining->empty() || *id3 != expected_identity)
        return MergeCompletion{Kind::NotReady, {}};

    std::vector<Resolver> resolvers;
    for (const auto& [key, record] : final_record.accepted) {
        if (record.author) resolvers.push_back(*record.author);
    }
    // The set drops repetitions, so a person who resolved five conflicts gets one line, and it
    // fixes the order of the lines.
    std::set<std::string> trailers;
    for (const auto& r : resolvers)
        trailers.insert(fmt::format("Resolved-by: {} <{}>", r.name, r.email));

    // The commit must finish without a person at a terminal: no signing that could ask for a
    // passphrase, no hooks that --no-verify can skip, and no editor, as the message prepared by
    // the merge is used.
    std::vector<std::string> args = {"-c", "commit.gpgsign=false", "commit",
                                     "-q", "--no-verify",          "--no-edit"};
    for (const auto& trailer : trailers) {
        args.emplace_back("--trailer");
        args.push_back(trailer);
    }
    const std::string app_email = committer_email();
    // The author is the first recorded resolver, or the application when nobody was named; the
    // committer is the application in both cases. Other resolvers appear in the trailers.
    git::EnvList env = {
        {"GIT_AUTHOR_NAME", resolvers.empty() ? std::string(kCommitterName) : resolvers[0].name},
        {"GIT_AUTHOR_EMAIL", resolvers.empty() ? app_email : resolvers[0].email},
        {"GIT_COMMITTER_NAME", std::string(kCommitterName)},
        {"GIT_COMMITTER_EMAIL", app_email},
    };
    if (auto committed = run_text(repo, args, env); !committed)
        return std::unexpected(committed.error());
    // The record has served its purpose. The result is not checked, because a file left behind
    // carries the identity of this merge and load_provenance ignores it for another one.
    if (auto path = provenance_path(repo)) ::unlink(path->c_str());
    return MergeCompletion{Kind::Committed, {}};
}

}  // namespace tw::server::revisions::conflicts
