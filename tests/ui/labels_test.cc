/*
 * Compares the label helpers with tables of expected strings: escaping of at signs, wrapping,
 * counted sentences, stored sentences shown in either language, and keyboard marks on menu labels.
 * The helpers get plain strings and the wrapping test supplies its own measure, so no window is
 * opened here. The last test is of another kind: it walks the two translation catalogues that the
 * build carries and holds their Spanish texts to wording rules, so a new catalogue entry can make
 * it fail without a change in the helpers.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lang/catalog.h"
#include "ui/labels.h"

TEST(Labels, AtSignsStayLiteral) {
    EXPECT_EQ(at_literal("keyuser@db1: 3 databases"), "keyuser@@db1: 3 databases");
    EXPECT_EQ(at_literal("@b"), "@@b");
    EXPECT_EQ(at_literal("plain"), "plain");
}

TEST(Labels, WrapKeepsParagraphsAndFitsLines) {
    // Measuring in bytes lets the breaks be counted by hand: "aa bb" is 5 wide and fits a width of
    // 5, so the limit is inclusive, while "aa bb cc" is 8 and has to break.
    auto bytes = [](const std::string& s) { return static_cast<int>(s.size()); };
    struct Case { const char* in; int width; const char* want; const char* what; };
    const Case cases[] = {
        {"aa bb cc", 5, "aa bb\ncc", "breaks at the last space that fits"},
        {"aa bb\n\ncc dd", 20, "aa bb\n\ncc dd", "paragraphs and blank lines kept"},
        {"abcdefgh ij", 4, "abcdefgh\nij", "a long word stays whole"},
        {"a  b", 10, "a b", "runs of spaces fold"},
        {"", 10, "", "empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_text(c.in, c.width, bytes), c.want) << c.what;
}

TEST(Labels, CountedSentencesKeepTheirName) {
    // A count of 1 picks the first sentence, which has no place for the number; 0 and 4 pick the
    // second, where {0} is the name and {1} the count.
    struct { int64_t n; const char* name; const char* want; } rows[] = {
        {4, "oficina", "oficina: 4 databases"},
        {1, "oficina", "oficina: 1 database"},
        {0, "db1", "db1: 0 databases"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(counted_named(r.n, r.name, "{0}: 1 database", "{0}: {1} databases"), r.want) << r.n;
}

TEST(Labels, StoredSentencesShowInTheAskedLanguage) {
    struct { const char* stored; bool es; const char* want; const char* what; } rows[] = {
        {"Type the password", true, "Escriba la contraseña", "an exact sentence, English stored, Spanish shown"},
        {"Escriba la contraseña", false, "Type the password", "an exact sentence, Spanish stored, English shown"},
        {"Type the password", false, "Type the password", "the same language stays"},
        {"Can't connect to the server: Connection refused", true,
         "No se puede conectar con el servidor: Connection refused", "one placeholder: ssh's words kept"},
        {"No se puede conectar con el servidor: Connection refused", false,
         "Can't connect to the server: Connection refused", "one placeholder, back to English"},
        {"The backup arrived damaged: the archive's table of contents is missing or incomplete", true,
         "La copia llegó dañada: falta el índice del archivo o está incompleto",
         "a sentence of ours inside the placeholder is translated too"},
        {"curl: (7) Failed to connect", true, "curl: (7) Failed to connect", "not ours: as stored"},
        {"", true, "", "empty"},
    };
    for (const auto& r : rows) EXPECT_EQ(shown_sentence(r.stored, r.es), r.want) << r.what;
}

TEST(Mnemonics, OnePerLabelAndLevel) {
    // Letters are compared without case, so "a" uses up the mark for "A". "Ayuda" has no second
    // word to turn to and falls back to its next free letter, y.
    struct { const char* what; std::vector<std::string> in, out; } rows[] = {
        {"first letters", {"File", "Help"}, {"&File", "&Help"}},
        {"a taken letter moves to the next word's start", {"Archivo", "Ayuda"}, {"&Archivo", "A&yuda"}},
        {"word starts before inner letters", {"Back up now", "Open the backups folder", "Open the window"},
         {"&Back up now", "&Open the backups folder", "Open &the window"}},
        {"a literal ampersand is kept", {"Save & quit"}, {"&Save && quit"}},
        {"no free letter: no mark", {"a", "A"}, {"&a", "A"}},
        {"marks skip what is not a letter", {"…", "2 x"}, {"…", "2 &x"}},
    };
    for (const auto& r : rows) EXPECT_EQ(with_mnemonics(r.in), r.out) << r.what;
    EXPECT_EQ(drop_mnemonics("&File/&Back up now"), "File/Back up now");
    EXPECT_EQ(drop_mnemonics("&Save && quit"), "Save & quit");
}

// What the Spanish build shows: the program under one name, and the reader
// addressed as usted. The default folder's name is a folder, not the program.
TEST(SpanishTexts, OneNameAndUsted) {
    // Letters that may not touch a listed word are spelled out, accented ones included, so "tu"
    // inside "actual" is no match.
    const std::regex informal(
        "(^|[^a-záéíóúñ])(tu|tus|elige|pulsa|puedes|quieres|tienes|inténtalo|búscala|ábrela|ciérrala|"
        "asegúrate|conéctate|elígela|escríbelo)"
        "($|[^a-záéíóúñ])",
        std::regex::icase);
    auto check = [&](const char* en, const char* es) {
        const std::string t = es;
        // Comparing as std::string compares the characters; two const char pointers would compare
        // addresses.
        if (std::string(en) != "Tessel backups")
            EXPECT_EQ(t.find("Respaldos Tessel"), std::string::npos) << t;
        EXPECT_FALSE(std::regex_search(t, informal)) << t;
    };
    for (int i = 0; i < tb::CATALOG_SIZE; ++i) check(tb::CATALOG[i].en, tb::CATALOG[i].es);
    for (int i = 0; i < tb::CATALOG_FDO_SIZE; ++i) check(tb::CATALOG_FDO[i].en, tb::CATALOG_FDO[i].es);
}
