// A small Windows application for the plugin library: a top-level window with a child
// "view", our registrar behind the handle, and a message loop. The library is loaded the
// way a Flutter application loads it, registered through its exported entry point, and
// spoken to in the standard codec; replies must come back on the window's thread.
#include <windows.h>

#include <compat_engine.h>
#include <flutter/method_call.h>
#include <flutter/method_result.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/win/win_test_util.h"

namespace {

using flutter::EncodableValue;
using Bytes = std::vector<std::uint8_t>;

constexpr UINT kDeliver = WM_APP + 1;

struct Arrival {
  bool reply = false;
  std::string channel;
  Bytes bytes;
  DWORD thread = 0;
};

class WindowMessenger : public flutter::BinaryMessenger {
 public:
  void Send(const std::string& channel, const uint8_t* message, size_t size, flutter::BinaryReply) const override {
    arrivals.push_back({false, channel, Bytes(message, message + size), GetCurrentThreadId()});
  }
  void SetMessageHandler(const std::string& channel, flutter::BinaryMessageHandler handler) override {
    if (handler) {
      handlers[channel] = std::move(handler);
    } else {
      handlers.erase(channel);
    }
  }
  // On the window's thread, from the message loop.
  void Deliver(const std::string& channel, const Bytes& message) {
    auto it = handlers.find(channel);
    ASSERT_NE(it, handlers.end()) << channel;
    it->second(message.data(), message.size(), [this, channel](const uint8_t* reply, size_t size) {
      arrivals.push_back({true, channel, reply ? Bytes(reply, reply + size) : Bytes(), GetCurrentThreadId()});
    });
  }
  // Touched on the window's thread only: a reply from another thread would be a fault
  // the test reports through `thread`, not a race it must survive.
  mutable std::vector<Arrival> arrivals;
  std::map<std::string, flutter::BinaryMessageHandler> handlers;
};

struct Pending {
  std::string channel;
  Bytes bytes;
};

flutter_compat::HostRegistrar* g_core = nullptr;
WindowMessenger* g_messenger = nullptr;

LRESULT CALLBACK TopLevelProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kDeliver) {
    std::unique_ptr<Pending> pending(reinterpret_cast<Pending*>(lparam));
    g_messenger->Deliver(pending->channel, pending->bytes);
    return 0;
  }
  if (g_core != nullptr) {
    if (std::optional<LRESULT> handled = g_core->DispatchTopLevelMessage(window, message, wparam, lparam)) {
      return *handled;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

class CapturingResult : public flutter::MethodResult<EncodableValue> {
 public:
  std::string text;

 protected:
  void SuccessInternal(const EncodableValue* result) override {
    text = "ok";
    if (result == nullptr) return;
    if (const auto* b = std::get_if<bool>(result)) text += *b ? ": true" : ": false";
    if (const auto* map = std::get_if<flutter::EncodableMap>(result)) text += ": map of " + std::to_string(map->size());
    if (const auto* list = std::get_if<flutter::EncodableList>(result)) {
      text += ":";
      for (const EncodableValue& item : *list) {
        if (const auto* s = std::get_if<std::string>(&item)) text += " " + *s;
      }
    }
  }
  void ErrorInternal(const std::string& code, const std::string& message, const EncodableValue*) override {
    text = "error: " + code + ": " + message;
  }
  void NotImplementedInternal() override { text = "not implemented"; }
};

std::string Describe(const Bytes& bytes) {
  if (bytes.empty()) return "not implemented";
  CapturingResult result;
  flutter::StandardMethodCodec::GetInstance().DecodeAndProcessResponseEnvelope(bytes.data(), bytes.size(), &result);
  return result.text;
}

Bytes Call(const std::string& method) {
  return *flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(
      flutter::MethodCall<EncodableValue>(method, std::make_unique<EncodableValue>()));
}

class WindowHost : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = TopLevelProc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VarnelPluginHostWindow";
    RegisterClassW(&window_class);
    top_ = CreateWindowExW(0, L"VarnelPluginHostWindow", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(top_, nullptr) << GetLastError();
    view_ = CreateWindowExW(0, L"STATIC", L"view", WS_CHILD, 0, 0, 100, 100, top_, nullptr, GetModuleHandleW(nullptr),
                            nullptr);
    ASSERT_NE(view_, nullptr) << GetLastError();
    core_ = std::make_unique<flutter_compat::HostRegistrar>(&messenger_, view_);
    g_core = core_.get();
    g_messenger = &messenger_;
    library_ = LoadLibraryW((varnel::wintest::ExeDir() / L"varnel_vless_windows_plugin.dll").c_str());
    ASSERT_NE(library_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (core_) core_->ShutDown();  // the engine shuts down
    g_core = nullptr;
    if (view_ != nullptr) DestroyWindow(view_);
    if (top_ != nullptr) DestroyWindow(top_);
    // The library stays loaded: its engine's exit-time teardown runs at process exit.
  }
  // Posts a call to the window, as the engine hands Dart's messages to the platform thread.
  void Send(const std::string& channel, const std::string& method) {
    PostMessageW(top_, kDeliver, 0, reinterpret_cast<LPARAM>(new Pending{channel, Call(method)}));
  }
  // Runs the window's message loop until `count` replies and events have arrived.
  bool PumpUntil(std::size_t count) {
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (messenger_.arrivals.size() < count && GetTickCount64() < deadline) {
      MSG message;
      if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      } else {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      }
    }
    return messenger_.arrivals.size() >= count;
  }

  HWND top_ = nullptr;
  HWND view_ = nullptr;
  HMODULE library_ = nullptr;
  WindowMessenger messenger_;
  std::unique_ptr<flutter_compat::HostRegistrar> core_;
};

using RegisterFunction = void (*)(FlutterDesktopPluginRegistrarRef);

TEST_F(WindowHost, TheLibraryRegistersAndAnswersOnTheWindowsThread) {
  auto registrar = reinterpret_cast<RegisterFunction>(
      reinterpret_cast<void*>(GetProcAddress(library_, "StrellanPluginRegisterWithRegistrar")));
  ASSERT_NE(registrar, nullptr) << "the entry point the generated registrant calls is exported";
  EXPECT_EQ(GetProcAddress(library_, "VarnelVlessWindowsPluginRegisterWithRegistrar"), nullptr);
  registrar(core_->ref());
  ASSERT_EQ(core_->delegate_count(), 1) << "the window-procedure delegate is in place";

  Send("strellan", "getVpnTunnelState");
  ASSERT_TRUE(PumpUntil(1));
  EXPECT_TRUE(messenger_.arrivals[0].reply);
  EXPECT_EQ(Describe(messenger_.arrivals[0].bytes), "ok: map of 3");
  EXPECT_EQ(messenger_.arrivals[0].thread, GetCurrentThreadId());

  // A worker's reply and event travel back through the registered window message.
  Send("strellan/status", "listen");
  Send("strellan", "stopVless");
  ASSERT_TRUE(PumpUntil(5));  // listen: reply and first event; stop: its event and reply
  std::vector<std::string> seen;
  for (const Arrival& arrival : messenger_.arrivals) {
    EXPECT_EQ(arrival.thread, GetCurrentThreadId());
    seen.push_back((arrival.reply ? "reply " : "event ") + arrival.channel + " " + Describe(arrival.bytes));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "reply strellan ok: map of 3",
                      "event strellan/status ok: 0 0 0 0 0 DISCONNECTED",  // the listener's first
                      "reply strellan/status ok",
                      "event strellan/status ok: 0 0 0 0 0 DISCONNECTED",
                      "reply strellan ok: false",
                  }));
}

}  // namespace
