// Loopback TCP for the delay probes, with TLS through Schannel: the system's trusted
// roots and the server name are checked in the handshake, as WinHTTP does by default.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"
#include "engine/os/win/winsock_session.h"

namespace varnel::os::win {
namespace {

// Caps how far ReceiveMore lets a pending handshake message or record buffer grow: 64 * 1024
// bytes.
constexpr std::size_t kMaxRecord = 64 * 1024;

// Wraps a connected socket that carries plain bytes until StartTls succeeds; after that, SendAll
// and Receive go through the Schannel context. The destructor frees the credentials and context
// only when their valid flags were set.
class WinTcpStream : public TcpStream {
 public:
  explicit WinTcpStream(SOCKET s) : socket_(s) {}
  ~WinTcpStream() override {
    if (context_valid_) DeleteSecurityContext(&context_);
    if (credentials_valid_) FreeCredentialsHandle(&credentials_);
    closesocket(socket_);
  }

  // Plain mode sends as is; with TLS the data is cut into pieces of at most cbMaximumMessage, and
  // each piece becomes one record framed as header, data and trailer.
  bool SendAll(const std::string& data) override {
    if (!tls_) return SendRaw(data.data(), data.size());
    std::size_t done = 0;
    while (done < data.size()) {
      const std::size_t chunk = std::min<std::size_t>(data.size() - done, sizes_.cbMaximumMessage);
      // One buffer holds the three parts back to back, so EncryptMessage works in place.
      std::vector<char> message(sizes_.cbHeader + chunk + sizes_.cbTrailer);
      std::memcpy(message.data() + sizes_.cbHeader, data.data() + done, chunk);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, message.data()},
          {static_cast<unsigned long>(chunk), SECBUFFER_DATA, message.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, message.data() + sizes_.cbHeader + chunk},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc description = {SECBUFFER_VERSION, 4, buffers};
      if (EncryptMessage(&context_, 0, &description, 0) != SEC_E_OK) return false;
      // The trailer may come back shorter than cbTrailer, so the bytes sent are the sum of the
      // sizes EncryptMessage reports.
      const std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      if (!SendRaw(message.data(), total)) return false;
      done += chunk;
    }
    return true;
  }

  // Decrypted bytes collect in plain_ and are handed out across calls; 0 means end of stream or
  // error, just as a failed or closed recv gives 0 in plain mode.
  std::size_t Receive(char* buffer, std::size_t capacity) override {
    if (!tls_) return ReceiveRaw(buffer, capacity);
    while (plain_.empty()) {
      if (!DecryptOne()) return 0;
    }
    const std::size_t n = std::min(capacity, plain_.size());
    std::memcpy(buffer, plain_.data(), n);
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  bool StartTls(const std::string& server_name) override {
    SCHANNEL_CRED settings = {};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    // Chain and name checked by Schannel itself; no client certificate offered.
    settings.dwFlags = SCH_CRED_AUTO_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry;
    if (AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &settings,
                                  nullptr, nullptr, &credentials_, &expiry) != SEC_E_OK) {
      return false;
    }
    credentials_valid_ = true;
    // Utf8ToWideBuffer terminates the name, as the target argument needs.
    std::vector<wchar_t> target = Utf8ToWideBuffer(server_name);
    // ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate each outgoing token, which is why the token
    // is released with FreeContextBuffer after sending.
    const unsigned long wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                 ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;
    std::vector<char> incoming;
    bool first = true;
    // Each pass feeds what has arrived, sends any token produced and reads more, until the status
    // is SEC_E_OK.
    for (;;) {
      SecBuffer in_buffers[2] = {
          {static_cast<unsigned long>(incoming.size()), SECBUFFER_TOKEN, incoming.empty() ? nullptr : incoming.data()},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc in_description = {SECBUFFER_VERSION, 2, in_buffers};
      SecBuffer out_buffer = {0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc out_description = {SECBUFFER_VERSION, 1, &out_buffer};
      unsigned long granted = 0;
      // The first call has no input and creates context_; later calls continue it with incoming as
      // input.
      const SECURITY_STATUS status = InitializeSecurityContextW(
          &credentials_, first ? nullptr : &context_, target.data(), wanted, 0, 0, first ? nullptr : &in_description,
          0, first ? &context_ : nullptr, &out_description, &granted, &expiry);
      // context_valid_ is set once the context exists, so the destructor deletes it even if a
      // later step fails.
      if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) context_valid_ = true;
      first = false;
      if (out_buffer.pvBuffer != nullptr) {
        const bool sent = out_buffer.cbBuffer == 0 || SendRaw(static_cast<char*>(out_buffer.pvBuffer), out_buffer.cbBuffer);
        FreeContextBuffer(out_buffer.pvBuffer);
        if (!sent) return false;
      }
      // An incomplete message keeps incoming whole and appends more before retrying.
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (!ReceiveMore(&incoming)) return false;
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return false;
      // Bytes of the next message that arrived with this one.
      if (in_buffers[1].BufferType == SECBUFFER_EXTRA && in_buffers[1].cbBuffer <= incoming.size()) {
        // Only the trailing cbBuffer bytes are kept: if incoming holds 300 bytes and 40 are extra,
        // the first 260 are dropped.
        incoming.erase(incoming.begin(), incoming.end() - in_buffers[1].cbBuffer);
      } else {
        incoming.clear();
      }
      if (status == SEC_E_OK) break;
      // More is read only when nothing is left over; leftover bytes are fed to the next call
      // first.
      if (incoming.empty() && !ReceiveMore(&incoming)) return false;
    }
    // SendAll needs the header, trailer and maximum message sizes to frame records.
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) return false;
    // Bytes after the final handshake message may already be application records, so they seed the
    // decrypt buffer.
    encrypted_ = std::move(incoming);
    tls_ = true;
    return true;
  }

 private:
  // send may take only part of the data; each call is capped at 1 << 20 bytes so the length fits
  // an int, and the loop resumes from done.
  bool SendRaw(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const int n = send(socket_, data + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 20)), 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::size_t ReceiveRaw(char* buffer, std::size_t capacity) {
    // A closed peer, an error or the SO_RCVTIMEO timeout all give 0.
    const int n = recv(socket_, buffer, static_cast<int>(std::min<std::size_t>(capacity, 1 << 20)), 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  bool ReceiveMore(std::vector<char>* into) {
    // The limit is checked before appending, so the buffer can reach kMaxRecord plus one 8192-byte
    // chunk before the next call refuses.
    if (into->size() > kMaxRecord) return false;
    char chunk[8192];
    const std::size_t n = ReceiveRaw(chunk, sizeof chunk);
    if (n == 0) return false;
    into->insert(into->end(), chunk, chunk + n);
    return true;
  }
  // One record of `encrypted_` into `plain_`; false at the end of the stream or an error.
  bool DecryptOne() {
    for (;;) {
      if (!encrypted_.empty()) {
        SecBuffer buffers[4] = {
            {static_cast<unsigned long>(encrypted_.size()), SECBUFFER_DATA, encrypted_.data()},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc description = {SECBUFFER_VERSION, 4, buffers};
        // DecryptMessage works in place: the DATA and EXTRA buffers it returns point into
        // encrypted_.
        const SECURITY_STATUS status = DecryptMessage(&context_, &description, 0, nullptr);
        if (status == SEC_E_OK) {
          // Extra bytes are copied out before encrypted_ is replaced, because they live inside it.
          std::vector<char> extra;
          for (const SecBuffer& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA) plain_.insert(plain_.end(), static_cast<char*>(b.pvBuffer),
                                                             static_cast<char*>(b.pvBuffer) + b.cbBuffer);
            if (b.BufferType == SECBUFFER_EXTRA) extra.assign(static_cast<char*>(b.pvBuffer),
                                                              static_cast<char*>(b.pvBuffer) + b.cbBuffer);
          }
          encrypted_ = std::move(extra);
          return true;
        }
        if (status != SEC_E_INCOMPLETE_MESSAGE) return false;  // closed, renegotiation or an error
      }
      // Empty or incomplete input: read more and try again.
      if (!ReceiveMore(&encrypted_)) return false;
    }
  }

  WinsockSession winsock_;  // held for the socket's life
  SOCKET socket_;
  bool tls_ = false;
  // Meaningful only while credentials_valid_ is true.
  CredHandle credentials_ = {};
  bool credentials_valid_ = false;
  // Meaningful only while context_valid_ is true; it is created by the first handshake call.
  CtxtHandle context_ = {};
  bool context_valid_ = false;
  SecPkgContext_StreamSizes sizes_ = {};
  // Received TLS bytes not yet decrypted, starting with any leftover from the handshake.
  std::vector<char> encrypted_;
  // Decrypted bytes not yet returned by Receive.
  std::vector<char> plain_;
};

}  // namespace

std::unique_ptr<TcpStream> WinTcpConnector::ConnectLoopback(std::uint16_t port, std::uint32_t timeout_ms) {
  // Keeps the socket library started while the socket is created and connected; the stream holds
  // its own session afterwards.
  WinsockSession winsock;
  if (!winsock.started()) return nullptr;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return nullptr;
  // Every failure path below goes through fail, so the socket is closed before returning.
  auto fail = [s]() -> std::unique_ptr<TcpStream> {
    closesocket(s);
    return nullptr;
  };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  u_long non_blocking = 1;
  // Non-blocking mode lets connect return at once, so select can enforce the timeout.
  ioctlsocket(s, FIONBIO, &non_blocking);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail();
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // Milliseconds split into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
    timeval limit{static_cast<long>(timeout_ms / 1000), static_cast<long>((timeout_ms % 1000) * 1000)};
    // A refused connection shows in the failed set rather than the writable one, and a timeout
    // makes select return 0, so only a writable socket proceeds.
    if (select(0, nullptr, &writable, &failed, &limit) != 1 || !FD_ISSET(s, &writable)) return fail();
  }
  u_long blocking = 0;
  ioctlsocket(s, FIONBIO, &blocking);
  const DWORD limit = timeout_ms;
  // These options take a DWORD of milliseconds on Windows, so the stream's blocking recv and send
  // give up after timeout_ms.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  return std::make_unique<WinTcpStream>(s);
}

}  // namespace varnel::os::win
