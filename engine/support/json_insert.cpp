/*
 * Splices a ready-made member or element into configuration text right after an opening bracket.
 * It uses json_reader's comment skipping to decide whether that container is empty.
 */
#include "engine/support/json_insert.h"

#include "engine/support/json_reader.h"

namespace varnel {
namespace {

// Blanks and comments (which Xray strips) are all an empty container may hold.
bool ContainerIsEmpty(const std::string& text, size_t pos, char close) {
  pos = json::SkipBlanksAndComments(text, pos);
  return pos < text.size() && text[pos] == close;
}

}  // namespace

std::string WithoutLastComma(std::string text) {
  const size_t comma = text.rfind(',');
  // Only the last comma goes, so an item written as "x": [1, 2], becomes "x": [1, 2].
  if (comma != std::string::npos) text.erase(comma, 1);
  return text;
}

void InsertJsonItem(std::string& text, size_t open, std::string_view item) {
  // text[open] must be "{" or "["; any other character is treated as "{".
  const char close = text[open] == '[' ? ']' : '}';
  if (ContainerIsEmpty(text, open + 1, close)) {
    text.insert(open + 1, WithoutLastComma(std::string(item)));
  } else {
    text.insert(open + 1, item);
  }
}

bool InsertAfterFirstBrace(std::string& text, std::string_view item) {
  const size_t brace = text.find('{');
  if (brace == std::string::npos) return false;
  InsertJsonItem(text, brace, item);
  return true;
}

}  // namespace varnel
