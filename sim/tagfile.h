// The tag file: a small text file that lists the simulated module's tags,
// one a line, with their EPC and, where wanted, their memory contents,
// passwords and lock state. uhf-sim reads it for --tag-file; tests and the
// tool may read one just as well. The format (see README.md):
//
//     # comment; blank lines are skipped
//     E2001122334455667788AABB
//     300833B2DDD9014000000000  tid=E2801105200000000000ABCD  user=DEADBEEF
//     1234  access=12345678 kill=87654321 lock=user:secured,epc:permaopen
//     -     killed
//     E200  present=1-3,5.5-6
//
// The first field is the EPC in hex (an even number of bytes, at most 62;
// "-" for none), then fields of the form key=value, in any order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model.h"

namespace uhfsim {

// Parses the text of a tag file. False, with "line N: why" in `error`, on
// the first line that is not understood; `tags` is then left unchanged.
bool ParseTags(std::string_view text, std::vector<Tag>* tags, std::string* error);
// Reads and parses the file at `path`; errors name the file.
bool LoadTagFile(const std::string& path, std::vector<Tag>* tags, std::string* error);
// The tags in the tag-file format, one a line, so that a population (the
// random one, say) can be saved, edited and loaded again.
std::string FormatTags(const std::vector<Tag>& tags);

}  // namespace uhfsim
