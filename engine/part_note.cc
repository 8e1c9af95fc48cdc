/*
 * Keeps a small tab-separated record beside a partial download and decides whether its bytes may
 * be resumed. An answer's headers go through keep_validators into a PartNote, write_note stores
 * it, read_note loads it again, and if_range_of turns it into the header value for the resume. The
 * form checks strong_etag and http_date run again at each of these steps, so a value damaged on
 * the way is dropped, not sent.
 */
#include "engine/part_note.h"

#include <ctime>
#include <vector>

#include "core/text.h"
#include "sys/files.h"

namespace tb {

namespace {

constexpr int64_t NOTE_LIMIT = 4096;
// A date stands for the bytes only when the answer came this long after it.
constexpr int64_t DATE_MARGIN_S = 60;

// A strong entity tag: a quoted string of visible characters, no "W/" before it.
bool strong_etag(const std::string& s) {
    // The length test comes first because a lone quote would pass as both the opening and the
    // closing one.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Refusing everything below 0x21 also keeps tabs and newlines out, which would split the
        // note's own fields and lines.
        if (c < 0x21 || c == '"' || c == 0x7f) return false;
    }
    return true;
}

// Reads exactly n digits from position at, or gives -1 at the first other character. It does not
// check the length, so the caller must have done so.
int digits(const std::string& s, size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

std::string note_path(const std::string& part) { return part + ".note"; }

bool read_note(const std::string& path, PartNote& n) {
    std::string text;
    if (!read_file(path, text, NOTE_LIMIT)) return false;
    bool any = false;
    for (const std::string& line : split(text, '\n')) {
        std::vector<std::string> f = split(line, '\t');
        if (f.size() < 2) continue;
        // Only this line makes the note count as one; the other fields may be absent and keep the
        // caller's values.
        if (f[0] == "backup") n.backup = int32_t(to_ll(f[1])), any = true;
        else if (f[0] == "name") n.name = f[1];
        else if (f[0] == "size") n.size = to_ll(f[1]);
        else if (f[0] == "created") n.created = f[1];
        // A validator cut short or not of its form is none.
        else if (f[0] == "etag") n.etag = strong_etag(f[1]) ? f[1] : "";
        else if (f[0] == "modified") n.modified = http_date(f[1]) >= 0 ? f[1] : "";
    }
    return any;
}

bool write_note(const std::string& path, const PartNote& n) {
    // The validators come last: a note cut short by a full disk loses them
    // first, and then only says the bytes cannot be resumed.
    std::string text = "backup\t" + std::to_string(n.backup) + "\nname\t" + clean(n.name) + "\nsize\t" +
                       std::to_string(n.size) + "\ncreated\t" + clean(n.created) + "\n";
    if (strong_etag(n.etag)) text += "etag\t" + n.etag + "\n";
    if (http_date(n.modified) >= 0) text += "modified\t" + n.modified + "\n";
    return write_private(path, text);
}

void keep_validators(const Resp& r, PartNote& n) {
    n.etag = strong_etag(r.etag) ? r.etag : "";
    const int64_t modified = http_date(r.last_modified);
    const int64_t sent = http_date(r.date);
    // With Last-Modified at 10:00:00, a Date of 10:00:59 drops the date and 10:01:00 keeps it.
    // Without a readable Date nothing is kept.
    n.modified = modified >= 0 && sent >= 0 && sent - modified >= DATE_MARGIN_S ? r.last_modified : "";
}

std::string if_range_of(const PartNote& n) {
    if (strong_etag(n.etag)) return n.etag;
    if (http_date(n.modified) >= 0) return n.modified;
    return "";
}

int64_t http_date(const std::string& s) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static const char* const days = "MonTueWedThuFriSatSun";
    static const char* const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // The exact length is tested first, so the fixed positions read here and by digits below
    // exist.
    if (s.size() != 29 || s.compare(3, 2, ", ") != 0 || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s[19] != ':' || s[22] != ':' || s.compare(25, 4, " GMT") != 0)
        return -1;
    bool day_name = false;
    for (int i = 0; i < 7; ++i) day_name = day_name || s.compare(0, 3, days + 3 * i, 3) == 0;
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (s.compare(8, 3, months + 3 * i, 3) == 0) month = i;
    const int day = digits(s, 5, 2), year = digits(s, 12, 4);
    const int hh = digits(s, 17, 2), mm = digits(s, 20, 2), ss = digits(s, 23, 2);
    if (!day_name || month < 0 || day < 1 || day > 31 || year < 1970 || hh < 0 || hh > 23 || mm < 0 || mm > 59 ||
        ss < 0 || ss > 60)
        return -1;
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hh;
    t.tm_min = mm;
    t.tm_sec = ss;
    // timegm reads the fields as UTC, as GMT demands; mktime would shift them by the local zone.
    return int64_t(timegm(&t));
}

}  // namespace tb
