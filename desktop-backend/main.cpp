// Entry point of the desktop backend process. It takes no arguments; the
// shell configures it through the environment and talks to it over standard
// input and output.
#include <cstdlib>

#include "desktop-backend/entry.hpp"

int main() {
    // End at once with the status: after an ordered shutdown, tasks that are
    // still running are not waited for, and the other endings have already
    // stopped the runtime.
    std::_Exit(tw::backend::run());
}
