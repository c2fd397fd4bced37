#pragma once
// Output of the stand-in programs. Tests read it through pipes, so every write is
// flushed at once.
#include <cstdio>
#include <string>

namespace stub {

inline void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

inline void Err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace stub
