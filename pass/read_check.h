// The check, after the last read, that an input beside which a result goes is as it was read.

#ifndef ZEMRA_PASS_READ_CHECK_H_
#define ZEMRA_PASS_READ_CHECK_H_

#include <cstdint>

#include "pass/read_hash.h"
#include "pass/utf16_text.h"
#include "platform/file_system.h"

namespace zemra {

// What a pass asks of its input once it has read the last byte it reads.
enum class ReadCheck {
  // Only that it was not cut below what was read: in place, the commit checks the rest.
  kNotCut,
  // That it is as it was read, which its watch tells (a read lease): any change fails.
  kWatched,
  // That it is as it was read by its size and times, or else that it only grew: the
  // bytes read are read back against a hash taken as they were read. No hash is taken of
  // an input that cannot be read back (a pipe), whose look never shows a change.
  kHashed,
};

// Whether the input still holds what a pass read: `bytes_read` bytes from its start, whose
// hash is `read` (nullptr when none was taken), in the text form `encoding`. Ok when its
// look shows no change. Otherwise ok only when the hash was taken, the input holds at least
// those bytes, they read back the same, and they end at a line end (or are empty, or are
// the UTF-16 mark alone): what a writer appending whole lines leaves, never half a line.
// Else SOURCE_CHANGED, or the reason of a look or read back that failed.
// Before the end of the read (`at_end` false) the bytes read need not end at a line end.
Status check_as_read(ReadableFile* input, uint64_t bytes_read, const ReadHash* read,
                     TextEncoding encoding, bool at_end = true);

}  // namespace zemra

#endif  // ZEMRA_PASS_READ_CHECK_H_
