// libFuzzer target: one pipe line from the desktop shell, as the reading loop
// hands it to the command reader. Any input must give a Command or a fault
// description, never a crash, a hang or a sanitizer report; a Command must be
// self-consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop-backend/command.hpp"

#if !defined(__clang__)
// g++'s comparison tracing also reports floating-point comparisons, which
// libFuzzer does not take; they carry nothing it could use.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto command = tw::backend::parse_command(line);
    if (command) {
        // Every variant but shutdown carries its request number.
        const bool is_shutdown =
            std::holds_alternative<tw::backend::Command::Shutdown>(command->value);
        if (command->request().has_value() == is_shutdown) std::abort();
        if (command->type().empty()) std::abort();
    } else if (command.error().empty()) {
        std::abort();  // a fault always has a description
    }
    return 0;
}
