// Test tool: sleeps for argv[1] milliseconds, then creates the file argv[2]. Stands in
// for a network tool that lands its change late.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Sleep(static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)));
  HANDLE file = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(file);
  return 0;
}
