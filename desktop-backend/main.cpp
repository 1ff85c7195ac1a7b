// Entry point of the desktop backend process. It takes no arguments; the
// shell configures it through the environment and talks to it over standard
// input and output.
#include <chrono>
#include <cstdlib>

#include "desktop-backend/entry.hpp"
#include "desktop-services/semantic_search/service.hpp"
#include "server-common/process_limits.hpp"

int main() {
    // Descriptors up to the hard limit; unused memory handed back when quiet.
    (void)tw::common::raise_open_file_limit();
    tw::common::QuietTrim quiet_trim;
    const int status = tw::backend::run();
    // The search worker may be inside the model runtime or a download: it is
    // told to stop and given a moment, the logs are flushed, and the process
    // ends without destroying what that thread may still use.
    tw::desktop::semantic_search::shutdown_shared(std::chrono::seconds(3));
    // End at once with the status: after an ordered shutdown, tasks that are
    // still running are not waited for, and the other endings have already
    // stopped the runtime.
    std::_Exit(status);
}
