// Local commands of a space: whether the browser client may run programs on
// this machine, and which ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::server {

// Fixed for the life of a space server; built once by the space's assembly.
struct ShellConfig {
    // False: every command is refused.
    bool enabled = false;
    // Empty: every command is allowed; otherwise only a command whose name
    // equals one entry exactly.
    std::vector<std::string> whitelist;

    // From the space's settings. A read-only space never runs commands;
    // otherwise commands are enabled when no backend is named, or when the
    // backend, trimmed of Unicode white space, is "local" in any ASCII letter
    // case. The whitelist is the text split at runs of Unicode white space.
    static ShellConfig parse(const std::optional<std::string>& backend,
                             const std::optional<std::string>& whitelist, bool read_only);

    // True when the whitelist is empty or holds `command` byte for byte.
    bool allows(std::string_view command) const;

    bool operator==(const ShellConfig&) const = default;
};

}  // namespace tw::server
