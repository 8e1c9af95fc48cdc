// The demo rows and settings the scripted window check and the pictures start from.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Device.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Image_Surface.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_draw.H>
#include <FL/fl_utf8.h>
// Xlib, pulled in by the device headers, defines Status; the window has a widget of that name.
#ifdef Status
#undef Status
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "core/json.h"
#include "core/text.h"
#include "core/times.h"
#include "sys/files.h"
#include "desktop/secrets.h"
#include "desktop/settings.h"
#include "desktop/tray_menu.h"
#include "engine/ledger.h"
#include "engine/report.h"
#include "lang/lang.h"
#include "panel/api.h"
#include "panel/curl.h"
#include "panel/plain.h"
#include "ssh/pg.h"
#include "ui/form1.h"
#include "ui/labels.h"
#include "ui/listview.h"

using tb::fmt;
using tb::tr;

namespace {

// The LL makes the sums 64-bit. The demo needs it: 2 * GB is 2147483648, one more than a 32-bit
// int can hold.
const int64_t GB = 1024LL * 1024 * 1024, MB = 1024LL * 1024;

// A daily schedule at three, one server reached by key and one by password.
void demo_settings(tb::Settings& settings, int64_t now) {
    settings.base = "https://panel.example.com";
    settings.folder = "/home/ana/Backups/Tessel";
    settings.every = 24;
    settings.hour = 3;
    // The slot is worked out from literals, not from the fields above, so a change to every or
    // hour has to be made here too.
    settings.next = tb::next_slot(now, 24, 3, 0);
    settings.last = now - 3600 * 5;
    settings.fresh = true;
    settings.fs = false;
    // Servers loaded or added earlier are dropped, so the list ends up with exactly the two below
    // however often this runs.
    settings.servers.clear();
    tb::Server srv;
    // The dump rows point at this server through src = 1, so the two numbers have to change
    // together.
    srv.id = 1;
    srv.name = "db1.example.com";
    srv.host = "db1.example.com";
    settings.servers.push_back(srv);
    tb::Server pw;
    pw.id = 2;
    pw.name = "Almacén";
    pw.host = "10.0.0.12";
    pw.user = "postgres";
    pw.port = 2222;
    pw.use_password = true;
    settings.servers.push_back(pw);
}

// Several fields follow from the id, to make the rows differ: id 1 gives backup 101, 360 MB and no
// filestore, id 2 gives backup 102, 540 MB and a filestore. The local copy and the transfer
// counters are left to the caller.
tb::Inst panel_row(int32_t id, const char* name, const char* version, bool on, int32_t state) {
    tb::Inst r;
    r.id = id;
    r.name = name;
    r.version = version;
    r.status = "running";
    r.on = on;
    r.state = state;
    r.backup_id = 100 + id;
    r.file = std::string(name) + "_2026-05-04_03-00-00.zip";
    r.created = "2026-05-04T03:00:00Z";
    r.size = (id + 1) * 180 * MB;
    r.filestore = id % 2 == 0;
    return r;
}

// The panel's instances, one in each state a run can leave or show.
void add_panel_rows(std::vector<tb::Inst>& rows, const std::string& folder, int64_t now) {
    tb::Inst r = panel_row(1, "crm-ventas", "17.0", true, tb::ST_DONE);
    r.local_time = now - 2 * 3600;
    r.local_size = r.size;
    r.local_path = folder + "/crm-ventas/" + r.file;
    rows.push_back(r);
    r = panel_row(2, "erp-produccion", "16.0", true, tb::ST_DOWNLOADING);
    r.total = 2 * GB;
    // Two fifths of the total, so the row stands at 40%. Multiplying before dividing keeps the
    // integer division from losing more than a fraction of a byte.
    r.received = r.total * 2 / 5;
    r.speed = 54 * MB;
    r.part = "/tmp/none.part";
    rows.push_back(r);
    // This row has to stay third: mode_shot builds its note about the failed run from rows[2].
    r = panel_row(3, "tienda-online", "17.0", true, tb::ST_FAILED);
    // Our sentence, then the panel's own detail, as a real 502 answer reads in either build.
    const char* detail = "the server behind it did not answer in time";
    r.error = fmt(tr("The panel answered {0}"), {"502"}) + ": " + detail;
    // The failed row still has an older copy, 26 hours old, with its own size and file name
    // instead of those of the backup that failed.
    r.local_time = now - 86400 - 3600 * 2;
    r.local_size = 360 * MB;
    r.local_path = folder + "/tienda-online/tienda-online_2026-05-03_03-00-00.zip";
    rows.push_back(r);
    r = panel_row(4, "rrhh", "15.0", true, tb::ST_QUEUED);
    r.local_time = now - 86400;
    r.local_size = 320 * MB;
    rows.push_back(r);
    rows.push_back(panel_row(5, "contabilidad", "17.0", true, tb::ST_MAKING));
    rows.push_back(panel_row(6, "intranet", "16.0", true, tb::ST_LOOKING));
    r = panel_row(7, "web-corporativa", "17.0", true, tb::ST_ALREADY);
    r.local_time = now - 1200;
    r.local_size = r.size;
    r.local_path = folder + "/web-corporativa/" + r.file;
    rows.push_back(r);
    r = panel_row(8, "pruebas", "", false, tb::ST_IDLE);
    // panel_row gives every row a file name, so the row meant to have none must clear it
    // afterwards.
    r.file.clear();
    r.status = "stopped";
    rows.push_back(r);
}

// Three databases of the first server: one dumped, one arriving, one not ticked.
void add_dump_rows(std::vector<tb::Inst>& rows, const std::string& folder, int64_t now) {
    tb::Inst d;
    // The dump rows use negative ids, which keeps them apart from the panel rows numbered 1 to 8.
    d.id = -1000001;
    d.src = 1;
    d.name = "ventas";
    d.status = "root@db1.example.com";
    d.on = true;
    d.state = tb::ST_DONE;
    d.size = 250 * MB;
    d.local_time = now - 3 * 3600;
    d.local_size = 61 * MB;
    d.local_path = folder + "/db1.example.com/ventas/ventas_2026-05-04_03-00-00.dump";
    rows.push_back(d);
    // The same object serves for all three rows, and push_back stores a copy each time. Whatever
    // is not set again carries over from the row before, such as src and status.
    d.id = -1000003;
    d.name = "nominas";
    d.state = tb::ST_DOWNLOADING;
    // A zero total beside 37 MB received shows a transfer whose final length is not known, unlike
    // the second panel row, which has both numbers.
    d.total = 0;
    d.received = 37 * MB;
    d.speed = 6 * MB;
    d.part = "/tmp/none.dump.part";
    rows.push_back(d);
    // Without this the idle row below would inherit the part file and the counters of the dump
    // under way.
    d.part.clear();
    d.received = d.speed = 0;
    d.id = -1000002;
    d.name = "compras";
    d.on = false;
    d.state = tb::ST_IDLE;
    d.size = 90 * MB;
    d.local_time = 0;
    d.local_path.clear();
    rows.push_back(d);
}

}  // namespace

// The settings come first because the rows build their paths from settings.folder. Old rows are
// cleared, then eight panel rows and three dumps go in, in an order mode_shot relies on. The run's
// own counters are not touched: mode_shot sets running, run_total and run_pos after this call.
void Form1::demo(int64_t now) {
    demo_settings(settings, now);
    token = "demo-token";
    rows.clear();
    add_panel_rows(rows, settings.folder, now);
    add_dump_rows(rows, settings.folder, now);
    fix_rel();
    connected = true;
}

