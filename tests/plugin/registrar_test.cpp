// The registrar side of our client-wrapper subset: one wrapper per engine handle,
// plugins owned until the engine goes, top-level window messages offered to delegates.
#include <flutter/compat_engine.h>
#include <flutter/plugin_registrar_manager.h>
#include <flutter/plugin_registrar_windows.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

class NullMessenger : public flutter::BinaryMessenger {
 public:
  void Send(const std::string&, const uint8_t*, size_t, flutter::BinaryReply) const override {}
  void SetMessageHandler(const std::string&, flutter::BinaryMessageHandler) override {}
};

class CountedPlugin : public flutter::Plugin {
 public:
  explicit CountedPlugin(int* alive) : alive_(alive) { ++*alive_; }
  ~CountedPlugin() override { --*alive_; }

 private:
  int* alive_;
};

TEST(PluginRegistrar, OneWrapperPerEngineOwningItsPluginsUntilTheEngineGoes) {
  NullMessenger messenger;
  FlutterDesktopPluginRegistrar core;
  core.messenger = &messenger;
  HWND const view = reinterpret_cast<HWND>(0x1234);
  core.view_window = view;
  flutter::PluginRegistrarManager* manager = flutter::PluginRegistrarManager::GetInstance();
  auto* registrar = manager->GetRegistrar<flutter::PluginRegistrarWindows>(&core);
  EXPECT_EQ(manager->GetRegistrar<flutter::PluginRegistrarWindows>(&core), registrar);
  EXPECT_EQ(registrar->messenger(), &messenger);
  ASSERT_NE(registrar->GetView(), nullptr);
  EXPECT_EQ(registrar->GetView()->GetNativeWindow(), view);

  int alive = 0;
  registrar->AddPlugin(std::make_unique<CountedPlugin>(&alive));
  EXPECT_EQ(alive, 1);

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
  EXPECT_EQ(core.top_level_hook(nullptr, 0x8001, 0, 0), std::optional<LRESULT>(7));
  EXPECT_EQ(core.top_level_hook(nullptr, 0x10, 0, 0), std::nullopt);
  EXPECT_EQ(seen, (std::vector<UINT>{0x8001, 0x8002, 0x10, 0x11}));
  registrar->UnregisterTopLevelWindowProcDelegate(first);
  seen.clear();
  core.top_level_hook(nullptr, 0x8001, 0, 0);
  EXPECT_EQ(seen, (std::vector<UINT>{0x8002}));

  manager->Reset();
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(core.top_level_hook);
}

TEST(PluginRegistrar, AnEngineWithoutAViewHasNone) {
  NullMessenger messenger;
  FlutterDesktopPluginRegistrar core;
  core.messenger = &messenger;
  flutter::PluginRegistrarWindows registrar(&core);
  EXPECT_EQ(registrar.GetView(), nullptr);
}

}  // namespace
