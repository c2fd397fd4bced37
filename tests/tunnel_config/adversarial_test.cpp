// Shapes that stress the text engine, at the largest size the pipe carries (16 MiB):
// every offline pipeline must finish with a sane answer.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/sim/sim_machine.h"
#include "tests/sim/temp_dir.h"
#include "tools/varnelctl/offline_commands.h"

namespace {

// 16 << 20 is 16,777,216 bytes.
constexpr size_t kPipeLimit = 16u << 20;

// Appends piece while the next copy still fits, so the result never exceeds total. For piece "ab"
// and total 5 it gives "abab". The reserve means the loop never reallocates.
std::string Repeat(const std::string& piece, size_t total) {
  std::string text;
  text.reserve(total + piece.size());
  while (text.size() + piece.size() <= total) text += piece;
  return text;
}

struct Shape {
  const char* name;
  std::string text;
};

std::vector<Shape> Shapes() {
  // Each repeated part is sized below kPipeLimit to leave room for its shape's fixed prefix and
  // suffix.
  return {
      {"socks tag without port", "{\"inbounds\": [{\"tag\": \"socks\"" + std::string(kPipeLimit - 64, ' ') + "}]}"},
      {"outbounds keys", "{" + Repeat("\"outbounds\": [], ", kPipeLimit - 2) + "}"},
      {"unbalanced braces", Repeat("{\"a\": [{", kPipeLimit)},
      {"dns without servers", "{\"dns\": {" + Repeat("\"hosts\": {\"a\": \"b\"}, ", kPipeLimit - 16) + "}}"},
      {"quotes only", Repeat("\"", kPipeLimit)},
      {"socks protocols without port", "{" + Repeat("\"protocol\": \"socks\", ", kPipeLimit - 2) + "}"},
      {"meta everywhere", "{\"varnelMeta\": {}, " + Repeat("\"panelHost\": \"p\", \"bypassSubnets\": [\"", kPipeLimit - 32)},
      {"dns members", "{" + Repeat("\"dns\": {}, ", kPipeLimit - 16) + "\"x\": 1}"},
      {"inbounds without socks",
       "{\"inbounds\": [" + Repeat("{\"protocol\": \"http\", \"port\": 1}, ", kPipeLimit - 32) + "{}]}"},
      {"deep nesting", "{\"inbounds\": " + std::string(kPipeLimit - 32, '[')},
      {"blocked app name of brackets", "{\"__varnel_blocked_apps\": [\"" + Repeat("[]", kPipeLimit - 64) + "\"]}"},
  };
}

class AdversarialTest : public ::testing::TestWithParam<Shape> {
 protected:
  // Points the shared system machine's ProgramData at this test's temporary directory.
  void SetUp() override { varnel::sim::SystemMachine().paths.program_data = dir_.path(); }
  varnel::sim::TempDir dir_;
  varnel::sim::SimMachine machine_;
};

TEST_P(AdversarialTest, OfflinePipelinesFinish) {
  const std::string& text = GetParam().text;
  ASSERT_LE(text.size(), kPipeLimit);
  std::ostringstream out, err;
  EXPECT_EQ(varnel::ctl::TunnelConfigCommand(text, out, err), 0);
  // The rewrite must keep at least half the input.
  EXPECT_GE(out.str().size(), text.size() / 2);  // the rewrite only adds; cuts are small

  std::ostringstream inspect, inspect_err;
  EXPECT_EQ(varnel::ctl::InspectCommand(text, inspect, inspect_err), 0);
  // Inspection must still report the tunnel socks port as 10807, whatever the input holds.
  EXPECT_NE(inspect.str().find("\"tunnelSocksPort\": 10807"), std::string::npos);

  std::ostringstream proxy, proxy_err;
  // The proxy pipeline uses this fixture's local ports and prints its stderr on failure.
  EXPECT_EQ(varnel::ctl::ProxyConfigCommand(text, machine_.local_ports, proxy, proxy_err), 0) << proxy_err.str();
}

INSTANTIATE_TEST_SUITE_P(Shapes, AdversarialTest, ::testing::ValuesIn(Shapes()), [](const auto& info) {
  std::string name;
  // Test names may not contain spaces, so each one becomes an underscore.
  for (char c : std::string(info.param.name)) name += (c == ' ') ? '_' : c;
  return name;
});

}  // namespace
