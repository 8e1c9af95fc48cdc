// What a partial download's note may keep of an answer as the validator of its
// bytes, and what a resume then sends as If-Range.
#include "engine/part_note.h"

#include <gtest/gtest.h>

using namespace tb;

// Each row gives an answer's ETag, Last-Modified and Date, then the two values the note must hold
// and the If-Range built from them. When both validators are kept, as in the first row, the ETag
// is the one sent. A modified date counts once it is at least 60 seconds older than the answer's
// Date: 03:00:00 against 03:01:00 is kept, against 03:00:59 it is dropped.
TEST(PartNote, ValidatorsAnAnswerLeaves) {
    const std::string old_date = "Sun, 04 Jan 2026 03:00:00 GMT";
    struct {
        const char* what;
        std::string etag, modified, date;
        std::string kept_etag, kept_modified, if_range;
    } rows[] = {
        {"a strong ETag and an old date", "\"v1\"", old_date, "Sat, 02 Jan 2027 07:00:00 GMT", "\"v1\"", old_date,
         "\"v1\""},
        {"a weak ETag is no validator of bytes", "W/\"v1\"", "", "Sat, 02 Jan 2027 07:00:00 GMT", "", "", ""},
        {"an ETag without its quotes", "v1", "", "", "", "", ""},
        {"an ETag with a space in it", "\"v 1\"", "", "", "", "", ""},
        {"an ETag with a quote inside", "\"v\"1\"", "", "", "", "", ""},
        {"a date a minute before the answer", "", "Sun, 04 Jan 2026 03:00:00 GMT", "Sun, 04 Jan 2026 03:01:00 GMT",
         "", old_date, old_date},
        {"a date within the answer's minute", "", "Sun, 04 Jan 2026 03:00:00 GMT", "Sun, 04 Jan 2026 03:00:59 GMT",
         "", "", ""},
        {"a date after the answer's", "", "Sun, 04 Jan 2026 03:00:00 GMT", "Sun, 04 Jan 2026 02:00:00 GMT", "", "",
         ""},
        {"a date and no Date to weigh it by", "", old_date, "", "", "", ""},
        {"a date in the obsolete form", "", "Sunday, 04-Jan-26 03:00:00 GMT", "Sat, 02 Jan 2027 07:00:00 GMT", "", "",
         ""},
        {"a date that is no date", "", "Sun, 34 Jan 2026 03:00:00 GMT", "Sat, 02 Jan 2027 07:00:00 GMT", "", "", ""},
        {"nothing said", "", "", "", "", "", ""},
    };
    for (const auto& r : rows) {
        Resp answer;
        answer.etag = r.etag;
        answer.last_modified = r.modified;
        answer.date = r.date;
        PartNote note;
        // The note starts with values from an earlier answer, so a row that expects empty strings
        // proves that keep_validators clears what it cannot replace, rather than leaving an old
        // validator beside new bytes.
        note.etag = "\"stale\"";
        note.modified = old_date;
        keep_validators(answer, note);
        EXPECT_EQ(note.etag, r.kept_etag) << r.what;
        EXPECT_EQ(note.modified, r.kept_modified) << r.what;
        EXPECT_EQ(if_range_of(note), r.if_range) << r.what;
    }
    // One minute past the epoch gives 60, so the result is in seconds and is read as GMT, whatever
    // the machine's time zone.
    EXPECT_EQ(http_date("Thu, 01 Jan 1970 00:01:00 GMT"), 60);
    EXPECT_EQ(http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
}
