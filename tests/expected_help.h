// The help screen as the tests expect it, written out by hand.

#ifndef ZEMRA_TESTS_EXPECTED_HELP_H_
#define ZEMRA_TESTS_EXPECTED_HELP_H_

namespace zemra {

// The help screen as users and their scripts see it, byte for byte; written out here
// rather than taken from the program, so that a change to it fails the tests.
inline constexpr const char* EXPECTED_HELP =
    "Zemra by Quorvant Software\n"
    "version 1.000.1 (Aug 10 2001)\n"
    "Usage:\n"
    "zemra [<files...>] [-s?]\n"
    "(duplicate sequential lines will be removed from file(s)).\n"
    "Switches:\n"
    "   -sN       split file in N files\n"
    "   -k        create new file(s) (*.zem)\n"
    "   -?        this screen\n";

}  // namespace zemra

#endif  // ZEMRA_TESTS_EXPECTED_HELP_H_
