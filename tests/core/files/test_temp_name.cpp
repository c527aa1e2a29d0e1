// The temporary file's name: hidden, after its output, random, partial, and
// within the file system's name limit without cutting a UTF-8 character.

#include <gtest/gtest.h>

#include <string>

#include "core/files/temp_name.h"

namespace {

bool is_valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3 : 4;
        if (lead >= 0x80 && (lead < 0xC2 || lead > 0xF4)) return false;
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

TEST(TempName, NamesItsOutputHiddenWithARandomPartAndAPartialSuffix) {
    struct Case {
        std::string output;
        std::size_t limit;
        std::string expected;
    };
    const std::string r = "0123456789ab";
    const Case cases[] = {
        {"plan.txt.enc", 255, ".plan.txt.enc.0123456789ab.part"},
        {"plan.txt", 255, ".plan.txt.0123456789ab.part"},
        // Cut to the limit: 1 + kept + 1 + 12 + 5 bytes.
        {std::string(300, 'a'), 255, "." + std::string(236, 'a') + "." + r + ".part"},
        {"abcdef", 23, ".abcd." + r + ".part"},
        // A two-byte character that would be split is left out whole.
        {"abc\xC3\xA9", 23, ".abc." + r + ".part"},
        {"a\xC3\xA9z", 22, ".a\xC3\xA9." + r + ".part"},
        // Four-byte characters, the cut falling at each of their bytes.
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 24, ".\xF0\x9F\x98\x80." + r + ".part"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 26, ".\xF0\x9F\x98\x80." + r + ".part"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 27,
         ".\xF0\x9F\x98\x80\xF0\x9F\x98\x80." + r + ".part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output + " within " + std::to_string(c.limit));
        const std::string name = core::temp_name(c.output, r, c.limit);
        EXPECT_EQ(name, c.expected);
        EXPECT_LE(name.size(), c.limit);
        EXPECT_TRUE(is_valid_utf8(name));
    }
}

TEST(TempName, RandomPartsDiffer) {
    const std::string a = core::random_hex("x"), b = core::random_hex("x");
    EXPECT_EQ(a.size(), 12u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
