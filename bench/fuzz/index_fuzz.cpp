// libFuzzer target: the bytes of an index file, as loading hands them to
// Index::read. Any input must give an index or an error text, never a crash,
// a hang or a sanitizer report. An accepted index must respect the limits,
// and writing it again must give a file that reads back to the same index.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop-services/semantic_search/index_file.hpp"
#include "server-common/fd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace search = tw::desktop::semantic_search;
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const auto index = search::Index::read(file);
    if (!index) {
        if (index.error().text.empty()) std::abort();  // a refusal always has a text
        return 0;
    }
    if (!search::valid_index(*index)) std::abort();
    tw::common::UniqueFd fd(::memfd_create("index", MFD_CLOEXEC));
    if (!fd.valid() || !index->write(fd.get())) std::abort();
    std::string again(static_cast<std::size_t>(::lseek(fd.get(), 0, SEEK_CUR)), '\0');
    if (::pread(fd.get(), again.data(), again.size(), 0) != static_cast<ssize_t>(again.size()))
        std::abort();
    const auto reread = search::Index::read(again);
    if (!reread || !(*reread == *index)) std::abort();
    return 0;
}
