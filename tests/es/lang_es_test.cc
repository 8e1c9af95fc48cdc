/*
 * Checks the Spanish text lookups against the tables they draw on and against sentences written
 * out here. Two tests walk the catalogue and the platform table entry by entry, while the others
 * sample the long texts, filled-in placeholders, sizes and a curl error. tr_on takes a flag that
 * picks between two wordings, so both values are tried on the same keys.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/text.h"
#include "lang/catalog.h"
#include "lang/lang.h"
#include "panel/plain.h"

TEST(LangEs, SpanishBuildShowsTheSpanishColumn) {
    EXPECT_TRUE(tb::lang_es());
    EXPECT_STREQ(tb::lang_code(), "es");
    // Also catches an English form listed twice with different Spanish forms.
    for (int i = 0; i < tb::CATALOG_SIZE; ++i)
        EXPECT_STREQ(tb::tr_on(tb::CATALOG[i].en, false), tb::CATALOG[i].es) << tb::CATALOG[i].en;
    // For these texts the lookup must give back the same text as the key.
    for (int i = 0; i < tb::CATALOG_SAME_SIZE; ++i)
        EXPECT_STREQ(tb::tr(tb::CATALOG_SAME[i]), tb::CATALOG_SAME[i]);
    EXPECT_STREQ(tb::tr("not in the catalogue"), "not in the catalogue");
    // A null key yields an empty string, since EXPECT_STREQ does not take a null pointer as equal
    // to "".
    EXPECT_STREQ(tb::tr(static_cast<const char*>(nullptr)), "");
}

TEST(LangEs, SpanishLongTexts) {
    std::string help = tb::help_text();
    // rfind with a start of 0 can match only at index 0, so this is a prefix test.
    EXPECT_EQ(help.rfind("Escriba la dirección de su panel de Tessel", 0), 0u);
    for (const char* name : {"«Crear un respaldo nuevo»", "«Eliminar»", "«Servidores SSH…»",
                             "Archivo › Ver el historial", "«Respaldar ahora»"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
    // Same paragraphs as the English text.
    auto paragraphs = [](const std::string& s) {
        // Counts the breaks plus one, so "a\n\nb" gives 2 and an empty text gives 1.
        size_t n = 1;
        for (size_t p = s.find("\n\n"); p != std::string::npos; p = s.find("\n\n", p + 2)) ++n;
        return n;
    };
    EXPECT_EQ(paragraphs(help), paragraphs(tb::HELP_EN));
    EXPECT_EQ(paragraphs(help), 5u);
    EXPECT_EQ(std::string(tb::about_text()).rfind("Respaldos de Tessel es una aplicación", 0), 0u);
    EXPECT_EQ(tb::invalid_address_note(), "Esa dirección no vale: escriba algo como panel.example.com");
}

TEST(LangEs, SpanishSizesUseADecimalComma) {
    EXPECT_EQ(tb::human(int64_t(1.5 * 1024 * 1024)), "1,5 MB");
    // Two placeholders fill the same values in both builds.
    EXPECT_EQ(tb::fmt(tb::tr("{0}: {1} databases"), {"erp", "3"}), "erp: 3 bases de datos");
    EXPECT_EQ(tb::fmt(tb::tr("Backing up {0} of {1}…"), {"2", "5"}), "Respaldando 2 de 5…");
}

TEST(LangEs, PlatformFormsInSpanish) {
    for (int i = 0; i < tb::CATALOG_FDO_SIZE; ++i) {
        const tb::PlatformEntry& e = tb::CATALOG_FDO[i];
        EXPECT_STREQ(tb::tr_on(e.key, true), e.es) << e.key;
        // An entry whose two Spanish forms are equal fails here.
        EXPECT_STRNE(tb::tr_on(e.key, false), e.es) << e.key;
    }
    EXPECT_STREQ(tb::tr_on("File/Minimize to the bar", true), "Archivo/Minimizar a la bandeja");
    EXPECT_STREQ(tb::tr_on("File/Minimize to the bar", false), "Archivo/Minimizar a la barra");
    EXPECT_EQ(std::string(tb::tr_on(tb::HELP_EN, true)).find("Windows"), std::string::npos);
}

// The plain sentence comes in the user's language, curl's line after it as curl wrote it.
TEST(LangEs, PlainCurlSentenceInSpanish) {
    const std::string raw = "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
    EXPECT_EQ(tb::plain_curl(raw), "Nada responde en esa dirección: revise la dirección y su puerto (" + raw + ")");
}
