// What a space's index page is when the space is opened: the configured page,
// an adopted read-me, a freshly seeded "index.md", or nothing because the space
// holds no Markdown at all.
#pragma once

#include <string>
#include <string_view>

#include "server-common/types.hpp"

namespace tw::desktop::space_init {

// The text written to a seeded "index.md": a short note, a "Pages" heading and
// a query listing the 20 most recently modified content pages.
inline constexpr std::string_view kSeedIndexText =
    "This is a default index page. Edit this page freely.\n\n# Pages\n"
    "${query[[from p = index.contentPages() order by p.lastModified desc limit 20 "
    "select templates.fullPageItem(p)]]}\n";

struct IndexPageResolution {
    enum class Kind {
        Existing,    // the configured page exists; nothing was changed
        Adopted,     // no configured page, but `page` ("README" or "readme") exists
        Seeded,      // other Markdown exists: "index.md" was written with kSeedIndexText
        NoMarkdown,  // no Markdown file at all (or no file); nothing was written
        Failed,      // listing or seeding failed, or seeding was declined; a warning was logged
    };

    Kind kind = Kind::Failed;
    std::string page;  // the adopted page name for Adopted, empty otherwise

    bool operator==(const IndexPageResolution&) const = default;
};

// Decides, in this order: the configured page `index_page` + ".md" is listed
// (Existing); "README.md" is listed (Adopted "README"); "readme.md" is listed
// (Adopted "readme"); any other listed name ends in ".md" (Seeded); otherwise
// NoMarkdown. All name comparisons are exact and case-sensitive on whole
// space-relative names.
//
// The named pages are looked up alone (SpacePrimitives::get_listed_file_meta)
// and the walk for any Markdown ends at the first one it meets, so the cost
// does not grow with the space. The walk keeps within `bounds` and follows no
// link out of the space: a space opened on "/" is answered at once. A walk
// that reaches a bound without meeting Markdown is Failed with a warning, and
// nothing is written.
//
// Seeding writes "index.md" (whatever the configured name) and only when no
// "index.md" exists yet: a user's own "index.md" is never overwritten. When it
// does exist, nothing is written and the result is Failed with a warning.
// Never fails: errors are logged as warnings and become Failed. Writes at most
// one file.
IndexPageResolution resolve_index_page(common::SpacePrimitives& storage,
                                       std::string_view index_page,
                                       const common::ScanBounds& bounds = {});

}  // namespace tw::desktop::space_init
