#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace varnel::service {

// Why a client whose executable is `caller_path` may not be served by a service
// installed in `install_dir`; empty when it may. Only a file directly in the install
// directory passes; letter case is ignored, nothing else is normalised.
std::string CallerRejection(const std::wstring& install_dir, const std::wstring& caller_path);

// Directory of a path (up to its last "\" or "/"); empty when it has none.
std::wstring DirectoryOf(const std::wstring& path);

// Runs a path query that reports a too-small buffer, doubling the buffer from 1,024
// units up to 32,768. `query(buffer, size)` returns the length written, or -1 when the
// buffer was too small, or -2 on any other failure. Empty when no size was enough or
// the query failed.
std::wstring QueryGrowingPath(const std::function<long(wchar_t* buffer, std::uint32_t size)>& query);

// The module file name read GetModuleFileNameW's way: `read(buffer, size)` returns the
// units copied (0 on failure), and a result of size - 1 or more may be cut off.
std::wstring ReadModulePath(const std::function<std::uint32_t(wchar_t* buffer, std::uint32_t size)>& read);

}  // namespace varnel::service
