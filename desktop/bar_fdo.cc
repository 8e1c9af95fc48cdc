// The tray icon on a freedesktop system: a StatusNotifierItem at
// /StatusNotifierItem and its com.canonical.dbusmenu menu at /MenuBar, on the
// session bus through sd-bus. The bus is served inside FLTK's event loop: its
// descriptor is watched with Fl::add_fd and its timeouts with Fl::add_timeout.
// The tray counts as there only while the watcher has the item and says that a
// tray host (the panel that draws the icons) is registered: a watcher alone
// shows nothing, and a window hidden into it could not be brought back.
// Everything runs on the main thread; chosen entries are handed to the handler
// from a toolkit timeout, never from inside sd-bus's dispatch, so the handler
// may run nested event loops or rebuild the menu.
#include <FL/Fl.H>
#include <png.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "core/text.h"
#include "desktop/bar.h"
#include "desktop/icon_data.h"
#include "desktop/integration.h"
#include "desktop/tray_menu.h"
#include "lang/lang.h"

namespace bar {

namespace {

const char* const WATCHER = "org.kde.StatusNotifierWatcher";
const char* const ITEM_PATH = "/StatusNotifierItem";
const char* const ITEM_IFACE = "org.kde.StatusNotifierItem";
const char* const MENU_PATH = "/MenuBar";
const char* const MENU_IFACE = "com.canonical.dbusmenu";
const char* const WATCHER_PATH = "/StatusNotifierWatcher";
const uint64_t CALL_TIMEOUT_US = 5000000;
// The icons: the program's own (its desktop id, as installed in the icon theme;
// IconPixmap carries the same picture for a theme without it), a download
// under way, and the mark shown while a source is failing.
const char* const ICON_BUSY = "go-down";
const char* const ICON_ATTENTION = "dialog-warning";
const double RETRY_DELAY = 0.2;
// At RETRY_DELAY apart, 25 attempts give a starting watcher about five seconds.
const int MAX_RETRIES = 25;

// One menu entry; its id is its index, 0 is the root.
struct Node {
    tb::MenuEntry e;  // without its submenu
    // Ids rather than pointers, because the vector that holds the nodes moves them as it grows.
    std::vector<int32_t> kids;
};

struct State {
    sd_bus* bus = nullptr;
    int fd = -1;
    std::string name;
    bool registered = false;
    bool registering = false;
    bool host = false;    // the watcher says a tray host is registered
    bool asking = false;  // a question about the host is on its way
    int retries = 0;  // registrations refused by a watcher that is still starting
    std::string icon = tb::LOGIN_LABEL;
    bool attention = false;  // a source is failing: Status NeedsAttention
    std::string label;  // the short title, trimmed
    std::string tip;    // the tooltip's text, "" for the label
    std::vector<Node> nodes = std::vector<Node>(1);
    std::string key;
    uint32_t revision = 0;
    // The entries' ids on the bus: the root is 0, the others this plus their
    // place, new with each layout, so that a click a host sends with an id of
    // an older layout names nothing instead of the entry now in that place.
    int32_t id_base = 0;
    std::vector<int32_t> acts;  // chosen codes not yet handed over
};

State& st() {
    static State s;
    return s;
}

void pump();
void lost();

void on_timer(void*) { pump(); }

// Runs pump() from the toolkit's loop: after queueing signals, and whenever
// sd-bus asks for a wake-up.
void arm(double delay) {
    // Keeps at most one wake-up pending. The new one may replace an earlier bus deadline, which is
    // no loss: pump() asks the bus for its deadline again when it ends.
    Fl::remove_timeout(on_timer);
    Fl::add_timeout(delay, on_timer);
}

// CLOCK_MONOTONIC in microseconds, the clock of sd-bus's timeouts.
uint64_t mono_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

void arm_bus_timeout() {
    // The bus gives an absolute time, UINT64_MAX for none, while the toolkit wants seconds from
    // now. With t = 5000000 and now = 4750000 the delay is 0.25.
    uint64_t t = 0;
    if (!st().bus || sd_bus_get_timeout(st().bus, &t) < 0 || t == UINT64_MAX) return;
    uint64_t now = mono_us();
    // Both are unsigned, so a deadline already past must be caught before subtracting.
    arm(t > now ? double(t - now) / 1e6 : 0.0);
}

// Serves the bus until it has nothing more to do, sends what is queued and sets the next wake-up.
// Each way into the event loop, descriptor or timer, ends up here.
void pump() {
    State& s = st();
    if (!s.bus) return;
    for (;;) {
        // One call handles a single step, such as one message, and returns 0 once idle. Stopping
        // earlier could leave messages already read into memory, for which the descriptor does not
        // signal again.
        int r = sd_bus_process(s.bus, nullptr);
        if (r < 0) {
            // This closes the bus and clears s.bus, so nothing after it may touch the connection.
            lost();
            return;
        }
        if (r == 0) break;
    }
    // The descriptor is watched for reading only, so output still queued has to be pushed out
    // here.
    if (sd_bus_flush(s.bus) < 0) {
        lost();
        return;
    }
    arm_bus_timeout();
}

void on_fd(int, void*) { pump(); }

void deliver(void*) {
    std::vector<int32_t> codes;
    // Takes the list away first: a handler may run a nested loop that queues new codes, or call
    // remove(), without disturbing the loop below.
    codes.swap(st().acts);
    for (int32_t c : codes) on_act(c);
}

void queue_act(int32_t code) {
    st().acts.push_back(code);
    // Adds a timeout per code. The first to fire hands over the whole list and the others find it
    // empty.
    Fl::add_timeout(0.0, deliver);
}

std::string item_title() {
    std::string t = tb::tr("Tessel Backups");
    return st().label.empty() ? t : t + " " + st().label;
}

// The item itself: org.kde.StatusNotifierItem.

int get_str(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply, void*,
            sd_bus_error*) {
    State& s = st();
    std::string p = prop, v;
    if (p == "Category") v = "ApplicationStatus";
    else if (p == "Id") v = tb::LOGIN_LABEL;
    else if (p == "Title") v = item_title();
    else if (p == "Status") v = s.attention ? "NeedsAttention" : "Active";
    else if (p == "IconName") v = s.icon;
    else if (p == "AttentionIconName") v = ICON_ATTENTION;
    else if (p == "XAyatanaLabel") v = s.label;
    return sd_bus_message_append(reply, "s", v.c_str());
}

int get_empty_str(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                  sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "");
}

// An array with a count of 0, so no pictures follow; used for the overlay and attention icons,
// which this item does not have.
int get_pixmaps(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
    return sd_bus_message_append(reply, "a(iiay)", 0);
}

// The program's own picture in the sizes a tray draws, as ARGB32 in network
// byte order: what a tray host shows when its theme has no icon of IconName.
struct Pixmap {
    // Width and height alike, since own_pixmaps() keeps square pictures only.
    int32_t size;
    std::vector<uint8_t> argb;
};

// Decodes the built-in PNGs at the first request and keeps the result for the life of the process.
// A picture that is too large, not square or unreadable is left out, so the list may be empty.
const std::vector<Pixmap>& own_pixmaps() {
    static const std::vector<Pixmap> v = [] {
        std::vector<Pixmap> out;
        for (int i = 0; i < tb::ICON_PNG_COUNT; ++i) {
            const tb::IconPng& p = tb::ICON_PNGS[i];
            if (p.size > 64) continue;
            png_image img{};
            // libpng refuses an image structure whose version is not set before reading begins.
            img.version = PNG_IMAGE_VERSION;
            if (!png_image_begin_read_from_memory(&img, p.data, p.len)) continue;
            // This format lays the bytes out as A, R, G, B, the order the bus wants on any
            // processor. It must be set before PNG_IMAGE_SIZE, which counts bytes from it: 32 by
            // 32 takes 4096.
            img.format = PNG_FORMAT_ARGB;
            Pixmap px;
            px.size = int32_t(img.width);
            px.argb.resize(PNG_IMAGE_SIZE(img));
            if (img.width == img.height &&
                png_image_finish_read(&img, nullptr, px.argb.data(), 0, nullptr))
                out.push_back(std::move(px));
            // Needed for a picture that is not square: its reading was begun but not finished, and
            // libpng still holds memory for it.
            png_image_free(&img);
        }
        return out;
    }();
    return v;
}

// Builds an array of (width, height, bytes). After the first failure r stays negative, the
// remaining steps are skipped and sd-bus gets the error.
int get_icon_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                    sd_bus_error*) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const Pixmap& px : own_pixmaps()) {
        if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
        if (r >= 0) r = sd_bus_message_append(reply, "ii", px.size, px.size);
        // The length is in bytes, as the element type is 'y'.
        if (r >= 0) r = sd_bus_message_append_array(reply, 'y', px.argb.data(), px.argb.size());
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

int get_window(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
               sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
}

// A click on the icon opens the window (Activate); the menu comes with the other button.
int get_is_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
}

int get_menu_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                  sd_bus_error*) {
    return sd_bus_message_append(reply, "o", MENU_PATH);
}

int get_tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
    State& s = st();
    // The structure is icon name, pictures, title and text; the 0 is the count of an empty picture
    // array and takes no further argument.
    return sd_bus_message_append(reply, "(sa(iiay)ss)", s.icon.c_str(), 0,
                                 tb::tr("Tessel Backups"), (s.tip.empty() ? s.label : s.tip).c_str());
}

// A left click opens the window; the menu itself is shown by the tray host.
int item_activate(sd_bus_message* m, void*, sd_bus_error*) {
    // Queued rather than run, so the caller gets its reply before the window code starts.
    queue_act(tb::ACT_OPEN_WINDOW);
    return sd_bus_reply_method_return(m, nullptr);
}

// Answers with an empty reply, so a host that sends these clicks or scrolls does not get an
// unknown-method error.
int item_ignore(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, nullptr);
}

const sd_bus_vtable item_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", get_str, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", get_str, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", get_str, 0, 0),
    SD_BUS_PROPERTY("Status", "s", get_str, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", get_window, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", get_str, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", get_icon_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", get_empty_str, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", get_empty_str, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", get_pixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", get_str, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", get_pixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", get_empty_str, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", get_tooltip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", get_is_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", get_menu_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("XAyatanaLabel", "s", get_str, 0, 0),
    SD_BUS_PROPERTY("XAyatanaLabelGuide", "s", get_empty_str, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", item_activate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", item_ignore, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", item_ignore, 0),
    SD_BUS_METHOD("Scroll", "is", "", item_ignore, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_SIGNAL("XAyatanaNewLabel", "ss", 0),
    SD_BUS_VTABLE_END,
};

// Its menu: com.canonical.dbusmenu.

// dbusmenu reads "_" as the mark of an access key; a literal one is doubled.
std::string menu_label(const tb::MenuEntry& e) {
    // A negative state means the entry has no state mark.
    std::string t = e.state >= 0 ? tb::state_emoji(e.state) + "  " + e.text : e.text;
    std::string o;
    for (char c : t) {
        if (c == '_') o += '_';
        o += c;
    }
    return o;
}

// An empty list of names is a request for all properties.
bool wanted(const std::vector<std::string>& names, const char* n) {
    if (names.empty()) return true;
    for (const std::string& w : names)
        if (w == n) return true;
    return false;
}

// An id on the bus names an entry of the current layout.
bool known(int32_t id) {
    const int64_t at = int64_t(id) - st().id_base;
    return id == 0 || (at >= 1 && size_t(at) < st().nodes.size());
}
// The entry's place in the layout, for a known id; its id on the bus.
size_t place(int32_t id) { return id == 0 ? 0 : size_t(int64_t(id) - st().id_base); }
int32_t wire(size_t place) { return place == 0 ? 0 : int32_t(st().id_base + int64_t(place)); }

// The properties of entry id that differ from dbusmenu's defaults.
int append_props(sd_bus_message* m, int32_t id, const std::vector<std::string>& names) {
    // The id must already be checked: callers test it with known() or take it from a node's kids.
    const Node& n = st().nodes[size_t(id)];
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r < 0) return r;
    if (id == 0) {
        if (wanted(names, "children-display"))
            r = sd_bus_message_append(m, "{sv}", "children-display", "s", "submenu");
    } else if (n.e.separator) {
        // A separator has no label or state to send, just its type.
        if (wanted(names, "type")) r = sd_bus_message_append(m, "{sv}", "type", "s", "separator");
    } else {
        if (r >= 0 && wanted(names, "label"))
            r = sd_bus_message_append(m, "{sv}", "label", "s", menu_label(n.e).c_str());
        // An entry with a submenu is not reported as disabled, since the host would then not open
        // it. menu_get_property() follows the same rule.
        if (r >= 0 && !n.e.enabled && n.kids.empty() && wanted(names, "enabled"))
            r = sd_bus_message_append(m, "{sv}", "enabled", "b", 0);
        if (r >= 0 && !n.kids.empty() && wanted(names, "children-display"))
            r = sd_bus_message_append(m, "{sv}", "children-display", "s", "submenu");
    }
    if (r < 0) return r;
    return sd_bus_message_close_container(m);
}

int append_node(sd_bus_message* m, int32_t id, int depth, const std::vector<std::string>& names) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", wire(size_t(id)));
    if (r >= 0) r = append_props(m, id, names);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    if (r >= 0 && depth != 0) {
        // Copy: appending never changes the menu, but keep the loop independent of it.
        std::vector<int32_t> kids = st().nodes[size_t(id)].kids;
        for (int32_t k : kids) {
            if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
            if (r >= 0) r = append_node(m, k, depth > 0 ? depth - 1 : -1, names);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// Reads an array of strings from the message. The strings read point into the message, so they are
// copied into out.
int read_names(sd_bus_message* m, std::vector<std::string>& out) {
    int r = sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0) return r;
    const char* s = nullptr;
    while ((r = sd_bus_message_read(m, "s", &s)) > 0) out.push_back(s);
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}



// Sends a finished reply, or drops it when building failed, and gives up the caller's reference
// either way. A negative result makes sd-bus answer the call with an error.
int reply_built(sd_bus_message* reply, int r) {
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int menu_get_layout(sd_bus_message* m, void*, sd_bus_error* err) {
    int32_t parent = 0, depth = -1;
    std::vector<std::string> names;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r >= 0) r = read_names(m, names);
    if (r < 0) return r;
    if (!known(parent)) return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu entry");
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_append(reply, "u", st().revision);
    if (r >= 0) r = append_node(reply, int32_t(place(parent)), depth, names);
    return reply_built(reply, r);
}

int menu_group_props(sd_bus_message* m, void*, sd_bus_error*) {
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    int r = sd_bus_message_enter_container(m, 'a', "i");
    int32_t id = 0;
    while (r >= 0 && (r = sd_bus_message_read(m, "i", &id)) > 0) ids.push_back(id);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) r = read_names(m, names);
    if (r < 0) return r;
    if (ids.empty())
        for (size_t i = 0; i < st().nodes.size(); ++i) ids.push_back(wire(i));
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int32_t i : ids) {
        if (!known(i)) continue;
        if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append(reply, "i", i);
        if (r >= 0) r = append_props(reply, int32_t(place(i)), names);
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return reply_built(reply, r);
}

int menu_get_property(sd_bus_message* m, void*, sd_bus_error* err) {
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    if (!known(id)) return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu entry");
    const Node& n = st().nodes[place(id)];
    std::string p = name;
    if (p == "label" && id != 0 && !n.e.separator)
        return sd_bus_reply_method_return(m, "v", "s", menu_label(n.e).c_str());
    if (p == "type")
        return sd_bus_reply_method_return(m, "v", "s", n.e.separator ? "separator" : "standard");
    if (p == "enabled")
        return sd_bus_reply_method_return(m, "v", "b", int(n.e.enabled || !n.kids.empty()));
    if (p == "visible") return sd_bus_reply_method_return(m, "v", "b", 1);
    if (p == "children-display" && (id == 0 || !n.kids.empty()))
        return sd_bus_reply_method_return(m, "v", "s", "submenu");
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such property");
}

// A click on an entry that has an action of its own and can be chosen.
bool clicked(int32_t id, const std::string& event) {
    if (!known(id)) return false;
    const Node& n = st().nodes[place(id)];
    if (event == "clicked" && id != 0 && !n.e.separator && n.e.enabled && n.e.act != 0)
        queue_act(n.e.act);
    return true;
}

int menu_event(sd_bus_message* m, void*, sd_bus_error* err) {
    int32_t id = 0;
    const char* event = nullptr;
    uint32_t stamp = 0;
    int r = sd_bus_message_read(m, "is", &id, &event);
    // The event's data is of no use here, but it must be passed over to reach the timestamp behind
    // it.
    if (r >= 0) r = sd_bus_message_skip(m, "v");
    if (r >= 0) r = sd_bus_message_read(m, "u", &stamp);
    if (r < 0) return r;
    if (!clicked(id, event)) return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu entry");
    return sd_bus_reply_method_return(m, nullptr);
}

// Handles a batch of events and answers with the ids that were not known. The other events of the
// batch still take effect.
int menu_event_group(sd_bus_message* m, void*, sd_bus_error*) {
    std::vector<int32_t> bad;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0) {
        r = sd_bus_message_enter_container(m, 'r', "isvu");
        // Zero is the end of the array and leaves the loop as a success; a negative value is
        // caught after it.
        if (r <= 0) break;
        int32_t id = 0;
        const char* event = nullptr;
        uint32_t stamp = 0;
        r = sd_bus_message_read(m, "is", &id, &event);
        // A failed read can leave the pointer null, which a std::string must not be built from.
        std::string ev = event ? event : "";
        if (r >= 0) r = sd_bus_message_skip(m, "v");
        if (r >= 0) r = sd_bus_message_read(m, "u", &stamp);
        if (r >= 0) r = sd_bus_message_exit_container(m);
        if (r >= 0 && !clicked(id, ev)) bad.push_back(id);
    }
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    // The size is in bytes: two unknown ids make 8.
    r = sd_bus_message_append_array(reply, 'i', bad.data(), bad.size() * sizeof(int32_t));
    return reply_built(reply, r);
}

// Tells the host that its layout needs no refresh before showing, as menu() announces a change
// when it happens.
int menu_about_to_show(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "b", 0);
}

// Two empty arrays: no entries to refresh and no unknown ids.
int menu_about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3);
}

int get_menu_str(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply,
                 void*, sd_bus_error*) {
    // Serves two properties; whatever is not TextDirection is the Status.
    return sd_bus_message_append(reply, "s", std::string(prop) == "TextDirection" ? "ltr" : "normal");
}

int get_theme_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                   sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
}

// What the bus sees of the menu. The signatures must match what the handlers read and append:
// GetLayout, for instance, reads "ii" and then "as", and replies with a "u" followed by one node.
const sd_bus_vtable menu_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", get_menu_str, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", get_menu_str, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", get_theme_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menu_get_layout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menu_group_props, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", menu_get_property, 0),
    SD_BUS_METHOD("Event", "isvu", "", menu_event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menu_event_group, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", menu_about_to_show, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menu_about_to_show_group, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// Registration with the watcher, now and whenever a watcher appears, and
// whether the watcher has a tray host to show the item.

void retry(void*);
bool ask_host(sd_bus_slot** slot, void* out);

bool shown() { return st().registered && st().host; }

// The tray went away (its host, its watcher or the bus): bring the window back
// rather than leave it unreachable.
void gone(bool was_shown) {
    if (was_shown && !shown()) queue_act(tb::ACT_OPEN_WINDOW);
}

int on_host(sd_bus_message* reply, void* out, sd_bus_error*) {
    int on = 0;
    if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_enter_container(reply, 'v', "b") >= 0 &&
        sd_bus_message_read(reply, "b", &on) < 0)
        on = 0;
    if (out) *static_cast<int*>(out) = on ? 1 : 0;
    bool was = shown();
    st().host = on != 0;
    gone(was);
    return 0;
}

// Asks the watcher whether a host is registered; the answer arrives in on_host.
bool ask_host(sd_bus_slot** slot, void* out) {
    State& s = st();
    return sd_bus_call_method_async(s.bus, slot, WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                                    on_host, out, "ss", WATCHER, "IsStatusNotifierHostRegistered") >= 0;
}

// A host came or went, or the watcher's properties changed: its own answer decides.
int on_host_signal(sd_bus_message*, void*, sd_bus_error*) {
    if (st().registered) ask_host(nullptr, nullptr);
    return 0;
}

int on_registered(sd_bus_message* reply, void* ok, sd_bus_error*) {
    State& s = st();
    s.registering = false;
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    s.registered = e == nullptr;
    if (ok) *static_cast<int*>(ok) = s.registered ? 1 : 0;
    if (s.registered) {
        s.retries = 0;
        if (!ok) ask_host(nullptr, nullptr);
    } else if (!sd_bus_error_has_name(e, SD_BUS_ERROR_SERVICE_UNKNOWN) &&
               !sd_bus_error_has_name(e, SD_BUS_ERROR_NAME_HAS_NO_OWNER) && s.retries < MAX_RETRIES) {
        // A watcher takes its name a moment before it serves its object: ask again shortly.
        ++s.retries;
        Fl::add_timeout(RETRY_DELAY, retry);
    }
    return 0;
}

// Asks the watcher to show the item; the answer arrives in on_registered.
bool ask_watcher(sd_bus_slot** slot, void* ok) {
    State& s = st();
    // With a null slot the call belongs to the connection; otherwise the caller owns the slot and
    // can cancel the call through it.
    int r = sd_bus_call_method_async(s.bus, slot, WATCHER, "/StatusNotifierWatcher", WATCHER,
                                     "RegisterStatusNotifierItem", on_registered, ok, "s",
                                     s.name.c_str());
    // Set only if the call was queued, since otherwise no answer would come to clear the flag.
    s.registering = r >= 0;
    return r >= 0;
}

// Serves the bus until the call of slot set its answer (>= 0) or the time is up.
int wait_answer(sd_bus_slot* slot, const int& answer) {
    State& s = st();
    const uint64_t deadline = mono_us() + CALL_TIMEOUT_US;
    for (;;) {
        int r = sd_bus_process(s.bus, nullptr);
        if (r < 0 || answer >= 0) break;
        if (r > 0) continue;
        uint64_t now = mono_us();
        if (now >= deadline || sd_bus_wait(s.bus, deadline - now) < 0) break;
    }
    sd_bus_slot_unref(slot);  // cancels a call still unanswered
    return answer;
}

// Registers now and waits for the answer, serving the bus meanwhile (a
// watcher may read the item's properties before it answers), then asks
// whether a host shows it.
bool register_now() {
    State& s = st();
    sd_bus_slot* slot = nullptr;
    int ok = -1;
    if (!ask_watcher(&slot, &ok)) return false;
    s.registered = wait_answer(slot, ok) == 1;
    s.registering = false;
    if (!s.registered) return false;
    int host = -1;
    slot = nullptr;
    if (ask_host(&slot, &host)) s.host = wait_answer(slot, host) == 1;
    return shown();
}

void retry(void*) {
    State& s = st();
    // In the meantime a new watcher may have been asked or have accepted the item, and then there
    // is nothing to repeat.
    if (s.bus && !s.registered && !s.registering) ask_watcher(nullptr, nullptr);
    // The call is merely queued so far; pump() sends it.
    arm(0.0);
}

int on_watcher(sd_bus_message* m, void*, sd_bus_error*) {
    State& s = st();
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (new_owner && *new_owner) {
        s.retries = 0;
        if (!s.registering) ask_watcher(nullptr, nullptr);  // floating call
    } else {
        bool was = shown();
        s.registered = s.host = false;
        gone(was);
    }
    return 0;
}

// Queues a signal without arguments. Callers follow it with arm(0.0), so that pump() sends it.
void emit(const char* path, const char* iface, const char* member) {
    State& s = st();
    if (!s.bus) return;
    sd_bus_emit_signal(s.bus, path, iface, member, "");
}

void close_bus() {
    State& s = st();
    if (s.fd >= 0) Fl::remove_fd(s.fd);
    Fl::remove_timeout(on_timer);
    Fl::remove_timeout(retry);
    if (s.bus) sd_bus_flush_close_unref(s.bus);
    s.bus = nullptr;
    s.fd = -1;
    s.name.clear();
    s.registered = s.registering = s.host = false;
}

// The connection broke: like a tray that went away.
void lost() {
    bool was = shown();
    close_bus();
    gone(was);
}

}  // namespace

std::string icon_name(const std::string& symbol) {
    if (symbol == "arrow.down.circle") return ICON_BUSY;
    // The warning keeps the program's icon: the item says NeedsAttention and the
    // host shows AttentionIconName.
    return tb::LOGIN_LABEL;
}

bool create() {
    State& s = st();
    if (s.bus) return s.registered;
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    s.bus = bus;
    sd_bus_set_method_call_timeout(bus, CALL_TIMEOUT_US);
    s.name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // The slots live as long as the connection (floating).
    bool ok = sd_bus_add_object_vtable(bus, nullptr, ITEM_PATH, ITEM_IFACE, item_vtable, nullptr) >= 0 &&
              sd_bus_add_object_vtable(bus, nullptr, MENU_PATH, MENU_IFACE, menu_vtable, nullptr) >= 0 &&
              sd_bus_request_name(bus, s.name.c_str(), 0) >= 0 &&
              sd_bus_add_match(bus, nullptr,
                               "type='signal',sender='org.freedesktop.DBus',"
                               "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                               "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                               on_watcher, nullptr) >= 0;
    // The host's coming and going; sd-bus matches a well-known sender only at
    // the broker, so the watcher's path and interface say whose signals these are.
    for (const char* m : {"type='signal',path='/StatusNotifierWatcher',interface='org.kde.StatusNotifierWatcher',"
                          "member='StatusNotifierHostRegistered'",
                          "type='signal',path='/StatusNotifierWatcher',interface='org.kde.StatusNotifierWatcher',"
                          "member='StatusNotifierHostUnregistered'",
                          "type='signal',path='/StatusNotifierWatcher',interface='org.freedesktop.DBus.Properties',"
                          "member='PropertiesChanged',arg0='org.kde.StatusNotifierWatcher'"})
        ok = ok && sd_bus_add_match(bus, nullptr, m, on_host_signal, nullptr) >= 0;
    s.fd = ok ? sd_bus_get_fd(bus) : -1;
    if (s.fd < 0) {
        close_bus();
        return false;
    }
    Fl::add_fd(s.fd, FL_READ, on_fd);
    bool there = register_now();
    arm(0.0);  // serve whatever arrived meanwhile
    return there;
}

const void* item() { return shown() ? st().bus : nullptr; }

bool available() { return item() != nullptr; }

void tip(const std::string& text) {
    State& s = st();
    if (text == s.tip) return;
    // Stored before the check for a bus, so a text set before create() is there when the item
    // appears.
    s.tip = text;
    if (!s.bus) return;
    emit(ITEM_PATH, ITEM_IFACE, "NewToolTip");
    arm(0.0);
}

void set(const std::string& symbol, const std::string& title) {
    State& s = st();
    std::string icon = icon_name(symbol), label = tb::trim(title);
    bool attention = symbol == "exclamationmark.triangle";
    bool new_icon = icon != s.icon, new_label = label != s.label, new_status = attention != s.attention;
    s.icon = icon;
    s.label = label;
    s.attention = attention;
    if (!s.bus || (!new_icon && !new_label && !new_status)) return;
    if (new_icon) emit(ITEM_PATH, ITEM_IFACE, "NewIcon");
    if (new_status)
        sd_bus_emit_signal(s.bus, ITEM_PATH, ITEM_IFACE, "NewStatus", "s", attention ? "NeedsAttention" : "Active");
    if (new_label) {
        emit(ITEM_PATH, ITEM_IFACE, "NewTitle");
        sd_bus_emit_signal(s.bus, ITEM_PATH, ITEM_IFACE, "XAyatanaNewLabel", "ss", label.c_str(), "");
    }
    emit(ITEM_PATH, ITEM_IFACE, "NewToolTip");
    arm(0.0);
}

namespace {
// menu_key plus what it leaves out, so that any visible change rebuilds the menu.
std::string full_key(const std::vector<tb::MenuEntry>& entries) {
    // The braces around a submenu keep its entries apart from those of the level above. An enabled
    // entry "Open" with action 1 and state -1 gives etOpen|1|-1{}.
    std::string k;
    for (const tb::MenuEntry& e : entries)
        k += std::string(e.enabled ? "e" : "d") + (e.separator ? "s" : "t") + e.text + "|" +
             std::to_string(e.act) + "|" + std::to_string(e.state) + "{" + full_key(e.sub) + "}";
    return k;
}

// Numbers the entries depth first, a parent before its children. For A holding B, followed by C,
// the ids are 1, 2 and 3, the root's kids 1 and 3, and A's kid 2. The parent must already be in
// nodes.
void flatten(std::vector<Node>& nodes, const std::vector<tb::MenuEntry>& list, int32_t parent) {
    for (const tb::MenuEntry& e : list) {
        int32_t id = int32_t(nodes.size());
        Node n;
        n.e = e;
        // The kids list takes the place of the submenu, so the copy need not carry the subtree.
        n.e.sub.clear();
        nodes.push_back(n);
        // The parent is looked up by index after push_back, which may have moved the nodes.
        nodes[size_t(parent)].kids.push_back(id);
        flatten(nodes, e.sub, id);
    }
}
}  // namespace

void menu(const std::vector<tb::MenuEntry>& entries) {
    State& s = st();
    std::string key = full_key(entries);
    if (key == s.key && s.revision > 0) return;
    std::vector<Node> nodes(1);
    flatten(nodes, entries, 0);
    s.nodes.swap(nodes);
    s.key = key;
    ++s.revision;
    s.id_base = int32_t(s.revision % 100000) * 10000;
    if (!s.bus) return;
    sd_bus_emit_signal(s.bus, MENU_PATH, MENU_IFACE, "LayoutUpdated", "ui", s.revision, 0);
    arm(0.0);
}

Handler& handler() {
    static Handler h;
    return h;
}

void on_act(int32_t code) {
    // Without a handler the code is dropped.
    if (handler()) handler()(code);
}

void dock(bool) {}

void notify(const std::string& title, const std::string& text) { tb::notify_mac(title, text); }

void remove() {
    State& s = st();
    close_bus();
    // A choice made just before the removal must not reach the handler afterwards, so both the
    // codes and their pending timeouts go.
    s.acts.clear();
    Fl::remove_timeout(deliver);
}

// Set from create() on, whether or not a watcher has accepted the item.
std::string bus_name() { return st().bus ? st().name : ""; }

}  // namespace bar
