/*
 * Checks which host ExtractServerAddress takes from a configuration and the exact stderr line it
 * writes for each outcome, plus the shape-only IsDottedQuad.
 */
#include "engine/tunnel/server_address.h"

#include <gtest/gtest.h>

namespace {

// A port suffix and IPv6 brackets are stripped, a bare ":443" comes back unchanged, loopback and
// localhost are passed over, and wireguard peer endpoints count. An address 2100 blanks past the
// outbounds key is not found.
TEST(ExtractServerAddress, Table) {
  const struct {
    std::string config;
    std::string host;
  } cases[] = {
      {R"({"outbounds": [{"settings": {"address": "vpn.example.com:443"}}]})", "vpn.example.com"},
      {R"({"outbounds": [{"address": "[2001:db8::1]:443"}]})", "2001:db8::1"},
      {R"({"outbounds": [{"address": "2001:db8::1"}]})", "2001:db8::1"},
      {R"({"outbounds": [{"address": ":443"}]})", ":443"},
      // Loopback in the first pattern: the next pattern decides.
      {R"({"outbounds": [{"address": "127.0.0.1"}], "x": {"protocol": "vless", "address": "198.51.100.9"}})",
       "198.51.100.9"},
      {R"({"outbounds": [{"protocol": "wireguard", "settings": {"peers": [{"endpoint": "198.51.100.7:443"}]}}]})",
       "198.51.100.7"},
      {R"({"outbounds": [{"address": "localhost"}]})", ""},
      {R"({"outbounds": [{"protocol": "freedom"}]})", ""},
      {"{\"outbounds\": [" + std::string(2100, ' ') + "{\"address\": \"far.example\"}]}", ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(varnel::ExtractServerAddress(c.config), c.host) << c.config.substr(0, 120);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.host.empty()) {
      EXPECT_EQ(err, "VPN Service: Could not extract server address. Dumping first 500 chars of config:\n");
    } else {
      EXPECT_EQ(err, "VPN Service: Extracted server address: " + c.host + "\n");
    }
  }
}

TEST(IsDottedQuad, ShapeOnly) {
  EXPECT_TRUE(varnel::IsDottedQuad("1.2.3.4"));
  // Groups are not range-checked, so 999 passes.
  EXPECT_TRUE(varnel::IsDottedQuad("999.1.1.1"));
  EXPECT_FALSE(varnel::IsDottedQuad("1.2.3"));
  EXPECT_FALSE(varnel::IsDottedQuad("1.2.3.4\n"));
  EXPECT_FALSE(varnel::IsDottedQuad("1.2.3.4.5"));
  EXPECT_FALSE(varnel::IsDottedQuad("a.b.c.d"));
}

}  // namespace
