/*
 * Keeps the help screen as one constant text and hands it to the console in a single call.
 */
#include "cli/help.h"

#include "platform/console.h"

namespace zemra {

// The view is of a string literal, so it stays valid throughout the run.
std::string_view help_text() {
  return "Zemra by Quorvant Software\n"
         "version 1.000.1 (Aug 10 2001)\n"
         "Usage:\n"
         "zemra [<files...>] [-s?]\n"
         "(duplicate sequential lines will be removed from file(s)).\n"
         "Switches:\n"
         "   -sN       split file in N files\n"
         "   -k        create new file(s) (*.zem)\n"
         "   -?        this screen\n";
}

bool print_help(Console* console) {
  return console->out(help_text());
}

}  // namespace zemra
