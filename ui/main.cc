// Program entry: settle the language (maybe handing over to the other build),
// answer a command-line action without opening a display, or run the main
// window and hand over after it closed on a language switch.
#include <FL/Fl.H>

#include "sys/files.h"
#include "desktop/integration.h"
#include "forms/vel.h"
#include "forms/vel_lang.h"
#include "ui/headless.h"
#include "ui/form1.h"

int main(int argc, char** argv) {
    tb::guard_writes();
    tb::set_args(argc, argv);
    // Every argument is the program's or the toolkit's: anything else is refused
    // by the build that was started, before any window or hand-over.
    if (int bad = vel_args(argc, argv, tb::cli_option)) return tb::cli_refuse(argv[0], argv[bad]);
    if (tb::cli_help(tb::args()))
        vel_lang_settle_help();
    else
        vel_lang_settle();
    int cli = tb::cli_main(tb::args());
    if (cli >= 0) return cli;
    vel_stock_labels();
    Fl::add_timeout(0, vel_lang_add_menu);
    int result = vel_run<Form1>(argc, argv);
    if (!vel_lang_target.empty()) vel_lang_launch(vel_lang_target);
    return result;
}
