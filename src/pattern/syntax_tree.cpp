// The table of ASCII classes that bracketed classes name with [:name:].
#include "pattern/syntax_tree.h"

namespace tarnwell::pattern::parsing {

// Builds the class table on the first call and returns the same vector by reference from then on,
// so a position in it keeps its meaning for the whole run.
const std::vector<AsciiClass>& ascii_classes() {
  // Ranges include both ends and ascend without overlap; punct needs four because digits and
  // letters lie between them.
  static const std::vector<AsciiClass> table = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0x00, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0x00, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  return table;
}

}  // namespace tarnwell::pattern::parsing
