#pragma once
// std::regex, the reference the project's matcher is checked and measured against.
// Never included by product code.
#if defined(__GNUC__) && !defined(__clang__)
// libstdc++'s <regex> trips -Wmaybe-uninitialized at -O1 and above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
