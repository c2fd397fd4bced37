// What the generated plugin registrant does for this package's pluginClass.
#include <varnel_vless_windows/strellan_plugin.h>

#include <flutter/compat_engine.h>

int main(int argc, char**) {
  if (argc > 1) {  // built, not run: the package check only installs it
    FlutterDesktopPluginRegistrar registrar;
    StrellanPluginRegisterWithRegistrar(&registrar);
  }
  return 0;
}
