// Turns arbitrary bytes (user captions: symbol names may hold anything) into
// the contents of a DOT double-quoted string that Graphviz shows as the same
// text. Boost's escape_dot_string is not enough: it escapes quotes only, so a
// trailing backslash ends the string early and "\n" or "\N" in a name is read
// by Graphviz as a line break or the node's id.
//
//   byte(s)                         written as        shown as
//   "                               \"                the quote
//   \                               \\                the backslash
//   newline                         \n                a line break
//   other control bytes, DEL        \\xHH             the text \xHH
//   valid UTF-8 sequence            itself            itself
//   byte of no valid sequence       U+FFFD            the replacement mark
//
// Graphviz reads its input as UTF-8 and rejects malformed sequences, hence
// the replacement; NUL would end Graphviz's C strings, hence \\xHH.
#pragma once

#include <string>
#include <string_view>

namespace vor::rt::dot {

std::string quoted(std::string_view text);

}  // namespace vor::rt::dot
