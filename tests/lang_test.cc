/*
 * Checks the text catalogue as the English build uses it: lookups, long texts and number
 * formatting. An entry's English text is also its key. tr_on() takes a flag that selects the
 * freedesktop wording, while tr() uses the wording of the platform it is built for. The tables are
 * walked in full, so new entries are covered without a change here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/text.h"
#include "lang/catalog.h"
#include "lang/lang.h"

TEST(Lang, EnglishBuildShowsTheEnglishColumn) {
    EXPECT_FALSE(tb::lang_es());
    EXPECT_STREQ(tb::lang_code(), "en");
    for (int i = 0; i < tb::CATALOG_SIZE; ++i)
        EXPECT_STREQ(tb::tr_on(tb::CATALOG[i].en, false), tb::CATALOG[i].en) << "entry " << i;
    for (int i = 0; i < tb::CATALOG_SAME_SIZE; ++i)
        EXPECT_STREQ(tb::tr(tb::CATALOG_SAME[i]), tb::CATALOG_SAME[i]);
    // A null key gives an empty string, so callers may use the result as text without a check.
    EXPECT_STREQ(tb::tr(static_cast<const char*>(nullptr)), "");
}

TEST(Lang, EnglishLongTexts) {
    std::string help = tb::help_text();
    EXPECT_EQ(help.rfind("Type the address of your Tessel panel", 0), 0u);
    EXPECT_NE(help.find("token is enough). “Delete” removes"), std::string::npos);
    EXPECT_NE(help.find("\n\n“SSH servers…” adds Linux servers"), std::string::npos);
    EXPECT_NE(std::string(tb::about_text()).find("FLTK"), std::string::npos);
    EXPECT_NE(std::string(tb::about_text()).find("StatusNotifierItem"), std::string::npos);
    EXPECT_EQ(tb::invalid_address_note(),
              "That address is not valid: type something like panel.example.com");
}

TEST(Lang, EnglishSizesUseADecimalPoint) {
    // 1.5 times 1,048,576 is 1,572,864 bytes, a whole number, so the cast loses nothing and one
    // decimal gives 1.5.
    EXPECT_EQ(tb::human(int64_t(1.5 * 1024 * 1024)), "1.5 MB");
    EXPECT_EQ(tb::fmt(tb::tr("{0}: {1} databases"), {"erp", "3"}), "erp: 3 databases");
}

// The freedesktop build speaks of the keyring and the tray; the macOS build keeps its texts.
TEST(Lang, PlatformFormsInEnglish) {
    for (int i = 0; i < tb::CATALOG_FDO_SIZE; ++i) {
        const tb::PlatformEntry& e = tb::CATALOG_FDO[i];
        EXPECT_STREQ(tb::tr_on(e.key, true), e.en) << e.key;
        EXPECT_STREQ(tb::tr_on(e.key, false), e.key) << e.key;
#ifndef __APPLE__
        // On macOS tr() returns the key instead, so the check is left out there.
        EXPECT_STREQ(tb::tr(e.key), e.en) << e.key;
#endif
    }
    EXPECT_STREQ(tb::tr_on("File/Minimize to the bar", true), "File/Minimize to the tray");
    const std::string help = tb::tr_on(tb::HELP_EN, true);
    EXPECT_NE(help.find("keyring"), std::string::npos);
    EXPECT_EQ(help.find("Keychain"), std::string::npos);
    EXPECT_EQ(help.find("Windows"), std::string::npos);
    EXPECT_NE(std::string(tb::tr_on("I can't find the ssh program (on Windows: Settings › Apps › Optional "
                                    "features › OpenSSH Client)", true))
                  .find("sudo apt install openssh-client"),
              std::string::npos);
}
