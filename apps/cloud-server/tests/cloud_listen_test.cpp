// The address the cloud server listens on: from --listen, or from the built-in cloud URL.
#include <gtest/gtest.h>

#include "listen_address.hpp"

namespace vantrope::cloud {
namespace {

TEST(ListenAddress, AddressAndPortOrNothing) {
  const struct {
    std::string_view text;
    std::optional<ListenAddress> parsed;
  } cases[] = {
      {"127.0.0.2:48780", ListenAddress{"127.0.0.2", 48780}},
      {"[::1]:0", ListenAddress{"::1", 0}},
      {"127.255.0.1:65535", ListenAddress{"127.255.0.1", 65535}},
      {"localhost:80", std::nullopt},  // names are not looked up
      {"10.0.0.1:80", std::nullopt},
      {"0.0.0.0:80", std::nullopt},
      {"[::]:80", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {":80", std::nullopt},
      {"::1:80", std::nullopt},  // IPv6 needs brackets
      {"[]:80", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_listen(c.text), c.parsed) << c.text;
}

TEST(ListenAddress, OnlyAPlainHttpUrlWithAPortGivesTheDefault) {
  EXPECT_EQ(listen_of_url("http://127.0.0.2:48780"), (ListenAddress{"127.0.0.2", 48780}));
  EXPECT_EQ(listen_of_url("https://127.0.0.2:48780"), std::nullopt);
  EXPECT_EQ(listen_of_url("http://127.0.0.2:48780/"), std::nullopt);
  EXPECT_EQ(listen_of_url("http://cloud.example"), std::nullopt);
}

}  // namespace
}  // namespace vantrope::cloud
