// Entry point of the desktop backend process. It takes no arguments; the
// shell configures it through the environment and talks to it over standard
// input and output.
#include <cstdlib>

#include "desktop-backend/entry.hpp"
#include "server-common/process_limits.hpp"

int main() {
    // Descriptors up to the hard limit; unused memory handed back when quiet.
    (void)tw::common::raise_open_file_limit();
    tw::common::QuietTrim quiet_trim;
    // End at once with the status: after an ordered shutdown, tasks that are
    // still running are not waited for, and the other endings have already
    // stopped the runtime.
    std::_Exit(tw::backend::run());
}
