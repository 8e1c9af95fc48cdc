#include "panel/curl.h"

#include <cstdio>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include "core/text.h"
#include "desktop/files.h"
#include "lang/lang.h"

namespace tb {

std::atomic<int32_t>& counter() {
    static std::atomic<int32_t> n{0};
    return n;
}

std::string curl_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n' || c == '\r') continue;  // a value never ends its own line
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string curl_config(const Req& req) {
    std::string c;
    c += "url = " + curl_quote(req.base + req.path) + "\n";
    if (req.method != "GET") c += "request = " + curl_quote(req.method) + "\n";
    c += "header = " + curl_quote("Authorization: Bearer " + req.token) + "\n";
    c += "header = \"Accept: application/json\"\n";
    if (!req.data.empty() || req.method == "POST") c += "data = " + curl_quote(req.data) + "\n";
    c += "silent\nshow-error\nlocation\nconnect-timeout = 15\n";
    if (req.max_time >= 1) {
        c += "max-time = " + std::to_string(req.max_time) + "\n";
    } else {
        // No clock on long downloads: only a transfer stalled for five minutes is abandoned.
        c += "speed-limit = 1\nspeed-time = 300\n";
    }
    c += "user-agent = \"VelmoraStudio-TesselBackups/1.0\"\n";
    if (!req.out.empty()) c += "output = " + curl_quote(req.out) + "\n";
    if (!req.out.empty() && req.resume) c += "continue-at = -\n";
    c += "write-out = \"\\n%{http_code}\"\n";
    return c;
}

int run_capture(const std::string& cfg_path, std::string& out) {
    out.clear();
    std::string prog = ::access("/usr/bin/curl", X_OK) == 0 ? "/usr/bin/curl" : "curl";
    std::string cmd = prog + " -K " + sh_quote(cfg_path) + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (st == -1 || !WIFEXITED(st)) return -1;
    int code = WEXITSTATUS(st);
    return code == 127 ? -1 : code;
}

Resp parse_resp(const std::string& text, int code) {
    Resp r;
    std::string status_text;
    size_t lf = text.rfind('\n');
    if (lf == std::string::npos) {
        status_text = trim(text);
    } else {
        r.body = text.substr(0, lf);
        status_text = trim(text.substr(lf + 1));
    }
    if (!status_text.empty() && status_text[0] >= '0' && status_text[0] <= '9') {
        int32_t v = 0;
        for (size_t i = 0; i < status_text.size() && status_text[i] >= '0' && status_text[i] <= '9'; ++i) {
            v = v * 10 + (status_text[i] - '0');
            if (v > 9999) break;  // an HTTP status has three digits; nothing longer is meaningful
        }
        r.status = v;
    }
    if (code < 0) {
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
    std::string dir = config_dir();
    make_dirs(dir);
    std::string cfg = join(dir, "req-" + std::to_string(int64_t(std::time(nullptr))) + "-" +
                                    std::to_string(counter().fetch_add(1)) + ".cfg");
    hold_file(cfg);
    if (!write_private(cfg, curl_config(req))) {
        drop_file(cfg);
        Resp r;
        r.error = fmt(tr("I can't write to the folder {0}"), {dir});
        return r;
    }
    std::string text;
    int code = run_capture(cfg, text);
    drop_file(cfg);
    return parse_resp(text, code);
}

}  // namespace tb
