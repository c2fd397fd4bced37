// Stand-in for xray.exe in tests: same command lines and output shapes as the
// real proxy core, a plain SOCKS5 relay instead of the proxy protocols, and
// environment switches to simulate crashes, hangs and counter values.
//
// Environment:
//   STUB_XRAY_VERSION=V          version reported instead of 1.8.24
//   STUB_XRAY_HANG_MS=N          print "hanging" and a partial line, then sleep N ms
//   STUB_XRAY_EXIT_AFTER_MS=N    run mode: exit 1 after N ms
//   STUB_XRAY_STATS_FILE=PATH    statsquery counters, lines "name value"
//   STUB_XRAY_STATS_PAD=N        statsquery: N extra filler counters
//   STUB_XRAY_STATS_OMIT_ZERO=1  statsquery: leave out "value" when it is 0
//   STUB_XRAY_STATS_FAIL=1       statsquery: fail as if the API were unreachable

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stub_json.h"

#include "stub_io.h"

namespace {

// Usage errors exit with 2. A missing config, a config that fails to load and a failed listen exit
// with 23.
constexpr int kExitUsage = 2;
constexpr int kExitConfig = 23;

#ifdef _WIN32
using Socket = SOCKET;
// kNoSocket marks failure for every function here that returns a Socket.
const Socket kNoSocket = INVALID_SOCKET;
constexpr int kShutWrite = SD_SEND;
constexpr int kShutBoth = SD_BOTH;
constexpr int kSendFlags = 0;
void CloseSocket(Socket s) { closesocket(s); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kShutWrite = SHUT_WR;
constexpr int kShutBoth = SHUT_RDWR;
#ifdef MSG_NOSIGNAL
// MSG_NOSIGNAL stops send from raising SIGPIPE on a closed peer; main also ignores SIGPIPE on
// every non-Windows build.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif
void CloseSocket(Socket s) { close(s); }
#endif

using stub::Err;
using stub::Out;

// An unset variable and an empty one both give "". So the on/off switches count any non-empty
// value, even "0", as on.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Non-negative decimal, or -1 when the text is not one.
long long ParseCount(const std::string& text) {
  // At most eighteen digits keep value * 10 + digit below the long long limit. Empty text, as from
  // an unset variable, gives -1, which callers treat as off.
  if (text.empty() || text.size() > 18) return -1;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

void SleepMs(long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

[[noreturn]] void SleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// An empty STUB_XRAY_VERSION counts as unset.
std::string Version() {
  const std::string v = Env("STUB_XRAY_VERSION");
  return v.empty() ? std::string("1.8.24") : v;
}

std::string VersionText() {
  return "Xray " + Version() + " (Varnel stub) Custom (go1.21 windows/amd64)\n" +
         "A unified platform for anti-censorship.\n";
}

// Always returns the usage exit code, so callers can return its result directly.
int Usage(const std::string& problem) {
  if (!problem.empty()) Err("xray: " + problem + "\n");
  Err(
      "Usage: xray <command> [arguments]\n"
      "  xray version | -version\n"
      "  xray run [-test] -config FILE     (also: xray [-test] -config FILE)\n"
      "  xray api statsquery [-server=HOST:PORT | -s HOST:PORT] [-pattern P] [-reset]\n");
  return kExitUsage;
}

// Go's flag package accepts -name, --name, -name=value and -name value.
struct Flag {
  std::string name;
  std::string value;
  // Stays false when neither "=value" nor a following argument supplied a value.
  bool has_value = false;
};

// Returns false for a lone "-" or "--", for an argument without a leading dash, and for an empty
// name as in "-=x". value is written only when '=' is present, so callers pass a fresh Flag each
// time.
bool SplitFlag(const std::string& arg, Flag* flag) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t start = (arg[1] == '-') ? 2 : 1;
  if (start >= arg.size()) return false;
  const size_t eq = arg.find('=', start);
  if (eq == std::string::npos) {
    flag->name = arg.substr(start);
    flag->has_value = false;
  } else {
    flag->name = arg.substr(start, eq - start);
    flag->value = arg.substr(eq + 1);
    flag->has_value = true;
  }
  return !flag->name.empty();
}

// Takes the next argument even when it starts with '-', so "-config -test" sets the config path to
// "-test". Fails only when no argument is left.
bool TakeValue(const std::vector<std::string>& args, size_t* i, Flag* flag) {
  if (flag->has_value) return true;
  if (*i + 1 >= args.size()) return false;
  flag->value = args[++*i];
  flag->has_value = true;
  return true;
}

// A bare flag means true; a given value must be true, 1, false or 0.
bool BoolFlagValue(const Flag& flag, bool* out) {
  if (!flag.has_value || flag.value == "true" || flag.value == "1") {
    *out = true;
    return true;
  }
  if (flag.value == "false" || flag.value == "0") {
    *out = false;
    return true;
  }
  return false;
}

// Binary mode keeps the bytes unchanged. On a read error, out is left untouched.
bool ReadFile(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return false;
  *out = std::move(data);
  return true;
}

// Both failure messages go to stderr with the path in brackets, and parse errors carry the
// parser's line and column.
bool LoadConfig(const std::string& path, stub_json::Value* config) {
  std::string text;
  if (!ReadFile(path, &text)) {
    Err("Failed to start: main: failed to load config files: [" + path +
        "] > open " + path + ": cannot open or read the file\n");
    return false;
  }
  std::string error;
  if (!stub_json::ParseWithComments(text, config, &error)) {
    Err("Failed to start: main: failed to load config files: [" + path + "] > " + error + "\n");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- stats

struct Counter {
  std::string name;
  long long value = 0;
};

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// Accepts only an optional leading minus: "-5" gives -5, while "-", "+5" and "" fail.
bool ParseSignedValue(const std::string& text, long long* out) {
  if (text.empty()) return false;
  const bool negative = text[0] == '-';
  const long long magnitude = ParseCount(negative ? text.substr(1) : text);
  if (magnitude < 0) return false;
  *out = negative ? -magnitude : magnitude;
  return true;
}

// Each line needs a name and a value separated by spaces or tabs, and anything after the value is
// ignored. Blank lines, lines starting with '#', lines without a value and lines whose value does
// not parse are skipped without error, so only an unreadable file fails. For "  uplink\t42 extra"
// the counter is uplink with the value 42.
bool LoadStatsFile(const std::string& path, std::vector<Counter>* counters) {
  std::string text;
  if (!ReadFile(path, &text)) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // On a last line without a newline, end + 1 passes the end of the text, which ends the loop.
    pos = end + 1;
    // Drops a trailing CR so that files with CRLF endings parse the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const size_t name_end = line.find_first_of(" \t", first);
    if (name_end == std::string::npos) continue;
    const size_t value_start = line.find_first_not_of(" \t", name_end);
    if (value_start == std::string::npos) continue;
    const size_t value_end = line.find_first_of(" \t", value_start);
    Counter c;
    c.name = line.substr(first, name_end - first);
    if (!ParseSignedValue(line.substr(value_start, value_end == std::string::npos
                                                       ? std::string::npos
                                                       : value_end - value_start),
                          &c.value)) {
      continue;
    }
    counters->push_back(std::move(c));
  }
  return true;
}

// Parses flags from index first, then takes counters from one source in this order: the failure
// switch, the stats file, the --stat arguments, then two fixed traffic counters. Filler counters
// are added on top, and the pattern filters by plain substring. The result goes to stdout as JSON
// with exit code 0. server appears only in the failure message.
int StatsQuery(const std::vector<std::string>& args, size_t first) {
  std::string server = "127.0.0.1:8080";
  std::string pattern;
  std::vector<Counter> from_args;
  for (size_t i = first; i < args.size(); ++i) {
    Flag flag;
    if (!SplitFlag(args[i], &flag)) return Usage("unexpected argument: " + args[i]);
    bool ignored = false;
    if (flag.name == "server" || flag.name == "s") {
      if (!TakeValue(args, &i, &flag)) return Usage("-" + flag.name + " needs a value");
      server = flag.value;
    } else if (flag.name == "pattern") {
      if (!TakeValue(args, &i, &flag)) return Usage("-pattern needs a value");
      pattern = flag.value;
    } else if (flag.name == "timeout" || flag.name == "t") {
      if (!TakeValue(args, &i, &flag)) return Usage("-" + flag.name + " needs a value");
    } else if (flag.name == "reset" || flag.name == "json" || flag.name == "regexp") {
      if (!BoolFlagValue(flag, &ignored)) return Usage("bad value for -" + flag.name);
    } else if (flag.name == "stat" && flag.has_value) {
      // rfind splits at the last '=', so names may contain '=': "--stat=a=b=3" gives the name a=b
      // and the value 3. eq == 0 rejects an empty name.
      const size_t eq = flag.value.rfind('=');
      Counter c;
      if (eq == std::string::npos || eq == 0 ||
          !ParseSignedValue(flag.value.substr(eq + 1), &c.value)) {
        return Usage("bad --stat, want --stat=name=value: " + args[i]);
      }
      c.name = flag.value.substr(0, eq);
      from_args.push_back(std::move(c));
    } else {
      return Usage("unknown flag: " + args[i]);
    }
  }

  // Checked after flag parsing, so bad flags still produce usage errors.
  if (!Env("STUB_XRAY_STATS_FAIL").empty()) {
    Err("failed to dial " + server + ": connection refused (stub)\n");
    return 1;
  }

  std::vector<Counter> counters;
  const std::string file = Env("STUB_XRAY_STATS_FILE");
  if (!file.empty()) {
    if (!LoadStatsFile(file, &counters)) {
      Err("stub: cannot read STUB_XRAY_STATS_FILE " + file + "\n");
      return 1;
    }
  } else if (!from_args.empty()) {
    // --stat arguments are ignored whenever a stats file is set.
    counters = from_args;
  } else {
    counters.push_back({"outbound>>>proxy>>>traffic>>>uplink", 1200});
    counters.push_back({"outbound>>>proxy>>>traffic>>>downlink", 3400});
  }
  // An unset pad gives -1, so the loop runs zero times. With N, filler k gets the value k, so
  // filler-0 is zero and is affected by STUB_XRAY_STATS_OMIT_ZERO.
  const long long pad = ParseCount(Env("STUB_XRAY_STATS_PAD"));
  for (long long k = 0; k < pad; ++k) {
    counters.push_back({"inbound>>>filler-" + std::to_string(k) + ">>>traffic>>>uplink", k});
  }

  const bool omit_zero = !Env("STUB_XRAY_STATS_OMIT_ZERO").empty();
  std::vector<const Counter*> shown;
  for (const auto& c : counters) {
    // An empty pattern shows every counter.
    if (pattern.empty() || c.name.find(pattern) != std::string::npos) shown.push_back(&c);
  }
  // Protobuf's JSON form drops an empty repeated field entirely.
  if (shown.empty()) {
    Out("{}\n");
    return 0;
  }
  std::string text = "{\n  \"stat\": [\n";
  for (size_t k = 0; k < shown.size(); ++k) {
    text += "    {\n      \"name\": \"" + JsonEscape(shown[k]->name) + "\"";
    // Protobuf JSON, as Xray prints it: a 64-bit value is a string, and 0 is shown.
    if (!(omit_zero && shown[k]->value == 0)) {
      text += ",\n      \"value\": \"" + std::to_string(shown[k]->value) + "\"";
    }
    text += "\n    }";
    // Leaving out the comma after the last element keeps the output valid JSON.
    text += (k + 1 < shown.size()) ? ",\n" : "\n";
  }
  text += "  ]\n}\n";
  Out(text);
  return 0;
}

// ---------------------------------------------------------------- SOCKS5

bool SendAll(Socket s, const char* data, size_t size) {
  // Sends at most 64 KiB per call so that the length fits in an int. Any error or zero-byte send
  // fails the whole write.
  while (size > 0) {
    const int chunk = static_cast<int>(size > 65536 ? 65536 : size);
    const int n = static_cast<int>(send(s, data, chunk, kSendFlags));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A peer close before size bytes arrive counts as failure; a size of 0 succeeds without reading.
bool RecvAll(Socket s, unsigned char* data, size_t size) {
  while (size > 0) {
    const int n = static_cast<int>(recv(s, reinterpret_cast<char*>(data), static_cast<int>(size), 0));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Tries each resolved address in order and keeps the first that connects. Returns kNoSocket when
// the name does not resolve or no address connects.
Socket ConnectTo(const std::string& host, uint16_t port) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return kNoSocket;
  Socket result = kNoSocket;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    Socket s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == kNoSocket) continue;
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
      result = s;
      break;
    }
    CloseSocket(s);
  }
  freeaddrinfo(list);
  return result;
}

// Copies one direction; on a clean end-of-stream passes the half-close on,
// on an error tears both sockets down so the other direction wakes up too.
void Pump(Socket from, Socket to) {
  char buf[16384];
  for (;;) {
    const int n = static_cast<int>(recv(from, buf, static_cast<int>(sizeof buf), 0));
    if (n == 0) {
      // Passing the half-close on lets the far side see end-of-stream while the opposite direction
      // keeps flowing.
      shutdown(to, kShutWrite);
      return;
    }
    if (n < 0 || !SendAll(to, buf, static_cast<size_t>(n))) {
      shutdown(from, kShutBoth);
      shutdown(to, kShutBoth);
      return;
    }
  }
}

// Always answers in the IPv4 form: version 5, the code, a reserved zero, address type 1, four
// address bytes and two port bytes. For an IPv4 bound socket, its local address and port are
// copied in, already in network order; otherwise they stay zero. The send result is not checked.
void SendReply(Socket client, unsigned char code, Socket bound) {
  unsigned char reply[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  if (bound != kNoSocket) {
    sockaddr_storage addr;
    std::memset(&addr, 0, sizeof addr);
    socklen_t len = sizeof addr;
    if (getsockname(bound, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.ss_family == AF_INET) {
      const sockaddr_in* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
      std::memcpy(reply + 4, &in4->sin_addr, 4);
      std::memcpy(reply + 8, &in4->sin_port, 2);
    }
  }
  SendAll(client, reinterpret_cast<const char*>(reply), sizeof reply);
}

// Follows the SOCKS5 order: greeting with method list, method choice, request with address, reply,
// then relaying. A read failure or protocol mismatch closes the client without a reply. Only
// unsupported address types, non-CONNECT commands and failed connects get an error reply first.
void ServeClient(Socket client) {
  unsigned char head[2];
  if (!RecvAll(client, head, 2) || head[0] != 5) {
    CloseSocket(client);
    return;
  }
  // The method count is a single byte, so 255 entries always fit.
  unsigned char methods[255];
  if (!RecvAll(client, methods, head[1])) {
    CloseSocket(client);
    return;
  }
  bool no_auth = false;
  for (int k = 0; k < head[1]; ++k) no_auth = no_auth || methods[k] == 0;
  // Only the no-authentication method is accepted. Otherwise 0xFF is sent, meaning none of the
  // client's methods fit, and the connection closes.
  const unsigned char choice[2] = {5, static_cast<unsigned char>(no_auth ? 0x00 : 0xFF)};
  if (!SendAll(client, reinterpret_cast<const char*>(choice), 2) || !no_auth) {
    CloseSocket(client);
    return;
  }

  unsigned char req[4];
  if (!RecvAll(client, req, 4) || req[0] != 5) {
    CloseSocket(client);
    return;
  }
  std::string host;
  if (req[3] == 1) {
    unsigned char a[4];
    if (!RecvAll(client, a, 4)) {
      CloseSocket(client);
      return;
    }
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
  } else if (req[3] == 3) {
    unsigned char len = 0;
    // A single length byte caps the name at 255 bytes, which fits the buffer.
    char name[256];
    if (!RecvAll(client, &len, 1) || !RecvAll(client, reinterpret_cast<unsigned char*>(name), len)) {
      CloseSocket(client);
      return;
    }
    host.assign(name, len);
  } else if (req[3] == 4) {
    unsigned char a[16];
    char text[64];
    if (!RecvAll(client, a, 16) || !inet_ntop(AF_INET6, a, text, sizeof text)) {
      CloseSocket(client);
      return;
    }
    host = text;
  } else {
    SendReply(client, 8, kNoSocket);  // address type not supported
    CloseSocket(client);
    return;
  }
  unsigned char port_bytes[2];
  if (!RecvAll(client, port_bytes, 2)) {
    CloseSocket(client);
    return;
  }
  // The port arrives high byte first: 0x04 0x38 gives 1080.
  const uint16_t port = static_cast<uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
  // The command is checked only after the whole address has been read.
  if (req[1] != 1) {
    SendReply(client, 7, kNoSocket);  // only CONNECT
    CloseSocket(client);
    return;
  }

  Socket remote = ConnectTo(host, port);
  if (remote == kNoSocket) {
    // Any resolution or connect failure is reported as connection refused.
    SendReply(client, 5, kNoSocket);  // connection refused
    CloseSocket(client);
    return;
  }
  SendReply(client, 0, remote);

  // The worker thread copies client to remote while this thread copies back. Joining before
  // closing keeps either pump from using a closed socket.
  std::thread upstream(Pump, client, remote);
  Pump(remote, client);
  upstream.join();
  CloseSocket(remote);
  CloseSocket(client);
}

// AI_NUMERICHOST requires an address literal, so "localhost" fails as a bad listen address. Uses
// the first resolved address that accepts both bind and listen.
Socket Listen(const std::string& host, uint16_t port, std::string* error) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    *error = "bad listen address " + host;
    return kNoSocket;
  }
  Socket result = kNoSocket;
  // The loop stops as soon as a socket is listening.
  for (addrinfo* ai = list; ai && result == kNoSocket; ai = ai->ai_next) {
    Socket s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == kNoSocket) continue;
#ifndef _WIN32
    // Lets tests reuse a port right after the previous stub was killed.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    if (bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 && listen(s, 64) == 0) {
      result = s;
    } else {
      CloseSocket(s);
    }
  }
  freeaddrinfo(list);
  if (result == kNoSocket) *error = "failed to listen TCP on " + host + ":" + service;
  return result;
}

// First inbound with "protocol": "socks"; false when there is none.
bool FindSocksInbound(const stub_json::Value& config, std::string* host, uint16_t* port) {
  // Inbounds whose protocol is not the string "socks", or whose port is unusable, are skipped and
  // the search goes on.
  const stub_json::Value* inbounds = config.Find("inbounds");
  if (!inbounds || !inbounds->IsArray()) return false;
  for (const auto& inbound : inbounds->items) {
    const stub_json::Value* protocol = inbound.Find("protocol");
    if (!protocol || !protocol->IsString() || protocol->text != "socks") continue;
    const stub_json::Value* p = inbound.Find("port");
    long long number = -1;
    if (p && p->IsNumber()) {
      // ParseCount rejects signs, fractions and exponents, so a port of 1080.5 or -1 is skipped.
      number = ParseCount(p->text);
    } else if (p && p->IsString()) {
      // Xray also takes ports as strings, including ranges: use the first.
      const size_t digits = p->text.find_first_not_of("0123456789");
      // For "10000-10010" the digit prefix 10000 is used; a string that does not start with a
      // digit gives -1.
      number = ParseCount(p->text.substr(0, digits));
    }
    // Port 0 and anything above 65535 are skipped.
    if (number <= 0 || number > 65535) continue;
    const stub_json::Value* listen = inbound.Find("listen");
    *host = (listen && listen->IsString() && !listen->text.empty()) ? listen->text : "127.0.0.1";
    *port = static_cast<uint16_t>(number);
    return true;
  }
  return false;
}

// Runs until killed or until the crash timer fires. It returns only with kExitConfig, when the
// SOCKS listener cannot be opened. Without a socks inbound it prints the started line and idles.
int RunCore(const std::string& config_path, const stub_json::Value& config) {
  const long long exit_after = ParseCount(Env("STUB_XRAY_EXIT_AFTER_MS"));
  if (exit_after >= 0) {
    // The thread is detached, so it fires whatever the main thread is doing, including blocking in
    // accept.
    std::thread([exit_after]() {
      SleepMs(exit_after);
      Err("stub: simulated crash after " + std::to_string(exit_after) + " ms\n");
      // _Exit skips stdio flushing, so pending stdout is flushed first.
      std::fflush(stdout);
      std::_Exit(1);
    }).detach();
  }

  Out("[Info] infra/conf/serial: Reading config: " + config_path + "\n");
  std::string host;
  uint16_t port = 0;
  Socket listener = kNoSocket;
  if (FindSocksInbound(config, &host, &port)) {
    std::string error;
    listener = Listen(host, port, &error);
    if (listener == kNoSocket) {
      Err("Failed to start: app/proxyman/inbound: " + error + "\n");
      return kExitConfig;
    }
    Err("stub: socks5 inbound listening on " + host + ":" + std::to_string(port) + "\n");
  } else {
    Err("stub: no socks inbound in the config\n");
  }
  // When a socks inbound exists, this line is printed only after its listener is open.
  Out("[Warning] core: Xray " + Version() + " started\n");

  if (listener == kNoSocket) SleepForever();
  for (;;) {
    Socket client = accept(listener, nullptr, nullptr);
    if (client == kNoSocket) {
      SleepMs(10);  // e.g. out of descriptors; do not spin
      continue;
    }
    // Each client gets its own detached thread, and the accept loop never joins them.
    std::thread(ServeClient, client).detach();
  }
}

// Reads flags from index first; 0 means the command line had no "run" word. The version banner is
// printed before the config check, so it appears on stdout even when startup fails. -test stops
// after a successful parse without listening.
int Run(const std::vector<std::string>& args, size_t first) {
  std::string config_path;
  bool test_only = false;
  for (size_t i = first; i < args.size(); ++i) {
    Flag flag;
    if (!SplitFlag(args[i], &flag)) return Usage("unexpected argument: " + args[i]);
    if (flag.name == "config" || flag.name == "c") {
      if (!TakeValue(args, &i, &flag)) return Usage("-" + flag.name + " needs a value");
      config_path = flag.value;
    } else if (flag.name == "test") {
      if (!BoolFlagValue(flag, &test_only)) return Usage("bad value for -test");
    } else if (flag.name == "format") {
      if (!TakeValue(args, &i, &flag)) return Usage("-format needs a value");
      if (flag.value != "json") return Usage("only -format json is supported");
    } else if (flag.name == "version") {
      Out(VersionText());
      return 0;
    } else {
      return Usage("unknown flag: " + args[i]);
    }
  }

  Out(VersionText());
  if (config_path.empty()) {
    Err("Failed to start: main: no config file given (use -config FILE)\n");
    return kExitConfig;
  }
  stub_json::Value config;
  if (!LoadConfig(config_path, &config)) return kExitConfig;
  if (test_only) {
    Out("Configuration OK.\n");
    return 0;
  }
  return RunCore(config_path, config);
}

// Runs before command dispatch, so any command can be made to hang. The partial line is flushed
// without a newline, which comes only after the sleep; the command then runs normally.
void HangIfAsked() {
  const long long hang = ParseCount(Env("STUB_XRAY_HANG_MS"));
  if (hang < 0) return;
  Out("hanging\n");
  Out("stub partial line without newline");
  SleepMs(hang);
  Out("\n");
}

}  // namespace

// Dispatches on the first argument. A version form must stand alone, "api statsquery" queries
// counters, and "run" starts the core. A leading '-' is read as run flags without the run word.
int main(int argc, char** argv) {
#ifdef _WIN32
  // Go programs write bare LF; keep the C runtime from adding CR.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Winsock must be started before any socket call.
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    Err("stub: WSAStartup failed\n");
    return 1;
  }
#else
  // With SIGPIPE ignored, writes to a closed socket return an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);

  HangIfAsked();

  if (args.empty()) return Usage("no command given");
  const std::string& cmd = args[0];
  if (cmd == "version" || cmd == "-version" || cmd == "--version") {
    if (args.size() != 1) return Usage("version takes no arguments");
    Out(VersionText());
    return 0;
  }
  if (cmd == "api") {
    if (args.size() >= 2 && args[1] == "statsquery") return StatsQuery(args, 2);
    return Usage(args.size() >= 2 ? "unsupported api command: " + args[1] : "api needs a command");
  }
  if (cmd == "run") return Run(args, 1);
  // Starting at 0 makes the first argument a flag, as in "-config FILE".
  if (!cmd.empty() && cmd[0] == '-') return Run(args, 0);
  return Usage("unknown command: " + cmd);
}
