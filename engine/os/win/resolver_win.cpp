#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <memory>

#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"
#include "engine/os/win/winsock_session.h"

namespace varnel::os::win {
namespace {

struct AddrInfoFree {
  void operator()(ADDRINFOW* info) const { FreeAddrInfoW(info); }
};

}  // namespace

std::optional<std::vector<std::string>> WinResolver::ResolveIpv4(const std::string& host) {
  // A name with a NUL in it would be looked up cut short.
  if (host.find('\0') != std::string::npos) return std::nullopt;
  WinsockSession winsock;
  if (!winsock.started()) return std::nullopt;
  const std::vector<wchar_t> wide_host = Utf8ToWideBuffer(host);
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* raw = nullptr;
  const int status = GetAddrInfoW(wide_host.data(), nullptr, &hints, &raw);
  // Freed on every path, a partial answer to a failed call included.
  const std::unique_ptr<ADDRINFOW, AddrInfoFree> results(raw);
  if (status != 0) return std::nullopt;
  std::vector<std::string> addresses;
  for (const ADDRINFOW* r = results.get(); r != nullptr; r = r->ai_next) {
    if (r->ai_family != AF_INET || r->ai_addr == nullptr || r->ai_addrlen < sizeof(sockaddr_in)) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(r->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) addresses.emplace_back(text);
  }
  return addresses;
}

}  // namespace varnel::os::win
