/*
 * Decides whether a client executable sits directly in the service's install directory, and reads
 * variable-length Windows paths with buffers that grow until the path fits or a cap is reached.
 */
#include "service/caller_rule.h"

#include <cwctype>
#include <vector>

namespace varnel::service {
namespace {

// Sizes tried are 1024, 2048, 4096, 8192, 16384 and 32768 units: at most six attempts.
constexpr std::uint32_t kInitialUnits = 1024;
constexpr std::uint32_t kMaxUnits = 32768;

std::wstring::size_type LastSeparator(const std::wstring& path) { return path.find_last_of(L"\\/"); }

// Comparing lengths first keeps a mere prefix from matching. Case is folded one unit at a time
// with towlower, with no other normalisation.
bool EqualIgnoringCase(const std::wstring& a, const wchar_t* b, std::size_t b_length) {
  if (a.size() != b_length) return false;
  for (std::size_t i = 0; i < b_length; ++i) {
    if (std::towlower(static_cast<std::wint_t>(a[i])) != std::towlower(static_cast<std::wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Example: install_dir "C:\App" and caller "c:\app\x.exe" give a separator at 6, "c:\app" matches,
// and the result is empty. Caller "C:\App\sub\x.exe" compares "C:\App\sub" (10 units) against 6
// units and is rejected.
std::string CallerRejection(const std::wstring& install_dir, const std::wstring& caller_path) {
  if (install_dir.empty()) return "install directory unknown";
  const auto separator = LastSeparator(caller_path);
  if (separator == std::wstring::npos) return "malformed caller path";
  if (!EqualIgnoringCase(install_dir, caller_path.data(), separator)) {
    return "caller outside install directory";
  }
  return std::string();
}

std::wstring DirectoryOf(const std::wstring& path) {
  const auto separator = LastSeparator(path);
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

std::wstring QueryGrowingPath(const std::function<long(wchar_t* buffer, std::uint32_t size)>& query) {
  // Each attempt allocates a fresh buffer; at 32768 a further -1 ends the loop with an empty
  // result.
  for (std::uint32_t size = kInitialUnits;; size *= 2) {
    std::vector<wchar_t> buffer(size);
    const long length = query(buffer.data(), size);
    if (length >= 0) return std::wstring(buffer.data(), static_cast<std::size_t>(length));
    if (length != -1 || size >= kMaxUnits) return std::wstring();
  }
}

std::wstring ReadModulePath(const std::function<std::uint32_t(wchar_t* buffer, std::uint32_t size)>& read) {
  for (std::uint32_t size = kInitialUnits;; size *= 2) {
    std::vector<wchar_t> buffer(size);
    const std::uint32_t length = read(buffer.data(), size);
    if (length == 0) return std::wstring();
    // A result of size - 1 may be truncated, so it is retried. At 1024 units, 1022 is accepted and
    // 1023 leads to a read with 2048.
    if (length < size - 1) return std::wstring(buffer.data(), length);
    if (size >= kMaxUnits) return std::wstring();
  }
}

}  // namespace varnel::service
