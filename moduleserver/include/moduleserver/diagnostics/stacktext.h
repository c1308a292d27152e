// StackText: a text while it is built, such as a log record or a lookup key.
// It is kept in place (on the builder's stack) up to kInlineBytes and moves to
// the heap only when longer, so that a text of usual length costs no
// allocation and each append is one copy. Its members are named as
// std::string's, so that a text helper may be a template that takes either.
// Not copyable; used by one thread.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace ovra::moduleserverlib {

class StackText {
 public:
  static constexpr size_t kInlineBytes = 1024;

  StackText() = default;
  StackText(const StackText&) = delete;
  StackText& operator=(const StackText&) = delete;

  void append(std::string_view text) {
    if (text.size() > static_cast<size_t>(limit - end)) Grow(text.size());
    std::memcpy(end, text.data(), text.size());
    end += text.size();
  }
  void push_back(char c) {
    if (end == limit) Grow(1);
    *end++ = c;
  }

  bool empty() const { return end == begin; }
  std::string_view view() const { return {begin, static_cast<size_t>(end - begin)}; }

 private:
  // Moves the text to a heap block with room for `more` bytes beyond it, at
  // least twice the size of the current one.
  void Grow(size_t more);

  char inlineText[kInlineBytes];
  std::unique_ptr<char[]> heapText;
  char* begin = inlineText;
  char* end = inlineText;
  char* limit = inlineText + kInlineBytes;
};

// Appends `value` in decimal to `out`: a std::string or a StackText.
template <class Text, class Number>
void AppendDecimal(Text& out, Number value) {
  char digits[24];
  const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(std::string_view(digits, static_cast<size_t>(end - digits)));
}

}  // namespace ovra::moduleserverlib
