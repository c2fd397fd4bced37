#pragma once
// The handles one child may inherit, as a process attribute list. Without it a child
// inherits every inheritable handle of the process, among them the pipe ends another
// thread is handing to its own child at that moment: that pipe then never ends.
#include <windows.h>

#include <algorithm>
#include <vector>

namespace varnel::os::win {

class InheritList {
 public:
  // Keeps each inheritable handle once; others are not passed on anyway.
  void Add(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags) || (flags & HANDLE_FLAG_INHERIT) == 0) return;
    if (std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) handles_.push_back(handle);
  }

  // Fills `startup` (whose StartupInfo is set) with the list; false when the system
  // cannot make one, and the caller falls back to plain inheritance.
  bool Attach(STARTUPINFOEXW* startup) {
    if (handles_.empty()) return false;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    storage_.assign(size, 0);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    initialized_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return false;
    }
    startup->StartupInfo.cb = sizeof(STARTUPINFOEXW);
    startup->lpAttributeList = list;
    return true;
  }

  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (initialized_) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

}  // namespace varnel::os::win
