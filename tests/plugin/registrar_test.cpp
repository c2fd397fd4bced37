// The registrar side of our client wrapper over the engine's C interface: one wrapper
// per engine handle, plugins owned until the engine goes, messages both ways through the
// engine's messenger, top-level window messages offered to delegates.
#include <compat_engine.h>
#include <flutter/plugin_registrar.h>
#include <flutter/plugin_registrar_windows.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

class NullMessenger : public flutter::BinaryMessenger {
 public:
  // Send drops the payload and never calls the reply, so any caller waiting on an answer gets
  // none.
  void Send(const std::string&, const uint8_t*, size_t, flutter::BinaryReply) const override {}
  void SetMessageHandler(const std::string&, flutter::BinaryMessageHandler) override {}
};

// The host's side of the channel: what the plugin sent, and the handlers it set.
class RecordingMessenger : public flutter::BinaryMessenger {
 public:
  // Records every send as "channel:payload" and, when a reply callback is given, answers it at
  // once with the three bytes "ack", so the reply path completes before Send returns.
  void Send(const std::string& channel, const uint8_t* message, size_t size,
            flutter::BinaryReply reply) const override {
    sent.push_back(channel + ":" + std::string(message, message + size));
    if (reply) reply(reinterpret_cast<const uint8_t*>("ack"), 3);
  }
  // A null handler removes the channel's entry rather than storing an empty function; the final
  // check of the second test relies on this to see every handler the wrapper set taken away again.
  void SetMessageHandler(const std::string& channel, flutter::BinaryMessageHandler handler) override {
    if (handler) {
      handlers[channel] = std::move(handler);
    } else {
      handlers.erase(channel);
    }
  }
  // Mutable because Send is const but must still record what it was given.
  mutable std::vector<std::string> sent;
  std::map<std::string, flutter::BinaryMessageHandler> handlers;
};

// Reinterprets the characters in place without copying, so the pointer is only good while the text
// it came from lives.
const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

class CountedPlugin : public flutter::Plugin {
 public:
  // Each live instance adds one to the caller's counter and its destructor takes one away, so a
  // count back at zero proves whoever owned the plugin destroyed it.
  explicit CountedPlugin(int* alive) : alive_(alive) { ++*alive_; }
  ~CountedPlugin() override { --*alive_; }

 private:
  int* alive_;
};

TEST(PluginRegistrar, OneWrapperPerEngineOwningItsPluginsUntilTheEngineGoes) {
  NullMessenger messenger;
  // A made-up handle that is only compared against what the view reports, never used as a window.
  HWND const view = reinterpret_cast<HWND>(0x1234);
  flutter_compat::HostRegistrar core(&messenger, view);
  flutter::PluginRegistrarManager* manager = flutter::PluginRegistrarManager::GetInstance();
  auto* registrar = manager->GetRegistrar<flutter::PluginRegistrarWindows>(core.ref());
  // Asking the manager twice with the same engine reference must give back the same wrapper, not a
  // second one.
  EXPECT_EQ(manager->GetRegistrar<flutter::PluginRegistrarWindows>(core.ref()), registrar);
  ASSERT_NE(registrar->GetView(), nullptr);
  EXPECT_EQ(registrar->GetView()->GetNativeWindow(), view);

  int alive = 0;
  registrar->AddPlugin(std::make_unique<CountedPlugin>(&alive));
  EXPECT_EQ(alive, 1);

  // Delegates are tried in registration order: for 0x8001 the first records it and answers 7, so
  // the second never runs; for 0x10 the first records 0x10 and passes, then the second records
  // 0x10 + 1 = 0x11, giving {0x8001, 0x10, 0x11}.
  std::vector<UINT> seen;
  const int first = registrar->RegisterTopLevelWindowProcDelegate(
      [&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        seen.push_back(message);
        return message == 0x8001 ? std::optional<LRESULT>(7) : std::nullopt;
      });
  const int second = registrar->RegisterTopLevelWindowProcDelegate(
      [&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        seen.push_back(message + 1);
        return std::nullopt;
      });
  EXPECT_NE(first, second);
  // The first answer ends the round, as the embedding's does.
  EXPECT_EQ(core.DispatchTopLevelMessage(nullptr, 0x8001, 0, 0), std::optional<LRESULT>(7));
  EXPECT_EQ(core.DispatchTopLevelMessage(nullptr, 0x10, 0, 0), std::nullopt);
  EXPECT_EQ(seen, (std::vector<UINT>{0x8001, 0x10, 0x11}));
  registrar->UnregisterTopLevelWindowProcDelegate(first);
  seen.clear();
  // With the first delegate gone only the second runs, recording 0x8001 + 1 = 0x8002.
  core.DispatchTopLevelMessage(nullptr, 0x8001, 0, 0);
  EXPECT_EQ(seen, (std::vector<UINT>{0x8002}));

  core.ShutDown();  // the engine goes: the wrapper and its plugins with it
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(core.delegate_count(), 0);
  // After the engine has gone the manager hands out a fresh wrapper for the same reference instead
  // of the one it destroyed.
  EXPECT_NE(manager->GetRegistrar<flutter::PluginRegistrarWindows>(core.ref()), nullptr) << "a new wrapper";
  // Clears the process-wide manager so the wrapper created just above does not reach later tests.
  manager->Reset();
}

TEST(PluginRegistrar, MessagesGoBothWaysThroughTheEnginesMessenger) {
  RecordingMessenger host;
  flutter_compat::HostRegistrar core(&host, nullptr);
  {
    // Lives only inside this block, so the wrapper is destroyed before the handler check after it.
    flutter::PluginRegistrarWindows registrar(core.ref());
    std::string replied;
    registrar.messenger()->Send("out", Bytes("hi"), 2, [&](const uint8_t* data, size_t size) {
      replied.assign(data, data + size);
    });
    EXPECT_EQ(host.sent, (std::vector<std::string>{"out:hi"}));
    EXPECT_EQ(replied, "ack");

    registrar.messenger()->SetMessageHandler(
        "in", [](const uint8_t* message, size_t size, flutter::BinaryReply reply) {
          const std::string answer = "re:" + std::string(message, message + size);
          reply(Bytes(answer.c_str()), answer.size());
        });
    ASSERT_EQ(host.handlers.count("in"), 1u);
    std::string answered;
    // Plays the engine delivering an incoming "q" on channel "in" to the handler the wrapper
    // installed; the lambda stands in for the engine's reply and captures the answer.
    host.handlers["in"](Bytes("q"), 1, [&](const uint8_t* data, size_t size) { answered.assign(data, data + size); });
    EXPECT_EQ(answered, "re:q");
  }
  // The engine must not be left holding handlers that went with the wrapper.
  EXPECT_TRUE(host.handlers.empty());
}

TEST(PluginRegistrar, AnEngineWithoutAViewHasNone) {
  NullMessenger messenger;
  flutter_compat::HostRegistrar core(&messenger, nullptr);
  flutter::PluginRegistrarWindows registrar(core.ref());
  // A null view handle given to the core leaves the registrar with no view object at all.
  EXPECT_EQ(registrar.GetView(), nullptr);
}

}  // namespace
