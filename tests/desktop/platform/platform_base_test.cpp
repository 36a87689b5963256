// The platform layers' rules that need no GTK: filter patterns and the addresses the opener takes.
#include <gtest/gtest.h>

#include "platform/file_dialogs.h"
#include "platform/opener.h"

namespace quillnest::platform {
namespace {

// extension_pattern writes "*." followed by a bracket of both cases for each letter. A non-letter
// such as '7' stays as it is, and upper-case input gives the same pattern as lower-case, as "CSV"
// shows.
TEST(ExtensionPattern, MatchesEveryLetterCase) {
    EXPECT_EQ(extension_pattern("xlsx"), "*.[xX][lL][sS][xX]");
    EXPECT_EQ(extension_pattern("quillnest"), "*.[qQ][uU][iI][lL][lL][nN][eE][sS][tT]");
    EXPECT_EQ(extension_pattern("CSV"), "*.[cC][sS][vV]");
    EXPECT_EQ(extension_pattern("7z"), "*.7[zZ]");
}

// web_address_to_open returns either the serialised address or the kNotWebAddressText error.
TEST(WebAddressToOpen, OurSerialisationOfHttpAndHttpsOnly) {
    struct Row {
        std::string_view text;
        std::string_view address;  // empty: refused
    };
    const Row rows[] = {
        {"https://example.com", "https://example.com/"},
        {"HTTP://Example.COM:80/a b?q=\"x\"#f", "http://example.com/a%20b?q=%22x%22#f"},
        // Other parsers find the host evil.test here; the handler gets what we read.
        {"https://example.com\\@evil.test/", "https://example.com/@evil.test/"},
        {"https://b\xc3\xbc"
         "cher.example/$(id)",
         "https://xn--bcher-kva.example/$(id)"},
        {"  https://example.com/\t", "https://example.com/"},
        {"javascript:alert(1)", ""},
        {"JavaScript://example.com/%0aalert(1)", ""},
        {"file:///etc/passwd", ""},
        {"data:text/html,<script>alert(1)</script>", ""},
        {"ftp://example.com/", ""},
        {"example.com", ""},
        {"https://", ""},
        {"", ""},
    };
    for (const Row& row : rows) {
        auto address = web_address_to_open(row.text);
        // An empty expected address marks a refusal. This relies on no accepted input serialising
        // to an empty text.
        if (row.address.empty()) {
            ASSERT_FALSE(address) << row.text;
            EXPECT_EQ(address.error(), kNotWebAddressText);
        } else {
            ASSERT_TRUE(address) << row.text;
            EXPECT_EQ(*address, row.address);
        }
    }
}

}  // namespace
}  // namespace quillnest::platform
