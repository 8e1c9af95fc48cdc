// Plain sentences for curl's own failure lines: what a person can do about the
// common ones, in the user's language, with curl's raw line kept after it.
#pragma once
#include <string>

namespace tb {

// The sentence for a request that got no answer; raw is curl's line without
// its "curl: (N) " prefix. Unknown failures keep the general sentence.
std::string plain_curl(const std::string& raw);

}  // namespace tb
