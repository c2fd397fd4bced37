// The registry seam against Wine's real registry (one per prefix). Everything written
// lives under a key of this run's own and is removed again, the product's keys included.
//
// What Wine 8.0 answered when probed (a fresh prefix):
//  - SOFTWARE\Microsoft\Windows NT\CurrentVersion holds CurrentVersion "6.1" (REG_SZ);
//    SYSTEM\Select holds Current = 1 (REG_DWORD).
//  - Neither SYSTEM\CurrentControlSet\Services\Dnscache nor ...\CurrentVersion\NetworkList
//    exists; both can be created, written, listed and removed again.
//  - A 64-bit process's KEY_WOW64_32KEY view of SOFTWARE is SOFTWARE\Wow6432Node: keys
//    written in one view are absent from the other.
//  - Values of any size up to 1 MiB and of zero length round-trip; key names are taken
//    past Windows' 255 characters: 256 (257 is refused).
//  - Deleting a value that is not there fails (ERROR_FILE_NOT_FOUND).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/os/registry.h"
#include "engine/os/win/win_os.h"

namespace {

using varnel::os::DwordOf;
using varnel::os::DwordValue;
using varnel::os::kRegBinary;
using varnel::os::kRegDword;
using varnel::os::kRegExpandSz;
using varnel::os::kRegMultiSz;
using varnel::os::kRegQword;
using varnel::os::kRegSz;
using varnel::os::RegistryValue;
using varnel::os::StringOf;
using varnel::os::StringValue;
using varnel::os::win::WinRegistry;

constexpr char kTestParent[] = "SOFTWARE\\VarnelTest";

std::string ThisRunId() {
  char id[48];
  std::snprintf(id, sizeof id, "%lu-%llu", GetCurrentProcessId(),
                static_cast<unsigned long long>(GetTickCount64()));
  return id;
}

std::vector<std::uint8_t> Bytes(const void* data, size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(p, p + size);
}

// UTF-16LE bytes of a wide literal, its terminator included.
std::vector<std::uint8_t> WideBytes(const wchar_t* text) { return Bytes(text, (wcslen(text) + 1) * sizeof(wchar_t)); }

std::wstring Wide(const std::string& utf8) {
  std::wstring out(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), static_cast<int>(out.size()));
  out.resize(out.size() - 1);
  return out;
}

// Opens a key straight through the system in the chosen view; closed on scope exit.
class RawKey {
 public:
  RawKey(const std::string& path, REGSAM access) {
    status_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, access, &key_);
  }
  ~RawKey() {
    if (status_ == ERROR_SUCCESS) RegCloseKey(key_);
  }
  RawKey(const RawKey&) = delete;
  RawKey& operator=(const RawKey&) = delete;
  LONG status() const { return status_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  LONG status_ = ERROR_INVALID_HANDLE;
};

// Removes on scope exit the keys on `path` that were missing when it was made (deepest
// first) and the listed values of `path`, leaving what was there before.
class KeyTrail {
 public:
  KeyTrail(WinRegistry* registry, const std::string& path, std::vector<std::string> values)
      : registry_(registry), path_(path), values_(std::move(values)) {
    for (std::string key = path; !key.empty() && !registry->KeyExists(key);) {
      created_.push_back(key);
      const size_t cut = key.rfind('\\');
      key = cut == std::string::npos ? std::string() : key.substr(0, cut);
    }
  }
  ~KeyTrail() {
    for (const auto& name : values_) registry_->DeleteValue(path_, name);
    for (const auto& key : created_) registry_->DeleteKeyIfEmpty(key);
  }
  const std::vector<std::string>& created() const { return created_; }

 private:
  WinRegistry* registry_;
  std::string path_;
  std::vector<std::string> values_;
  std::vector<std::string> created_;
};

class WinRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = std::string(kTestParent) + "\\" + ThisRunId(); }
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(root_).c_str());
    registry_.DeleteKeyIfEmpty(kTestParent);  // other runs may still use it
    EXPECT_FALSE(registry_.KeyExists(root_));
  }
  std::string Key(const std::string& relative) const { return root_ + "\\" + relative; }

  WinRegistry registry_;
  std::string root_;
};

TEST_F(WinRegistryTest, ReadsValuesWineShips) {
  EXPECT_TRUE(registry_.KeyExists("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"));
  const auto version = registry_.ReadValue("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->type, static_cast<std::uint32_t>(kRegSz));
  ASSERT_TRUE(StringOf(*version).has_value());
  EXPECT_NE(StringOf(*version)->find('.'), std::string::npos) << *StringOf(*version);

  const auto current = registry_.ReadValue("SYSTEM\\Select", "Current");
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(DwordOf(*current).has_value());
}

TEST_F(WinRegistryTest, ValuesRoundTripWithTypeAndBytes) {
  const std::uint64_t qword = 0x0123456789abcdefULL;
  const wchar_t multi[] = L"один\0二つ\0";
  std::vector<std::uint8_t> large(1 << 20);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  const struct {
    const char* name;
    RegistryValue value;
    std::optional<std::string> text;
    std::optional<std::uint32_t> dword;
  } cases[] = {
      {"dword", DwordValue(0xfeedf00d), std::nullopt, 0xfeedf00d},
      {"cyrillic", StringValue("Привет, сеть"), "Привет, сеть", std::nullopt},
      {"japanese", StringValue("ネットワーク 1"), "ネットワーク 1", std::nullopt},
      {"outside the BMP", StringValue("pile \xF0\x9F\x92\xA9"), "pile \xF0\x9F\x92\xA9", std::nullopt},
      {"empty string", StringValue(""), "", std::nullopt},
      {"expand", RegistryValue{kRegExpandSz, WideBytes(L"%SystemRoot%\\система")}, "%SystemRoot%\\система",
       std::nullopt},
      {"binary", RegistryValue{kRegBinary, {0x00, 0xff, 0x10, 0x00, 0x7f}}, std::nullopt, std::nullopt},
      {"empty binary", RegistryValue{kRegBinary, {}}, std::nullopt, std::nullopt},
      {"qword", RegistryValue{kRegQword, Bytes(&qword, sizeof qword)}, std::nullopt, std::nullopt},
      {"multi", RegistryValue{kRegMultiSz, Bytes(multi, sizeof multi)}, std::nullopt, std::nullopt},
      {"large", RegistryValue{kRegBinary, large}, std::nullopt, std::nullopt},
      {"", StringValue("the key's default value"), "the key's default value", std::nullopt},
      {"имя значения", DwordValue(7), std::nullopt, 7u},
  };
  const std::string key = Key("values");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(registry_.WriteValue(key, c.name, c.value, true));
    const auto read = registry_.ReadValue(key, c.name);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->type, c.value.type);
    EXPECT_TRUE(read->data == c.value.data) << read->data.size() << " bytes, wrote " << c.value.data.size();
    EXPECT_EQ(StringOf(*read), c.text);
    EXPECT_EQ(DwordOf(*read), c.dword);
  }
}

TEST_F(WinRegistryTest, TextAndNamesMatchWhatTheWideApiSees) {
  const std::string key = Key("wide");
  ASSERT_TRUE(registry_.WriteValue(key, "имя", StringValue("日本語のテキスト"), true));
  {
    RawKey raw(key, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY);
    ASSERT_EQ(raw.status(), ERROR_SUCCESS);
    wchar_t text[64] = {};
    DWORD size = sizeof text;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExW(raw.get(), L"имя", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::wstring(text), L"日本語のテキスト");

    const std::vector<std::uint8_t> written = WideBytes(L"Сеть 2");
    ASSERT_EQ(RegSetValueExW(raw.get(), L"сеть", 0, REG_SZ, written.data(), static_cast<DWORD>(written.size())),
              ERROR_SUCCESS);
  }
  const auto read = registry_.ReadValue(key, "сеть");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(StringOf(*read), std::optional<std::string>("Сеть 2"));
}

TEST_F(WinRegistryTest, WritesLandInThe64BitView) {
  const std::string key = Key("view");
  ASSERT_TRUE(registry_.WriteValue(key, "v", DwordValue(1), true));
  EXPECT_EQ(RawKey(key, KEY_QUERY_VALUE | KEY_WOW64_64KEY).status(), ERROR_SUCCESS);
  EXPECT_EQ(RawKey(key, KEY_QUERY_VALUE | KEY_WOW64_32KEY).status(), ERROR_FILE_NOT_FOUND);

  // And reads do not see the 32-bit view's keys.
  const std::string only32 = Key("only32");
  HKEY created = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(only32).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &created, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(created);
  EXPECT_FALSE(registry_.KeyExists(only32));
  // The 32-bit view got its own copies of the parents too; a parent still in use by
  // another run has subkeys and stays.
  for (const std::string& key : {only32, root_, std::string(kTestParent)}) {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), KEY_WOW64_32KEY, 0);
  }
  EXPECT_EQ(RawKey(root_, KEY_QUERY_VALUE | KEY_WOW64_32KEY).status(), ERROR_FILE_NOT_FOUND);
}

TEST_F(WinRegistryTest, WritingToAMissingKeyNeedsCreateKey) {
  const std::string key = Key("deep\\er\\still");
  EXPECT_FALSE(registry_.WriteValue(key, "v", DwordValue(1), false));
  EXPECT_FALSE(registry_.KeyExists(key));
  EXPECT_FALSE(registry_.KeyExists(Key("deep")));

  EXPECT_TRUE(registry_.WriteValue(key, "v", DwordValue(2), true));
  EXPECT_TRUE(registry_.KeyExists(key));
  // The key now exists: no creation needed to change the value.
  EXPECT_TRUE(registry_.WriteValue(key, "v", DwordValue(3), false));
  const auto read = registry_.ReadValue(key, "v");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(DwordOf(*read), std::optional<std::uint32_t>(3));
}

TEST_F(WinRegistryTest, MissingValuesAndKeysReadAsAbsent) {
  ASSERT_TRUE(registry_.WriteValue(Key("present"), "here", DwordValue(1), true));
  const struct {
    std::string key;
    const char* name;
  } cases[] = {
      {Key("present"), "not here"},
      {Key("present"), ""},  // a default value never set
      {Key("absent"), "here"},
      {Key("present\\absent"), "here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.name);
    EXPECT_FALSE(registry_.ReadValue(c.key, c.name).has_value());
  }
  EXPECT_FALSE(registry_.KeyExists(Key("absent")));
}

TEST_F(WinRegistryTest, DeleteValueRemovesOnlyThatValue) {
  const std::string key = Key("delete");
  ASSERT_TRUE(registry_.WriteValue(key, "gone", DwordValue(1), true));
  ASSERT_TRUE(registry_.WriteValue(key, "kept", DwordValue(2), true));
  EXPECT_TRUE(registry_.DeleteValue(key, "gone"));
  EXPECT_FALSE(registry_.ReadValue(key, "gone").has_value());
  EXPECT_TRUE(registry_.ReadValue(key, "kept").has_value());
  EXPECT_FALSE(registry_.DeleteValue(key, "gone"));
  EXPECT_FALSE(registry_.DeleteValue(Key("absent"), "gone"));
}

TEST_F(WinRegistryTest, DeleteKeyIfEmptyRefusesKeysWithContent) {
  const struct {
    const char* name;
    bool value;
    bool subkey;
    bool deleted;
  } cases[] = {
      {"empty", false, false, true},
      {"with value", true, false, false},
      {"with subkey", false, true, false},
      {"with both", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = Key(c.name);
    // An empty key comes from a value written and deleted again.
    ASSERT_TRUE(registry_.WriteValue(key, "v", DwordValue(1), true));
    if (!c.value) {
      ASSERT_TRUE(registry_.DeleteValue(key, "v"));
    }
    if (c.subkey) {
      ASSERT_TRUE(registry_.WriteValue(key + "\\child", "v", DwordValue(1), true));
    }
    EXPECT_EQ(registry_.DeleteKeyIfEmpty(key), c.deleted);
    EXPECT_EQ(registry_.KeyExists(key), !c.deleted);
    EXPECT_EQ(registry_.ReadValue(key, "v").has_value(), c.value);
    EXPECT_EQ(registry_.KeyExists(key + "\\child"), c.subkey);
  }
  EXPECT_FALSE(registry_.DeleteKeyIfEmpty(Key("absent")));
}

TEST_F(WinRegistryTest, ListSubkeysGivesTheNames) {
  std::vector<std::string> names = {"plain", "Сеть", "日本語", std::string(255, 'k'), "{0F1E2D3C-AAAA}"};
  for (const auto& name : names) ASSERT_TRUE(registry_.WriteValue(Key("list\\" + name), "v", DwordValue(1), true));
  // Windows refuses names past 255 characters; Wine takes 256, and a listing must not
  // stop at one.
  const std::string overlong(256, 'm');
  if (registry_.WriteValue(Key("list\\" + overlong), "v", DwordValue(1), true)) names.push_back(overlong);
  // A value of the listed key is not a subkey; a grandchild is not listed either.
  ASSERT_TRUE(registry_.WriteValue(Key("list"), "value", DwordValue(1), true));
  ASSERT_TRUE(registry_.WriteValue(Key("list\\plain\\grandchild"), "v", DwordValue(1), true));

  auto listed = registry_.ListSubkeys(Key("list"));
  std::sort(listed.begin(), listed.end());
  auto expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  EXPECT_TRUE(registry_.ListSubkeys(Key("list\\Сеть")).empty());
  EXPECT_TRUE(registry_.ListSubkeys(Key("absent")).empty());
}

// The product sets a DNS client parameter here.
TEST_F(WinRegistryTest, DnscacheParametersCanBeWrittenAndRemoved) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters";
  const std::string name = "VarnelTest-" + ThisRunId();
  std::vector<std::string> created;
  {
    KeyTrail trail(&registry_, key, {name});
    created = trail.created();
    ASSERT_TRUE(registry_.WriteValue(key, name, DwordValue(0), true));
    const auto read = registry_.ReadValue(key, name);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(DwordOf(*read), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(registry_.DeleteValue(key, name));
    EXPECT_FALSE(registry_.ReadValue(key, name).has_value());
    for (const auto& k : created) EXPECT_TRUE(registry_.KeyExists(k)) << k;
  }
  EXPECT_FALSE(registry_.ReadValue(key, name).has_value());
  for (const auto& k : created) EXPECT_FALSE(registry_.KeyExists(k)) << k;
  EXPECT_TRUE(registry_.KeyExists("SYSTEM\\CurrentControlSet\\Services"));
}

// The product renames network profiles here.
TEST_F(WinRegistryTest, NetworkProfilesAreListedAndRenamed) {
  const std::string profiles = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";
  char guid[48];
  std::snprintf(guid, sizeof guid, "{5641524E-454C-4000-8000-%012lX}", GetCurrentProcessId());
  const std::string profile = profiles + "\\" + guid;
  std::vector<std::string> created;
  {
    KeyTrail trail(&registry_, profile, {"ProfileName"});
    created = trail.created();
    ASSERT_TRUE(registry_.WriteValue(profile, "ProfileName", StringValue("Сеть 2"), true));
    const auto listed = registry_.ListSubkeys(profiles);
    EXPECT_NE(std::find(listed.begin(), listed.end(), guid), listed.end());

    ASSERT_TRUE(registry_.WriteValue(profile, "ProfileName", StringValue("Varnel ネット"), false));
    const auto read = registry_.ReadValue(profile, "ProfileName");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(StringOf(*read), std::optional<std::string>("Varnel ネット"));
  }
  ASSERT_FALSE(created.empty());  // the profile key itself is always new
  for (const auto& key : created) EXPECT_FALSE(registry_.KeyExists(key)) << key;
}

}  // namespace
