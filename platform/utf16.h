// UTF-8 and the UTF-16 of the Windows wide API, converted both ways without loss.

#ifndef ZEMRA_PLATFORM_UTF16_H_
#define ZEMRA_PLATFORM_UTF16_H_

#include <string>
#include <string_view>

namespace zemra {

// Conversions between the program's UTF-8 text and the UTF-16 of the Windows wide API.
// Windows file names are any sequence of 16-bit units, unpaired surrogates included, so
// those are carried through UTF-8 as their own three-byte forms (as WTF-8 does): every
// name read from the command line converts back to the very same units.

// UTF-16 to UTF-8. Pairs become one four-byte character; an unpaired surrogate keeps
// its value in three bytes.
std::string utf16_to_utf8(std::u16string_view text);

// UTF-8 to UTF-16, the inverse of utf16_to_utf8. A byte that starts no well-formed
// character (a stray continuation byte, a cut-short or overlong sequence) becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_UTF16_H_
