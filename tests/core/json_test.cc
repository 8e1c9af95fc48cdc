/*
 * Checks the JSON reader from outside: each test gives parse_json a text and a J, then looks at
 * the verdict and at what the J shows through its type, views, lookups and conversions. A failed
 * parse is checked as closely as a good one, because it still replaces the J and leaves in it what
 * was read before the error. Many inputs sit right at a limit, such as 14 inline bytes, 64 levels
 * of nesting or the value budget, so a change to one of those limits means new numbers here. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

using tb::J;
using tb::parse_json;

namespace {

TEST(Json, ReadsTheValueKinds) {
    J j;
    ASSERT_TRUE(parse_json(R"({"a": [1, 2.5, "x\u00e9\n", true, null, {"b": -3}]})", j));
    // The codes run from 0 to 5: null, boolean, number, string, array, object.
    ASSERT_EQ(j.type, 5);
    const J& a = j["a"];
    ASSERT_EQ(a.type, 4);
    ASSERT_EQ(a.list.size(), 6u);
    EXPECT_EQ(a.list[0].type, 2);
    EXPECT_EQ(a.list[0].number, 1);
    EXPECT_EQ(a.list[1].number, 2.5);
    EXPECT_EQ(a.list[2].type, 3);
    EXPECT_EQ(a.list[2].text, "x\xC3\xA9\n");
    EXPECT_EQ(a.list[3].type, 1);
    EXPECT_TRUE(a.list[3].boolean);
    EXPECT_EQ(a.list[4].type, 0);
    EXPECT_EQ(a.list[5]["b"].num(), -3);
    EXPECT_EQ(a.list[5]["b"].ll(), -3);
}

// Rows marked true include forms that strict JSON forbids, such as +1, -.5, a lone minus and raw
// control bytes in strings. They pin down the leniency, so a stricter parser would fail here.
TEST(Json, AcceptsAndRefuses) {
    struct Row {
        const char* what;
        // A std::string because the NUL row needs its length of 3 given; as a plain C string it
        // would end after "[]" and be accepted.
        std::string text;
        bool ok;
    } rows[] = {
        {"surrounding whitespace", " \t\r\n[] \n", true},
        {"top-level number", "42", true},
        {"top-level string", "\"s\"", true},
        {"plus sign and exponent are lenient", "[+1, 1e3, -.5]", true},
        {"empty object", "{ }", true},
        {"missing value", "{\"a\": }", false},
        {"unterminated array", "[1,", false},
        {"trailing comma", "[1,]", false},
        {"trailing object comma", "{\"a\":1,}", false},
        {"key not a string", "{a:1}", false},
        {"number key", "{1:1}", false},
        {"missing colon", "{\"a\" 1}", false},
        {"missing comma", "[1 2]", false},
        {"garbage after value", "[] x", false},
        {"two values", "1 2", false},
        {"empty text", "", false},
        {"only whitespace", "  \n", false},
        {"bare word", "nope", false},
        {"truncated literal", "tru", false},
        {"mismatched bracket", "[1}", false},
        {"mismatched brace", "{\"a\":1]", false},
        {"unterminated string", "\"abc", false},
        {"backslash at the end", "\"abc\\", false},
        {"bad hex digit", "\"\\u12g4\"", false},
        {"short unicode escape", "\"\\u12\"", false},
        {"unicode escape at the end", "\"\\u", false},
        {"lone closing bracket", "]", false},
        {"nul byte after value", std::string("[]\0", 3), false},
        {"raw control bytes in a string", "\"a\x01\tb\"", true},
        {"unknown escape is copied", "\"\\q\"", true},
        {"minus alone is a number run", "-", true},
        {"dot alone is a number run", "[.]", true},
        {"comma first", "[,1]", false},
        {"colon in an array", "[1:2]", false},
        {"nested error propagates", "[[1,],2]", false},
        {"error inside an object value", "{\"a\":[}", false},
    };
    for (const Row& r : rows) {
        // A new J for each row, so nothing left from the row before can affect it.
        J j;
        EXPECT_EQ(parse_json(r.text, j), r.ok) << r.what;
    }
}

TEST(Json, FailedParseKeepsWhatWasRead) {
    J j;
    EXPECT_FALSE(parse_json("[] x", j));
    // The array was complete before the stray x was met, so the verdict is false while the J
    // already holds an empty array.
    EXPECT_EQ(j.type, 4);
    EXPECT_TRUE(j.list.empty());
    // out is replaced in every case
    ASSERT_TRUE(parse_json("[1,2]", j));
    // The text ends right after the key "b". The earlier [1,2] is gone, the pair "a": 1 is kept,
    // and "b" has no value to find.
    EXPECT_FALSE(parse_json("{\"a\":1,\"b\"", j));
    EXPECT_EQ(j.type, 5);
    EXPECT_EQ(j["a"].num(), 1);
    EXPECT_EQ(j["b"].type, 0);  // a key without a value is never looked up
}

TEST(Json, Strings) {
    struct Row {
        const char* what;
        std::string text;
        // The nul escape row gives its length of 3, or the expected text would end at "a".
        std::string want;
    } rows[] = {
        {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"upper-case hex", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {"lone high surrogate", R"("\ud83dx")", "\xED\xA0\xBDx"},
        {"high then no low: the second is dropped", R"("\ud83d\u0041z")", "\xED\xA0\xBDz"},
        {"lone low surrogate", R"("\ude00")", "\xED\xB8\x80"},
        {"two-byte form", R"("\u00e9")", "\xC3\xA9"},
        {"three-byte form", R"("\u20ac")", "\xE2\x82\xAC"},
        {"nul escape", R"("a\u0000b")", std::string("a\0b", 3)},
        {"short escapes", R"("\b\f\n\r\t\"\\\/")", "\b\f\n\r\t\"\\/"},
        {"raw utf-8 passes", "\"ni\xC3\xB1o\"", "ni\xC3\xB1o"},
    };
    for (const Row& r : rows) {
        J j;
        EXPECT_TRUE(parse_json(r.text, j)) << r.what;
        EXPECT_EQ(j.text, r.want) << r.what;
    }
}

TEST(Json, LookupsChainWithoutChecks) {
    J j;
    ASSERT_TRUE(parse_json(R"({"id": 1, "id": 2, "n": [3], "s": "194", "t": true, "x": 2.7})", j));
    EXPECT_EQ(j["id"].num(), 1);  // the first of a repeated key
    EXPECT_EQ(j["missing"].type, 0);
    // A failed lookup gives a null J that can be indexed again, so callers may chain keys and test
    // only the end result.
    EXPECT_EQ(j["missing"]["error"].str(), "");
    EXPECT_EQ(j["n"]["0"].type, 0);       // any key of an array
    EXPECT_EQ(j["id"]["a"].type, 0);      // of a number
    EXPECT_EQ(j["missing"].num(), 0);
    EXPECT_EQ(j["s"].str(), "194");
    EXPECT_EQ(j["s"].num(), 194);
    // A boolean has a text form but no numeric one: str() gives "true" while num() gives 0.
    EXPECT_EQ(j["t"].str(), "true");
    EXPECT_EQ(j["t"].num(), 0);
    // str() rounds to a whole number and ll() cuts off the fraction, so 2.7 reads as "3" one way
    // and 2 the other.
    EXPECT_EQ(j["x"].str(), "3");
    EXPECT_EQ(j["x"].ll(), 2);
    EXPECT_EQ(j["n"].str(), "");
    EXPECT_EQ(j.str(), "");
    J k;
    ASSERT_TRUE(parse_json("[194, false, null, 1e400, -0.4]", k));
    EXPECT_EQ(k.list[0].str(), "194");
    EXPECT_EQ(k.list[1].str(), "false");
    EXPECT_EQ(k.list[2].str(), "");
    // 1e400 is accepted, but its value stops at the e: the result is 1, not infinity.
    EXPECT_EQ(k.list[3].number, 1);  // no exponent
    // -0.4 rounds to zero and keeps its sign.
    EXPECT_EQ(k.list[4].str(), "-0");
    J big;
    ASSERT_TRUE(parse_json(std::string(400, '9'), big));  // beyond double: inf, clamped
    EXPECT_EQ(big.ll(), INT64_MAX);
    J huge;
    // A 1 with 300 zeros still fits a double, so str() has to write out 301 digits; a short fixed
    // buffer would not hold them.
    ASSERT_TRUE(parse_json("1" + std::string(300, '0'), huge));
    EXPECT_EQ(huge.str().size(), 301u);
}

// nest(2, "1") gives "[[1]]" and nest(2, "") gives "[[]]".
static std::string nest(int depth, const std::string& inner) {
    return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
}

TEST(Json, NestingIsBounded) {
    J j;
    // A value may sit inside 64 containers but not 65. The limit falls on the value, which is why
    // 65 brackets pass as long as the innermost pair is empty.
    EXPECT_TRUE(parse_json(nest(64, "1"), j));
    EXPECT_TRUE(parse_json(nest(65, ""), j));  // 65 empty arrays: the innermost holds no value
    EXPECT_FALSE(parse_json(nest(65, "1"), j));
    EXPECT_FALSE(parse_json(nest(66, "1"), j));
    std::string objs;
    for (int i = 0; i < 70; ++i) objs += "{\"a\":";
    // The 70 closing braces balance the text, so depth is the only reason left to refuse it.
    // Objects count towards the limit just as arrays do.
    objs += "1" + std::string(70, '}');
    EXPECT_FALSE(parse_json(objs, j));
    // A hostile depth fails at the limit without using the stack for the rest.
    EXPECT_FALSE(parse_json(std::string(1000000, '['), j));
}

TEST(Json, EveryTruncationFailsCleanlyAndKeepsWhatWasRead) {
    const std::string doc =
        R"({"id": 17, "name": "bim\u00e9 \"x\"", "list": [1, -2.5, true, null, {"k": "v"}],)"
        R"( "pair": "\ud83d\ude00", "last": false})";
    J full;
    ASSERT_TRUE(parse_json(doc, full));
    // n stops one short of the full size. The document is an object whose closing brace is its
    // last byte, so no shorter piece is complete; a top-level number would not do, since "1" is a
    // valid start of "17".
    for (size_t n = 0; n < doc.size(); ++n) {
        J j;
        std::string cut = doc.substr(0, n);
        EXPECT_FALSE(parse_json(cut, j)) << cut;
        // One byte, the opening brace, is enough to make the J an object. The empty cut is left
        // out, as it has no brace.
        if (n >= 1) {
            EXPECT_EQ(j.type, 5) << cut;
        }
        // Waits for the comma, because a cut inside the number would leave "1", which reads as a
        // different value.
        if (cut.find("17,") != std::string::npos) {
            EXPECT_EQ(j["id"].num(), 17) << cut;
        }
        if (cut.find("\"x\"\",") != std::string::npos) {
            EXPECT_EQ(j["name"].text, full["name"].text) << cut;
        }
    }
}

// Each text is 100 * 2^20 = 104857600 bytes. s and many both live to the end of the test, so
// together with the last text it holds about 300 MB of input at once.
TEST(Json, HugeInputsStayBounded) {
    J j;
    // A 100 MB string is read in one piece.
    std::string s(100u << 20, 'a');
    // The quotes replace the first and last letters, which is why the text read is two bytes
    // shorter than s.
    s.front() = '"';
    s.back() = '"';
    EXPECT_TRUE(parse_json(s, j));
    EXPECT_EQ(j.text.size(), s.size() - 2);
    j = J();
    // 100 MB of tiny values: refused once the value budget is used up.
    std::string many(100u << 20, ',');
    // Puts a zero at each odd position, making "[0,0,0,..." with some 52 million values.
    for (size_t i = 1; i < many.size(); i += 2) many[i] = '0';
    many.front() = '[';
    many.back() = ']';
    EXPECT_FALSE(parse_json(many, j));
    // The values read before the refusal stay in the list, and even those must not exceed the
    // budget.
    EXPECT_LE(j.list.size(), tb::JSON_MAX_VALUES);
    j = J();
    // 100 MB of opening brackets.
    EXPECT_FALSE(parse_json(std::string(100u << 20, '['), j));
}

TEST(Json, ValueBudgetLeavesRoomForLargeAnswers) {
    std::string doc = "[";
    // Each round adds an object and its two members, so about 600000 values must fit the budget.
    // The 0 added afterwards follows the last comma and makes the list 200001 long.
    for (int i = 0; i < 200000; ++i) doc += "{\"id\":1,\"n\":\"x\"},";
    doc += "0]";
    J j;
    EXPECT_TRUE(parse_json(doc, j));
    EXPECT_EQ(j.list.size(), 200001u);
}

TEST(Json, StringsAroundTheInlineLength) {
    // Up to 14 bytes a string stays inside its cell; these rows cross that line,
    // with escapes and NUL bytes on both sides of it.
    struct Row {
        const char* what;
        std::string text;
        std::string want;
    } rows[] = {
        {"empty", R"("")", ""},
        {"13 bytes", R"("abcdefghijklm")", "abcdefghijklm"},
        {"14 bytes", R"("abcdefghijklmn")", "abcdefghijklmn"},
        {"15 bytes", R"("abcdefghijklmno")", "abcdefghijklmno"},
        {"14 bytes from escapes", R"("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"15 bytes from escapes", R"("\u20ac\u20ac\u20ac\u20ac\u20ac")", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
        {"NUL bytes inside", "\"a\\u0000bcdefghijklm\"", std::string("a\0bcdefghijklm", 14)},
        {"NUL bytes outside", "\"a\\u0000bcdefghijklmnop\"", std::string("a\0bcdefghijklmnop", 17)},
        {"quote after eight plain bytes", R"("12345678\"9")", "12345678\"9"},
        {"backslash at byte 8", R"("1234567\\")", "1234567\\"},
    };
    for (const Row& r : rows) {
        J j;
        // The same string twice in a row: the second copy comes out right only if reading the
        // first ended at the correct byte.
        ASSERT_TRUE(parse_json("[" + r.text + ", " + r.text + "]", j)) << r.what;
        ASSERT_EQ(j.list.size(), 2u) << r.what;
        for (const J& e : j.list) {
            EXPECT_EQ(e.type, tb::J_STRING) << r.what;
            EXPECT_EQ(e.text, r.want) << r.what;
            EXPECT_EQ(e.text.size(), r.want.size()) << r.what;
            EXPECT_EQ(e.str(), r.want) << r.what;
        }
        J k;
        // The same literal as a key, looked up by its decoded bytes, so escapes and NUL bytes have
        // to work in keys as well.
        ASSERT_TRUE(parse_json("{" + r.text + ": 7}", k)) << r.what;
        EXPECT_EQ(k[r.want].num(), 7) << r.what;
        EXPECT_EQ(k.keys[0], r.want) << r.what;
    }
}

TEST(Json, StringsOfEveryLengthKeepTheirBytes) {
    // Lengths around the sizes of the document's string blocks, in growing and in
    // shrinking order, each with its own bytes.
    const size_t lengths[] = {15, 100, 4095, 4096, 4097, 4178, 5000, 65535, 65536, 70000, 300000, 20, 9000};
    for (bool down : {false, true}) {
        std::string doc = "[";
        std::vector<std::string> want;
        for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
            // Counts from the far end when down is set, so the first string is 9000 bytes long
            // instead of 15.
            size_t n = lengths[down ? sizeof lengths / sizeof lengths[0] - 1 - i : i];
            std::string s(n, char('a' + i % 26));
            // The fill letter changes from string to string and the Z marks the middle, so bytes
            // taken from a neighbour or shifted would show.
            s[n / 2] = 'Z';
            want.push_back(s);
            doc += (i ? ",\"" : "\"") + s + "\"";
        }
        doc += "]";
        J j;
        ASSERT_TRUE(parse_json(doc, j));
        ASSERT_EQ(j.list.size(), want.size());
        // Compared inside EXPECT_TRUE so that a failure prints the length and not up to 300000
        // bytes of text.
        for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(j.list[i].text == want[i]) << want[i].size();
    }
}

TEST(Json, EachViewShowsNothingForOtherKinds) {
    J j;
    // The elements stand in the order of their type codes, so the index doubles as the expected
    // type. The true, the 12.5 and the text all differ from what an empty view shows, so a view
    // that shows nothing for its own kind would fail too.
    ASSERT_TRUE(parse_json(R"([null, true, 12.5, "a long string of text", [1, 2], {"k": "v", "w": 3}])", j));
    ASSERT_EQ(j.list.size(), 6u);
    for (size_t i = 0; i < j.list.size(); ++i) {
        const J& e = j.list[i];
        const int kind = e.type;
        EXPECT_EQ(kind, int(i)) << i;
        EXPECT_EQ(bool(e.boolean), kind == tb::J_BOOL) << i;
        EXPECT_EQ(double(e.number), kind == tb::J_NUMBER ? 12.5 : 0) << i;
        EXPECT_EQ(e.text.empty(), kind != tb::J_STRING) << i;
        EXPECT_EQ(e.list.size(), kind == tb::J_ARRAY ? 2u : kind == tb::J_OBJECT ? 2u : 0u) << i;
        EXPECT_EQ(e.keys.size(), kind == tb::J_OBJECT ? 2u : 0u) << i;
        size_t walked = 0;
        // None of the inner values is null, so walking the list must count as many as size() says;
        // for kinds without a list both are 0.
        for (const J& c : e.list) walked += c.type == tb::J_NULL ? 0 : 1;
        EXPECT_EQ(walked, e.list.size()) << i;
    }
    // An object's list holds its values in order, its keys run alongside.
    const J& o = j.list[5];
    EXPECT_EQ(o.list[0].text, "v");
    EXPECT_EQ(o.list[1].num(), 3);
    EXPECT_EQ(o.keys[0], "k");
    EXPECT_EQ(o.keys[1], "w");
    std::vector<std::string> seen;
    for (const J& v : o.list) seen.push_back(v.str());
    EXPECT_EQ(seen, (std::vector<std::string>{"v", "3"}));
    EXPECT_EQ(o.list.front().text, "v");
    EXPECT_EQ(o.list.back().num(), 3);
}

TEST(Json, ManyContainersKeepEveryValue) {
    // Containers of every size side by side and nested, so that their elements fill
    // and outgrow the document's blocks at every depth while others are still open.
    std::string doc = "[";
    for (int i = 0; i < 3000; ++i) {
        if (i) doc += ",";
        doc += "{\"id\":" + std::to_string(i) + ",\"name\":\"row-" + std::to_string(i) +
               "-with-a-long-name\",\"xs\":[";
        // Rows 0, 97, 194 and so on up to 2910 get 5000 numbers, and the others 0 to 6, so row 7
        // has an empty array. The check below repeats this formula and has to change with it.
        const int n = i % 97 == 0 ? 5000 : i % 7;
        // Row i counts up from i, so an array that ended up with another row's numbers is noticed.
        for (int k = 0; k < n; ++k) doc += (k ? "," : "") + std::to_string(i + k);
        doc += "],\"t\":\"s" + std::to_string(i % 10) + "\"}";
    }
    doc += "]";
    J j;
    ASSERT_TRUE(parse_json(doc, j));
    ASSERT_EQ(j.list.size(), 3000u);
    for (int i = 0; i < 3000; ++i) {
        const J& e = j.list[size_t(i)];
        ASSERT_EQ(e["id"].ll(), i);
        ASSERT_EQ(e["name"].text, "row-" + std::to_string(i) + "-with-a-long-name");
        ASSERT_EQ(e["t"].str(), "s" + std::to_string(i % 10));
        const J& xs = e["xs"];
        const size_t n = i % 97 == 0 ? 5000 : size_t(i % 7);
        ASSERT_EQ(xs.list.size(), n) << i;
        for (size_t k = 0; k < n; ++k) ASSERT_EQ(xs.list[k].ll(), i + int64_t(k)) << i;
    }
}

TEST(Json, DocumentsMoveWithTheirValues) {
    // No space is reserved, so the growing vector has to relocate documents already stored. Their
    // strings are longer than the 14 bytes that fit in a cell, so they stay readable only if their
    // storage moves along.
    std::vector<J> docs;
    for (int i = 0; i < 50; ++i) {
        J j;
        ASSERT_TRUE(parse_json("{\"n\": " + std::to_string(i) + ", \"s\": \"a text longer than fourteen " +
                                   std::to_string(i) + "\"}",
                               j));
        docs.push_back(std::move(j));  // the vector moves them again as it grows
        // A J that was moved from reads as null.
        EXPECT_EQ(j.type, tb::J_NULL);
    }
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(docs[size_t(i)]["n"].ll(), i);
        EXPECT_EQ(docs[size_t(i)]["s"].text, "a text longer than fourteen " + std::to_string(i));
    }
    J a;
    ASSERT_TRUE(parse_json("\"a top-level string of some length\"", a));
    J b;
    ASSERT_TRUE(parse_json("[1]", b));
    b = std::move(a);  // b's own document is let go
    EXPECT_EQ(b.text, "a top-level string of some length");
    // The [1] that b held before must not show through after the move.
    EXPECT_TRUE(b.list.empty());
    ASSERT_TRUE(parse_json("[1, 2, 3]", b));  // parsing into a J replaces its document
    EXPECT_EQ(b.list.size(), 3u);
}

}  // namespace
