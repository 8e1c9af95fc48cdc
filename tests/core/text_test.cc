/*
 * Pins down the text helpers of core/text.h: filling templates, splitting and trimming, lenient
 * number reading, escaping for URLs, file names and the shell, and printing sizes and counts.
 * Where there are many cases they sit in a table, and a loop compares the helper's result with the
 * wanted text or number. EXPECT macros let the loop go on after a mismatch, so one run shows every
 * failing row. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/text.h"

using tb::fmt;

namespace {

// The rows fix the order of substitution: values go in by rising number, each over the result so
// far. So "{0}" with "<{1}>" and "y" becomes "<{1}>" and then "<y>", while a value holding "{0}"
// is not expanded again. "{1}" must not match inside "{10}".
TEST(Fmt, ReplacesNumberedPlaceholders) {
    struct Row {
        const char* what;
        std::string tpl;
        std::vector<std::string> values;
        std::string want;
    } rows[] = {
        {"reordered", "{1} and {0}", {"a", "b"}, "b and a"},
        {"repeated", "{0}{0}", {"x"}, "xx"},
        {"number without a value stays", "{0} {2}", {"x", "y"}, "x {2}"},
        {"no values", "a {0} b", {}, "a {0} b"},
        {"value holding its own placeholder", "{0}!", {"{0}"}, "{0}!"},
        {"value holding a later placeholder", "{0}", {"<{1}>", "y"}, "<y>"},
        {"braces that are no placeholder", "{x} {} {0", {"v"}, "{x} {} {0"},
        {"empty value", "[{0}]", {""}, "[]"},
        {"two-digit number", "{10}{1}", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "K"},
         "Kb"},
    };
    for (const Row& r : rows) EXPECT_EQ(fmt(r.tpl, r.values), r.want) << r.what;
}

// The number of fields is the number of separators plus one, so an empty text still gives one
// empty field.
TEST(Split, KeepsEveryField) {
    struct Row {
        std::string s;
        std::vector<std::string> want;
    } rows[] = {
        {"", {""}},
        {"a,b", {"a", "b"}},
        {"a,", {"a", ""}},
        {",", {"", ""}},
        {"a,,b", {"a", "", "b"}},
        {"abc", {"abc"}},
    };
    for (const Row& r : rows) EXPECT_EQ(tb::split(r.s, ','), r.want) << "'" << r.s << "'";
}

// Vertical tab and form feed stay, so isspace would be too wide a test here.
TEST(Trim, DropsOnlySpaceTabLfCr) {
    struct Row {
        std::string s, want;
    } rows[] = {
        {" a b \r\n", "a b"},
        {"\t\n\r ", ""},
        {"", ""},
        {"\va\f", "\va\f"},
        {"x", "x"},
    };
    for (const Row& r : rows) EXPECT_EQ(tb::trim(r.s), r.want);
}

TEST(Text, LowerStartsEnds) {
    EXPECT_EQ(tb::lower("AbC-Z\xC3\x89"), "abc-z\xC3\x89");  // only ASCII folds
    EXPECT_TRUE(tb::starts("abc", ""));
    EXPECT_TRUE(tb::starts("abc", "ab"));
    // A prefix or suffix longer than the text must answer false without reading past its end.
    EXPECT_FALSE(tb::starts("ab", "abc"));
    EXPECT_TRUE(tb::ends("abc", ""));
    EXPECT_TRUE(tb::ends("abc", "bc"));
    EXPECT_FALSE(tb::ends("bc", "abc"));
    EXPECT_FALSE(tb::ends("abc", "ab"));
}

TEST(Clean, TurnsLineAndColumnBreaksIntoSpaces) {
    EXPECT_EQ(tb::clean("x\ty\nz"), "x y z");
    EXPECT_EQ(tb::clean("a\tb"), "a b");
    EXPECT_EQ(tb::clean("\r\n a\r\n"), "a");
}

// Leading spaces are skipped but a tab is not, so "\t12" reads as 0. Reading stops at the first
// character that does not fit: exponents, hex and decimal commas are not understood, and 1e5 gives
// 1.
TEST(ParseNum, IsLenient) {
    struct Row {
        std::string s;
        double want;
    } rows[] = {
        {"42", 42},       {"  -3.25kg", -3.25}, {"+7", 7},      {".5", 0.5},
        {"1.", 1},        {"1e5", 1},           {"abc", 0},     {"", 0},
        {"   ", 0},       {" 12.5", 12.5},      {"\t12", 0},    {"99999999999", 99999999999.0},
        {"-", 0},         {"--1", 0},           {"1,5", 1},     {"0x10", 0},
        {"2.5", 2.5},     {"-0.75", -0.75},     {"12 34", 12},
    };
    for (const Row& r : rows) EXPECT_DOUBLE_EQ(tb::parse_num(r.s), r.want) << "'" << r.s << "'";
}

TEST(ParseLl, ReadsAsTruncatedParseNum) {
    // The integer shortcut and the general reader agree on every shape,
    // including the lengths where the shortcut hands over.
    const char* texts[] = {"0", "-0", "+0", "7", "-7", "  42", " -42", "-", "+", "", "  ", "12a", "1.9",
                           "-1.9", "1.", "99999999999999", "999999999999999", "9999999999999999",
                           "-999999999999999", "-9999999999999999", "123456789012345678",
                           "9223372036854775807", "9223372036854775808", "-9223372036854775809",
                           "99999999999999999999999", "0001", "1 2", "--1", "\t3"};
    for (const char* t : texts) {
        const std::string s = t;
        // The wanted value is computed, not written down. No double holds 9999999999999999, which
        // is above 2^53, so a 16-digit text must come out rounded just as parse_num gives it.
        EXPECT_EQ(tb::parse_ll(s.data(), s.size()), tb::trunc_ll(tb::parse_num(s))) << "'" << s << "'";
    }
}

TEST(ToLl, TruncatesAndSaturates) {
    EXPECT_EQ(tb::to_ll("3.9"), 3);
    EXPECT_EQ(tb::to_ll("-3.9"), -3);
    // As a double this text rounds up to 2^63, one more than int64_t holds, so the conversion has
    // to saturate.
    EXPECT_EQ(tb::to_ll("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(tb::to_ll("99999999999999999999999"), INT64_MAX);
    EXPECT_EQ(tb::to_ll("-99999999999999999999999"), INT64_MIN);
    EXPECT_EQ(tb::to_ll(std::string(400, '9')), INT64_MAX);  // beyond double's range
    EXPECT_EQ(tb::to_ll("1234567890123"), 1234567890123);
}

TEST(UrlEncode, EncodesAllButUnreserved) {
    EXPECT_EQ(tb::url_encode("mi instancia/1"), "mi%20instancia%2F1");
    EXPECT_EQ(tb::url_encode("caf\xC3\xA9"), "caf%C3%A9");
    EXPECT_EQ(tb::url_encode("Az09-._~"), "Az09-._~");
    // The explicit length keeps the zero byte; from the bare literal the string would end after
    // "a".
    EXPECT_EQ(tb::url_encode(std::string("a\0b", 3)), "a%00b");
    EXPECT_EQ(tb::url_encode("&=+%"), "%26%3D%2B%25");
}

// Each forbidden character becomes its own underscore, with no merging. Dots and spaces are
// stripped from the ends, and a name left empty, as ".." is, becomes "_".
TEST(SafeName, GivesOneUsableName) {
    struct Row {
        std::string s, want;
    } rows[] = {
        {"a/b:c*?.zip", "a_b_c__.zip"},
        {"..", "_"},
        {"", "_"},
        {" .x. ", "x"},
        {"bim17", "bim17"},
        {"<>\"\\|", "_____"},
        {"a\tb\x01", "a_b_"},
        {"ni\xC3\xB1o", "ni\xC3\xB1o"},
        {"a.b c", "a.b c"},
    };
    for (const Row& r : rows) EXPECT_EQ(tb::safe_name(r.s), r.want) << "'" << r.s << "'";
}

TEST(Paths, JoinAndBaseName) {
    EXPECT_EQ(tb::join("", "x"), "x");
    EXPECT_EQ(tb::join("/a/", "x"), "/a/x");
    EXPECT_EQ(tb::join("/a", "x"), "/a/x");
    EXPECT_EQ(tb::join("C:\\a\\", "x"), "C:\\a\\x");
    EXPECT_EQ(tb::join("/a", "/x"), "/a//x");  // the name is never inspected
    EXPECT_EQ(tb::base_name("/a/b.zip"), "b.zip");
    EXPECT_EQ(tb::base_name("c:\\x\\y.dump"), "y.dump");
    EXPECT_EQ(tb::base_name("plain"), "plain");
    EXPECT_EQ(tb::base_name("/a/"), "");
}

TEST(Num, PrintsLikePrintf) {
    EXPECT_EQ(tb::num(1.5, 1), "1.5");
    EXPECT_EQ(tb::num(2.25, 0), "2");
    EXPECT_EQ(tb::num(-0.5, 2), "-0.50");
    // In full this would take 312 characters, 301 digits before the point and 11 after; the result
    // is capped at 63.
    EXPECT_LE(tb::num(1e300, 10).size(), 63u);
}

// The unrounded value decides the decimals: 9.97 is below 10, keeps one and prints as 10.0, while
// 10.2 prints as 10. TB is the last unit, so INT64_MAX, about 2^63 bytes, shows as 2^23 TB.
TEST(Human, ShowsByteCounts) {
    const int64_t K = 1024;
    struct Row {
        int64_t bytes;
        std::string want;
    } rows[] = {
        {512, "512 B"},
        {1023, "1023 B"},
        {0, "0 B"},
        {-5, "0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {5 * K * K * K, "5.0 GB"},
        {int64_t(9.97 * K), "10.0 KB"},
        {int64_t(10.2 * K), "10 KB"},
        {K * K, "1.0 MB"},
        {2048 * K * K * K * K, "2048 TB"},
        {INT64_MAX, "8388608 TB"},
    };
    for (const Row& r : rows) EXPECT_EQ(tb::human(r.bytes), r.want) << r.bytes;
}

TEST(ShQuote, MakesOneShellWord) {
    EXPECT_EQ(tb::sh_quote(""), "''");
    // A single quote cannot be escaped inside single quotes, so the word is closed, \' added and
    // the word reopened.
    EXPECT_EQ(tb::sh_quote("mi base's"), "'mi base'\\''s'");
    EXPECT_EQ(tb::sh_quote("a $b \\c"), "'a $b \\c'");
}

}  // namespace

// The limit counts bytes of the kept text, and the ellipsis comes on top. The third row is 4 bytes
// long; cutting at 3 would halve the last letter, so the cut moves back to 2.
TEST(Text, ShortenCutsOnACharacterBoundary) {
    struct Case { std::string in; size_t max; std::string want; const char* what; };
    const Case cases[] = {
        {"abc", 3, "abc", "fits: unchanged"},
        {"abcd", 3, "abc\u2026", "ASCII: cut exactly"},
        {"ab\u00e9", 3, "ab\u2026", "a two-byte letter is not split"},
        {"", 0, "", "empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(tb::shorten(c.in, c.max), c.want) << c.what;
}

TEST(Grouped, SeparatesThousandsTheEnglishWay) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {1204311, "1,204,311"}, {-1234567, "-1,234,567"},
        {INT64_MAX, "9,223,372,036,854,775,807"}};
    for (const auto& [n, text] : cases) EXPECT_EQ(tb::grouped(n), text) << n;
}
