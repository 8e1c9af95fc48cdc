// The tray icon on macOS: an NSStatusItem in the system status bar, its
// NSMenu, and the Dock icon through the activation policy. Built on macOS only.
#import <AppKit/AppKit.h>
#include <objc/runtime.h>

#include "desktop/bar.h"
#include "desktop/integration.h"
#include "desktop/tray_menu.h"
#include "lang/lang.h"

namespace bar {

namespace {
NSStatusItem* g_item = nil;  // retained while it exists
id g_target = nil;           // the shared action target, created on first use

void vel_act(id, SEL, id sender) { on_act(int32_t([(NSMenuItem*)sender tag])); }

id target() {
    if (g_target) return g_target;
    Class c = objc_allocateClassPair([NSObject class], "VelTesselBackupsTarget", 0);
    if (c) {
        class_addMethod(c, sel_registerName("velAct:"), (IMP)vel_act, "v@:@");
        objc_registerClassPair(c);
    } else {
        c = objc_getClass("VelTesselBackupsTarget");
    }
    g_target = [[c alloc] init];
    return g_target;
}

NSString* ns(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()]; }

NSMenu* build(const std::vector<tb::MenuEntry>& entries) {
    NSMenu* m = [[NSMenu alloc] init];
    [m setAutoenablesItems:NO];
    for (const tb::MenuEntry& e : entries) {
        if (e.separator) {
            [m addItem:[NSMenuItem separatorItem]];
            continue;
        }
        std::string t = e.state >= 0 ? tb::state_emoji(e.state) + "  " + e.text : e.text;
        NSMenuItem* it = [[NSMenuItem alloc] initWithTitle:ns(t)
                                                    action:(e.act ? sel_registerName("velAct:") : nil)
                                             keyEquivalent:@""];
        [it setTarget:target()];
        [it setTag:e.act];
        [it setEnabled:(e.enabled || !e.sub.empty())];
        if (!e.sub.empty()) {
            NSMenu* sub = build(e.sub);
            [it setSubmenu:sub];
            [sub release];
        }
        [m addItem:it];
        [it release];
    }
    return m;
}
}  // namespace

bool create() {
    @autoreleasepool {
        if (g_item) return true;
        g_item = [[[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength] retain];
        return g_item != nil;
    }
}

const void* item() { return (__bridge const void*)g_item; }

bool available() { return g_item != nil; }

void tip(const std::string& text) {
    @autoreleasepool {
        if (!g_item || ![g_item button]) return;
        [g_item button].toolTip = text.empty() ? nil : ns(text);
    }
}

void set(const std::string& symbol, const std::string& title) {
    @autoreleasepool {
        if (!g_item || ![g_item button]) return;
        NSStatusBarButton* b = [g_item button];
        NSImage* img = nil;
        if ([NSImage respondsToSelector:@selector(imageWithSystemSymbolName:accessibilityDescription:)]) {
            img = [NSImage imageWithSystemSymbolName:ns(symbol)
                            accessibilityDescription:ns(tb::tr("Tessel Backups"))];
            if (!img)
                img = [NSImage imageWithSystemSymbolName:@"externaldrive"
                                accessibilityDescription:ns(tb::tr("Tessel Backups"))];
        }
        if (img) {
            [img setTemplate:YES];
            [b setImage:img];
            [b setImagePosition:NSImageLeft];
            [b setTitle:ns(title)];
        } else {
            [b setTitle:ns("\u2601\ufe0e" + title)];
        }
    }
}

void menu(const std::vector<tb::MenuEntry>& entries) {
    @autoreleasepool {
        if (!g_item) return;
        NSMenu* m = build(entries);
        [g_item setMenu:m];
        [m release];
    }
}

Handler& handler() {
    static Handler h;
    return h;
}

void on_act(int32_t code) {
    if (handler()) handler()(code);
}

void dock(bool show) {
    @autoreleasepool {
        [NSApp setActivationPolicy:(show ? NSApplicationActivationPolicyRegular
                                         : NSApplicationActivationPolicyAccessory)];
        if (show) [NSApp activateIgnoringOtherApps:YES];
    }
}

void notify(const std::string& title, const std::string& text) { tb::notify_mac(title, text); }

void remove() {
    @autoreleasepool {
        if (!g_item) return;
        [[NSStatusBar systemStatusBar] removeStatusItem:g_item];
        [g_item release];
        g_item = nil;
    }
}

std::string icon_name(const std::string& symbol) { return symbol; }

std::string bus_name() { return ""; }

}  // namespace bar
