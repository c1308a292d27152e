/*
 * Moves a text that needs more room into a larger heap block.
 */
#include "moduleserver/diagnostics/stacktext.h"

#include <algorithm>

namespace ovra::moduleserverlib {

void StackText::Grow(size_t more) {
  const size_t used = static_cast<size_t>(end - begin);
  // Doubling keeps repeated appends cheap, but a larger need wins: capacity 64 with 60 used and
  // 100 more gives 160.
  const size_t capacity = std::max(2 * static_cast<size_t>(limit - begin), used + more);
  auto grown = std::make_unique<char[]>(capacity);
  std::memcpy(grown.get(), begin, used);
  // Only after the copy, as `begin` may point into the block released here.
  heapText = std::move(grown);
  begin = heapText.get();
  end = begin + used;
  limit = begin + capacity;
}

}  // namespace ovra::moduleserverlib
