#include "panel/curl.h"

#include <unistd.h>

#include <vector>

#include "core/text.h"
#include "sys/child.h"
#include "lang/lang.h"

namespace tb {

std::atomic<int32_t>& counter() {
    static std::atomic<int32_t> n{0};
    return n;
}

std::string curl_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // A value never ends its own line: curl reads these escapes back as the characters.
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
    }
    out += '"';
    return out;
}

namespace {

// curl's exit status when an answer announced more than max-filesize.
constexpr int CURL_TOO_LARGE = 63;
constexpr size_t TRAILER_ROOM = size_t(64) << 10;

bool breaks(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// The answer's headers curl writes before the status line, in this order.
constexpr int HEADER_LINES = 5;

// Takes the lines curl writes before the status line (the answer's media type,
// content encoding, ETag, Last-Modified and Date) out of what it printed; none
// when they are not all there.
std::vector<std::string> take_headers(std::string& text) {
    size_t at[HEADER_LINES + 1];
    size_t end = text.rfind('\n');
    if (end == std::string::npos) return {};
    at[HEADER_LINES] = end;
    for (int i = HEADER_LINES; i-- > 0;) {
        if (end == 0 || (end = text.rfind('\n', end - 1)) == std::string::npos) return {};
        at[i] = end;
    }
    std::vector<std::string> out;
    for (int i = 0; i < HEADER_LINES; ++i) out.push_back(trim(text.substr(at[i] + 1, at[i + 1] - at[i] - 1)));
    text.erase(at[0], at[HEADER_LINES] - at[0]);
    return out;
}

// A header value curl can send as it stands: printable, on one line.
bool plain_value(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

std::string curl_refusal(const Req& req) {
    if (breaks(req.base) || breaks(req.path) || breaks(req.method))
        return tr("The panel address holds a line break or a NUL character, which curl cannot take: type it again");
    if (breaks(req.token))
        return tr("The token holds a line break or a NUL character, which curl cannot take: type it again");
    if (breaks(req.out))
        return fmt(tr("The file path {0} holds a line break or a NUL character, which curl cannot take: "
                      "choose another folder"),
                   {clean(req.out)});
    if (req.data.find('\0') != std::string::npos)
        return tr("The request holds a NUL character, which curl cannot take");
    return "";
}

std::string curl_config(const Req& req) {
    std::string c;
    c += "url = " + curl_quote(req.base + req.path) + "\n";
    if (req.method != "GET") c += "request = " + curl_quote(req.method) + "\n";
    c += "header = " + curl_quote("Authorization: Bearer " + req.token) + "\n";
    c += "header = \"Accept: application/json\"\n";
    // The file itself, as it is stored: no compressed transfer is asked for.
    c += "header = \"Accept-Encoding: identity\"\n";
    if (!req.data.empty() || req.method == "POST") c += "data = " + curl_quote(req.data) + "\n";
    c += "silent\nshow-error\nlocation\nconnect-timeout = 15\n";
    if (req.max_time >= 1) {
        c += "max-time = " + std::to_string(req.max_time) + "\n";
    } else {
        // No clock on long downloads: only a transfer stalled for five minutes is abandoned.
        c += "speed-limit = 1\nspeed-time = 300\n";
    }
    // An answer read into memory that announces more than the limit is not fetched at all.
    if (req.out.empty()) c += "max-filesize = " + std::to_string(ANSWER_LIMIT) + "\n";
    c += "user-agent = \"VelmoraStudio-TesselBackups/1.0\"\n";
    if (!req.out.empty()) c += "output = " + curl_quote(req.out) + "\n";
    // The rest of a file only under the validator its bytes came with: the
    // panel answers a changed file with the whole of it.
    if (!req.out.empty() && req.resume && plain_value(req.if_range)) {
        c += "header = " + curl_quote("If-Range: " + req.if_range) + "\n";
        c += "continue-at = -\n";
    }
    // After the body: the answer's media type, content encoding, validators and
    // date, one a line, and, last, its status.
    c += "write-out = \"\\n%{content_type}\\n%header{content-encoding}\\n%header{etag}\\n"
         "%header{last-modified}\\n%header{date}\\n%{http_code}\"\n";
    return c;
}

int run_curl(const std::string& config, std::string& out, const std::atomic<bool>* stop, size_t limit) {
    out.clear();
    ProcSpec spec;
    spec.argv = {::access("/usr/bin/curl", X_OK) == 0 ? "/usr/bin/curl" : "curl", "-K", "-"};
    spec.input = config;
    spec.err_to_out = true;
    spec.stop = stop;
    spec.out_limit = limit;
    Proc p = run_proc(spec);
    out = std::move(p.out);
    if (!p.started) return -1;
    if (p.stopped) return -2;
    if (p.over_limit) return -4;
    if (p.status < 0) return -3;
    return p.status == 127 ? -1 : p.status;
}

Resp parse_resp(std::string text, int code) {
    Resp r;
    std::string status_text;
    size_t lf = text.rfind('\n');
    if (lf == std::string::npos) {
        status_text = trim(text);
    } else {
        // The body stays where curl's output was read into: an answer of many
        // megabytes is not copied.
        status_text = trim(text.substr(lf + 1));
        text.resize(lf);
        r.body = std::move(text);
    }
    if (!status_text.empty() && status_text[0] >= '0' && status_text[0] <= '9') {
        int32_t v = 0;
        for (size_t i = 0; i < status_text.size() && status_text[i] >= '0' && status_text[i] <= '9'; ++i) {
            v = v * 10 + (status_text[i] - '0');
            if (v > 9999) break;  // an HTTP status has three digits; nothing longer is meaningful
        }
        r.status = v;
    }
    if (code == -4 || code == CURL_TOO_LARGE) {
        r.status = -2;
        r.body.clear();
        r.error = tr("The panel's answer is too large (over 64 MB)");
    } else if (code == -2 || code == -3) {
        r.status = -1;
        r.error = code == -2 ? tr("The transfer was stopped") : tr("curl ended unexpectedly");
    } else if (code < 0) {
        r.status = -1;
        r.error = tr("curl not found");
    } else if (r.status == 0) {
        // curl's own line is usually the last one, but some failures (a refused
        // certificate) add an explanation after it: the line that says what
        // went wrong is the last one beginning with "curl:".
        std::vector<std::string> lines = split(trim(r.body), '\n');
        std::string last = trim(lines.back());
        for (size_t i = lines.size(); i-- > 0;) {
            std::string t = trim(lines[i]);
            if (!starts(t, "curl:")) continue;
            size_t q = t.find(") ");
            last = q == std::string::npos ? t : t.substr(q + 2);
            break;
        }
        r.error = last.empty() ? tr("The panel answered something I don't understand") : last;
    }
    return r;
}

Resp http(const Req& req) {
    std::string refused = curl_refusal(req);
    if (!refused.empty()) {
        Resp r;
        r.curl = -1;
        r.error = refused;
        return r;
    }
    // The configuration, token and all, goes to curl on a pipe: it never touches a disk.
    std::string text;
    // Room past the limit for curl's own lines after the body.
    int code = run_curl(curl_config(req), text, req.stop, req.out.empty() ? ANSWER_LIMIT + TRAILER_ROOM : 0);
    std::vector<std::string> h;
    if (code >= 0) h = take_headers(text);
    h.resize(HEADER_LINES);
    Resp r = parse_resp(std::move(text), code);
    if (r.status > 0 && r.body.size() > ANSWER_LIMIT && req.out.empty()) r = parse_resp("", -4);
    r.content_type = std::move(h[0]);
    r.content_encoding = std::move(h[1]);
    r.etag = std::move(h[2]);
    r.last_modified = std::move(h[3]);
    r.date = std::move(h[4]);
    r.curl = code;
    return r;
}

std::string not_the_file(const Resp& resp) {
    const std::string encoding = lower(trim(resp.content_encoding));
    if (!encoding.empty() && encoding != "identity")
        return fmt(tr("The panel sent the backup encoded ({0}), not as the file itself"),
                   {shorten(clean(resp.content_encoding), 40)});
    const std::string type = lower(trim(resp.content_type.substr(0, resp.content_type.find(';'))));
    if (type == "text/html" || type == "application/xhtml+xml") return tr("The panel sent a web page instead of the backup");
    return "";
}

}  // namespace tb
