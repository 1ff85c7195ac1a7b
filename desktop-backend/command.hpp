// A message from the desktop shell: one JSON object on one line, tagged by
// its key "type".
//
// Reading is strict: the line must hold exactly one JSON object (white space
// around it allowed), nested fewer than 128 levels deep counting the object
// itself; "type" must appear exactly once and name one of the eight types;
// every known field must have exactly its JSON form (no conversions: "5" is
// not a number, null is not a string) and no known field may appear twice.
// Keys a type does not know are ignored, repeated or not, as are repeated keys
// inside "args" and "result". Faults are described as "missing field `{}`",
// "duplicate field `{}`", "invalid type: ..., expected ..." and the like.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tw::backend {

using Json = nlohmann::ordered_json;

// The space to serve, given at the top level of an "open" message.
struct OpenSpace {
    std::string id;
    std::string token;  // the space's bearer token
    std::uint16_t port = 0;

    bool operator==(const OpenSpace&) const = default;
};

// Each alternative names its "type" text (kType); the pipe's table of types
// (command.cpp) follows the variant's order, which a static_assert checks.
struct Command {
    // "open": serve a registered space on 127.0.0.1.
    struct Open {
        static constexpr std::string_view kType = "open";
        std::uint64_t request = 0;
        OpenSpace space;
        bool operator==(const Open&) const = default;
    };
    // "resolve_space": find or register the space of a folder or Markdown file.
    struct ResolveSpace {
        static constexpr std::string_view kType = "resolve_space";
        std::uint64_t request = 0;
        std::string folder;
        bool single_file = false;
        bool operator==(const ResolveSpace&) const = default;
    };
    // "restore_spaces": list the spaces that can be reopened.
    struct RestoreSpaces {
        static constexpr std::string_view kType = "restore_spaces";
        std::uint64_t request = 0;
        bool operator==(const RestoreSpaces&) const = default;
    };
    // "dashboard": run one dashboard command.
    struct Dashboard {
        static constexpr std::string_view kType = "dashboard";
        std::uint64_t request = 0;
        std::string command;
        Json args;  // null when absent
        bool operator==(const Dashboard&) const = default;
    };
    // "mutation_scope": which running spaces a dashboard command would change.
    struct MutationScope {
        static constexpr std::string_view kType = "mutation_scope";
        std::uint64_t request = 0;
        std::string command;
        Json args;  // null when absent
        bool operator==(const MutationScope&) const = default;
    };
    // "suspend": stop the given running spaces; none given (absent or null)
    // means every running space, an empty list means none.
    struct Suspend {
        static constexpr std::string_view kType = "suspend";
        std::uint64_t request = 0;
        std::optional<std::vector<std::string>> ids;
        bool operator==(const Suspend&) const = default;
    };
    // "result": the shell's answer to an "eval".
    struct Result {
        static constexpr std::string_view kType = "result";
        std::uint64_t request = 0;
        Json result;                       // null when absent
        std::optional<std::string> error;  // absent or null: no error
        bool operator==(const Result&) const = default;
    };
    // "shutdown": end the backend. Carries nothing; other keys are ignored.
    struct Shutdown {
        static constexpr std::string_view kType = "shutdown";
        bool operator==(const Shutdown&) const = default;
    };

    using Variant = std::variant<Open, ResolveSpace, RestoreSpaces, Dashboard, MutationScope,
                                 Suspend, Result, Shutdown>;
    Variant value;

    // The message's "type" text.
    std::string_view type() const;
    // The request number; none for Shutdown.
    std::optional<std::uint64_t> request() const;

    bool operator==(const Command&) const = default;
};

// Deepest nesting a message may have; the message object itself is level 1.
inline constexpr std::size_t kMaxMessageDepth = 127;

// Reads one line (line feed and carriage return already removed) into a
// Command, or describes the fault.
std::expected<Command, std::string> parse_command(std::string_view line);

}  // namespace tw::backend
