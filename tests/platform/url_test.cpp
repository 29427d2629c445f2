#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace url = platform::url;

struct SerialiseCase {
  std::string_view input;
  std::string_view serialised;
};

TEST(Url, SerialisesTheStandardsTrickyInputs) {
  const SerialiseCase cases[] = {
      {"http://example.com", "http://example.com/"},
      {"HTTP://EXAMPLE.COM:80/a/../b", "http://example.com/b"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:8443/x", "https://example.com:8443/x"},
      {"wss://example.com:443/", "wss://example.com/"},
      {" \t http://ex\nample.com/p\ta th \n", "http://example.com/pa%20th"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/x", "http://example.com/x"},
      {"http:///example.com/", "http://example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.1", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://example.com./", "http://example.com./"},
      {"http://exa%41mple.com", "http://exaample.com/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:0:2:0:0:3]/", "http://[1::2:0:0:3]/"},
      {"http://[ABCD::]/", "http://[abcd::]/"},
      {"http://user:pa%20ss@Host.Example/p?q=1#f", "http://user:pa%20ss@host.example/p?q=1#f"},
      {"http://us er:p w@h/", "http://us%20er:p%20w@h/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://:@h/", "http://h/"},
      {"http://host:/", "http://host/"},
      {"http://h/a/%2e%2E/b/./c", "http://h/b/c"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/?a'b c", "http://h/?a%27b%20c"},
      {"http://h/#a b`", "http://h/#a%20b%60"},
      {"http://h/{x}^", "http://h/%7Bx%7D%5E"},
      {"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://localhost/etc", "file:///etc"},
      {"ftp://ftp.example.com:21/x", "ftp://ftp.example.com/x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"foo://Host/a b?x' y#z w", "foo://Host/a%20b?x'%20y#z%20w"},
      {"foo://host", "foo://host"},
      {"foo:/a/b", "foo:/a/b"},
      {"foo:", "foo:"},
  };
  for (const auto& c : cases) {
    auto parsed = url::parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << url::message(parsed.error());
    EXPECT_EQ(parsed->serialize(), c.serialised) << c.input;
  }
}

struct ErrorCase {
  std::string_view input;
  url::ParseError error;
};

TEST(Url, RefusesWhatTheStandardRefuses) {
  const ErrorCase cases[] = {
      {"", url::ParseError::MissingScheme},
      {"example.com/x", url::ParseError::MissingScheme},
      {"//example.com", url::ParseError::MissingScheme},
      {"1http://x", url::ParseError::MissingScheme},
      {"http://", url::ParseError::EmptyHost},
      {"http:///", url::ParseError::EmptyHost},
      {"http://user@/", url::ParseError::EmptyHost},
      {"http://:80/", url::ParseError::EmptyHost},
      {"foo://:80/", url::ParseError::EmptyHost},
      {"http://host:99999", url::ParseError::InvalidPort},
      {"http://host:8x/", url::ParseError::InvalidPort},
      {"http://4294967296/", url::ParseError::InvalidIpv4},
      {"http://1.2.3.256/", url::ParseError::InvalidIpv4},
      {"http://1.2.3.4.5/", url::ParseError::InvalidIpv4},
      {"http://09.1/", url::ParseError::InvalidIpv4},
      {"http://foo.09/", url::ParseError::InvalidIpv4},
      {"http://[::1/", url::ParseError::InvalidIpv6},
      {"http://[1::2::3]/", url::ParseError::InvalidIpv6},
      {"http://[1:2:3:4:5:6:7:8:9]/", url::ParseError::InvalidIpv6},
      {"http://[::1.2.3]/", url::ParseError::InvalidIpv6},
      {"http://[::01.2.3.4]/", url::ParseError::InvalidIpv6},
      {"http://ex ample.com/", url::ParseError::InvalidDomainCharacter},
      {"http://ex%25ample.com/", url::ParseError::InvalidDomainCharacter},
      {"http://a<b/", url::ParseError::InvalidDomainCharacter},
      {"foo://a b/", url::ParseError::InvalidDomainCharacter},
      {"http://m\xC3\xBCnchen.de/", url::ParseError::InternationalDomain},
  };
  for (const auto& c : cases) {
    auto parsed = url::parse(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input << " parsed as " << parsed->serialize();
    EXPECT_EQ(parsed.error(), c.error) << c.input << ": " << url::message(parsed.error());
  }
  EXPECT_EQ(url::message(url::ParseError::MissingScheme), "relative URL without a base");
}

TEST(Url, ExposesItsParts) {
  auto u = url::parse("HTTPS://Bob:s%3Ae@API.Example.com:8443/v1//x?a=1&b#top");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "Bob");
  EXPECT_EQ(u->password, "s%3Ae");
  ASSERT_TRUE(u->host.has_value());
  EXPECT_EQ(u->host->kind, url::Host::Kind::Domain);
  EXPECT_EQ(u->host->name, "api.example.com");
  EXPECT_EQ(u->port, std::optional<std::uint16_t>(8443));
  EXPECT_EQ(u->path_text(), "/v1//x");
  EXPECT_EQ(u->query, std::optional<std::string>("a=1&b"));
  EXPECT_EQ(u->fragment, std::optional<std::string>("top"));
  EXPECT_TRUE(u->special());

  auto v4 = url::parse("http://127.0.0.2:9/");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->host->kind, url::Host::Kind::Ipv4);
  EXPECT_EQ(v4->host->ipv4, 0x7F000002u);

  auto v6 = url::parse("http://[::1]/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host->kind, url::Host::Kind::Ipv6);
  EXPECT_EQ(v6->host->ipv6, (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}));

  auto empty_query = url::parse("http://h/?#");
  ASSERT_TRUE(empty_query.has_value());
  EXPECT_EQ(empty_query->query, std::optional<std::string>(""));
  EXPECT_EQ(empty_query->fragment, std::optional<std::string>(""));
  EXPECT_EQ(empty_query->serialize(), "http://h/?#");

  auto opaque = url::parse("mailto:x@y");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_FALSE(opaque->host.has_value());
  EXPECT_TRUE(opaque->has_opaque_path);
  EXPECT_EQ(url::default_port("ws"), std::optional<std::uint16_t>(80));
  EXPECT_EQ(url::default_port("foo"), std::nullopt);
}

}  // namespace
