// The note kept beside a partial download (NAME.part.note, owner-only): which
// backup its bytes are part of, and the validator they came under, so that only
// the rest of those very bytes is ever added to them.
#pragma once
#include <cstdint>
#include <string>

#include "panel/req.h"

namespace tb {

struct PartNote {
    int32_t backup = 0;
    std::string name;      // the backup's file name, as the panel lists it
    int64_t size = 0;      // its announced size
    std::string created;   // its creation date text, as the panel lists it
    std::string etag;      // the strong ETag of the answer the bytes came with; "" none
    std::string modified;  // that answer's Last-Modified, when it may stand for the bytes; "" none
};

std::string note_path(const std::string& part);
// False when there is no note, or nothing in it names a backup.
bool read_note(const std::string& path, PartNote& note);
// Owner-only, as the download it describes. False when it could not be written.
bool write_note(const std::string& path, const PartNote& note);
// Takes the answer's validators into the note, or clears them: a strong ETag,
// and a Last-Modified date the answer's own Date shows to be a minute older at
// least (a file changed twice within its date's second could not be told apart).
void keep_validators(const Resp& answer, PartNote& note);
// What a resume of these bytes sends as If-Range: the ETag, else the date; ""
// when the note holds no validator, and the bytes cannot be resumed safely.
std::string if_range_of(const PartNote& note);
// Seconds since the epoch of an HTTP date in its one modern form
// ("Sun, 06 Nov 1994 08:49:37 GMT"); -1 for anything else.
int64_t http_date(const std::string& text);

}  // namespace tb
