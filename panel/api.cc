#include "panel/api.h"

#include <climits>
#include <map>

#include "core/text.h"
#include "sys/files.h"
#include "lang/lang.h"
#include "panel/plain.h"
#include "panel/curl.h"

namespace tb {

std::string normalize_base(const std::string& text) {
    std::string t = trim(text);
    if (t.empty() || t.find(' ') != std::string::npos) return "";
    std::string low = lower(t);
    if (!starts(low, "http://") && !starts(low, "https://")) t = "https://" + t;
    while (!t.empty() && t.back() == '/') t.pop_back();
    if (ends(lower(t), "/api")) {
        t.resize(t.size() - 4);
        while (!t.empty() && t.back() == '/') t.pop_back();
    }
    size_t p = t.find("://");
    if (p == std::string::npos) return "";  // nothing but a scheme was typed
    std::string rest = lower(t.substr(p + 3));
    // Lower case serves the test alone; the address goes back with its letters as typed.
    if (rest.find('.') != std::string::npos || rest.find("localhost") != std::string::npos) return t;
    return "";
}

// The result refers into json, which must outlive it. It need not be an array, so callers check
// for type 4.
const J& rows_of(const J& json) {
    if (json.type == 5) {
        const J& r = json["results"];
        if (r.type == 4) return r;
    }
    return json;
}

// Texts the panel sends are kept to a sane length where we store them: no name,
// file name or sentence of a real panel comes near, and a hostile one cannot make
// every later start measure, draw and save megabytes.
constexpr size_t NAME_CAP = 512;
constexpr size_t WORD_CAP = 128;  // versions, states, dates
constexpr size_t DETAIL_CAP = 300;

// An id of the panel: a number or a numeric string; one that does not fit is no id.
static int32_t id_of(const J& v) {
    // Read as 64 bits so the range check comes before narrowing: 2147483648 gives 0 instead of
    // wrapping to a negative id, the range that server databases use.
    int64_t n = v.ll();
    return n >= 1 && n <= INT32_MAX ? int32_t(n) : 0;
}

std::vector<Inst> parse_instances(const J& json) {
    std::vector<Inst> out;
    const J& rows = rows_of(json);
    if (rows.type != 4) return out;
    reserve_long(out, rows.list.size());
    for (const J& e : rows.list) {
        if (e.type != 5) continue;
        Inst r;
        r.id = id_of(e["id"]);
        r.name = shorten(clean(e["name"].str()), NAME_CAP);
        // The name is tested after cleaning, so the row is judged by the text that would be
        // stored.
        if (r.id < 1 || r.name.empty()) continue;
        r.version = shorten(clean(e["odoo_version"].str()), WORD_CAP);
        r.status = shorten(clean(e["status"].str()), WORD_CAP);
        out.push_back(std::move(r));
    }
    return out;
}

// Accepts a flag sent as boolean, number or text. The text match is exact, so "True" counts as
// false, as does a null.
static bool truthy(const J& v) {
    switch (v.type) {
    case 1: return v.boolean;
    case 2: return v.number != 0;
    case 3: return v.text == "1" || v.text == "true";
    default: return false;
    }
}

std::vector<Backup> parse_backups(const J& json) {
    std::vector<Backup> out;
    const J& rows = rows_of(json);
    if (rows.type != 4) return out;
    for (const J& e : rows.list) {
        if (e.type != 5) continue;
        Backup b;
        b.id = id_of(e["id"]);
        b.filename = shorten(e["filename"].str(), NAME_CAP);
        if (b.id < 1 || b.filename.empty()) continue;
        b.instance = shorten(e["instance"].str(), NAME_CAP);
        b.created_at = shorten(e["created_at"].str(), WORD_CAP);
        b.size = e["file_size"].ll();
        b.include_filestore = truthy(e["include_filestore"]);
        out.push_back(std::move(b));
    }
    return out;
}

// Dates are compared as text, which gives time order only if they share one fixed-width layout,
// largest unit first: "10" sorts before "9". On a tie the earlier index stays.
int newest(const std::vector<Backup>& backups) {
    int best = -1;
    for (size_t i = 0; i < backups.size(); ++i)
        if (best < 0 || backups[i].created_at > backups[size_t(best)].created_at) best = int(i);
    return best;
}

std::string task_error(const J& task) {
    const J& result = task["result"];
    std::string reason = result.type == 3 ? result.text : result["error"].str();
    if (trim(reason).empty()) {
        reason.clear();
        // Each non-blank line replaces the one before, so the last wins: "start\nno space\n\n"
        // gives "no space".
        for (const std::string& line : split(task["log"].str(), '\n')) {
            std::string t = trim(line);
            if (!t.empty()) reason = t;
        }
    }
    reason = clean(reason);
    return shorten(reason, 200);
}

std::string http_error(const Resp& resp, bool making) {
    switch (resp.status) {
    case 0: return plain_curl(resp.error);
    case -1: return tr("curl not found");
    case -2: return resp.error;  // refused here, the sentence says why
    case 401:
        return tr("The panel does not accept the token: it may be mistyped, expired or missing two-step verification");
    case 403:
        return making ? tr("The token is read-only and can't make backups: untick “Make a new backup” or use another token")
                      : tr("The token has no permission for the backups of this instance");
    case 404: return tr("The panel can't find it (is the address right?)");
    case 429: return tr("The panel asks to wait a little: too many requests");
    default: break;
    }
    std::string s = fmt(tr("The panel answered {0}"), {std::to_string(resp.status)});
    J j;
    if (parse_json(resp.body, j)) {  // blanks around it are JSON's own: no trimmed copy
        std::string detail = shorten(clean(j["detail"].str()), DETAIL_CAP);
        if (!detail.empty()) s += ": " + detail;
    }
    return s;
}

Ev fetch_instances(const std::string& base, const std::string& token) {
    Ev ev;
    ev.kind = EV_ROWS;
    ev.src = 0;
    Req req;
    req.base = base;
    req.token = token;
    req.path = "/api/instances/";
    Resp resp = http(req);
    if (resp.status == 200) {
        J j;
        if (parse_json(resp.body, j)) ev.rows = parse_instances(j);
        else ev.error = tr("The panel answered something I don't understand");
        // Rows are told apart by their id: of two instances with one id, the
        // first is kept, so neither can save its backups under the other.
        std::map<int32_t, std::string> first;
        size_t w = 0;
        for (size_t i = 0; i < ev.rows.size(); ++i) {
            Inst& r = ev.rows[i];
            auto [it, added] = first.try_emplace(r.id, r.name);
            if (!added) {
                if (ev.note.empty())
                    ev.note = fmt(tr("The panel lists two instances with the id {0} ({1} and {2}): only {1} is backed up"),
                                  {std::to_string(r.id), it->second, r.name});
                continue;
            }
            if (w != i) ev.rows[w] = std::move(r);
            ++w;
        }
        ev.rows.resize(w);
    } else {
        ev.error = http_error(resp, false);
    }
    return ev;
}

}  // namespace tb
