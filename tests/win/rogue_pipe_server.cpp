// Test tool: another local program that tries to serve the service's pipe name the way
// anyone could (default security, any number of instances). It serves one client: it
// prints what it was sent and answers with a forged "OK".
//   prints "refused <error>" and exits 2 when the name cannot be had,
//   else "serving", then "received <bytes>" after the client is gone.
// With "squat N": tries for N ms to create the name as its first instance (taking a
// name nobody holds), prints "took" and exits 0 when it got it, "refused" and 2 if not.
#include <windows.h>

#include <cstdio>
#include <cstdint>
#include <cwchar>

int Squat(unsigned long ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  do {
    HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\VarnelTunnel", PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096,
                                   4096, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      std::printf("took\n");
      std::fflush(stdout);
      CloseHandle(pipe);
      return 0;
    }
  } while (GetTickCount64() < end);
  std::printf("refused\n");
  std::fflush(stdout);
  return 2;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && wcscmp(argv[1], L"squat") == 0) return Squat(wcstoul(argv[2], nullptr, 10));
  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\VarnelTunnel", PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096,
                                 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::printf("refused %lu\n", GetLastError());
    std::fflush(stdout);
    return 2;
  }
  std::printf("serving\n");
  std::fflush(stdout);
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  unsigned long total = 0;
  char buffer[4096];
  DWORD got = 0;
  // A real client writes its whole request before it reads: take what comes, answer.
  if (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    total += got;
    const char forged[] = {2, 0, 0, 0, 'O', 'K'};
    DWORD written = 0;
    WriteFile(pipe, forged, sizeof forged, &written, nullptr);
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
  }
  std::printf("received %lu\n", total);
  std::fflush(stdout);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
  return 0;
}
