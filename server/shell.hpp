// Local commands of a space: whether the browser client may run programs on
// this machine, and which ones.
#pragma once

#include <string>
#include <vector>

namespace tw::server {

// Fixed for the life of a space server; built once by the space's assembly.
struct ShellConfig {
    // False: every command is refused.
    bool enabled = false;
    // Empty: every command is allowed; otherwise only a command whose name
    // equals one entry exactly.
    std::vector<std::string> whitelist;

    bool operator==(const ShellConfig&) const = default;
};

}  // namespace tw::server
