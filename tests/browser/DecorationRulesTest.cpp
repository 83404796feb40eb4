// The decoration rule and the texts of the decoration, without the engine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "browser/DecorationRules.h"

namespace {

using browser::DecorationFlags;

// Each row sets the five flags shouldDecorate reads and gives the expected answer. In these rows a
// response is decorated by default. Error-only decoration or a seen x-apm-bt header each turn
// decoration off. All transactions, a failed backend call or an unwound stack each turn it back
// on.
TEST(DecorationRules, WhichResponsesAreDecorated) {
  struct Case {
    // The field order matches each row's initializer order: the five inputs, then the expected
    // result.
    bool errorOnly, allTx, btHeader, backendError, unwound, decorate;
  };
  const Case cases[] = {
      {false, false, false, false, false, true},  // the defaults, no x-apm-bt: always
      {true, false, false, false, false, false},  // error responses only, nothing went wrong
      {true, true, false, false, false, true},    // ... unless all transactions are
      {true, false, false, true, false, true},    // a failed backend call
      {true, false, false, false, true, true},    // an unwound stack
      {false, false, true, false, false, false},  // x-apm-bt, nothing went wrong
      {false, true, true, false, false, true},    // x-apm-bt with all transactions
      {false, false, true, true, false, true},    // x-apm-bt and a failed backend call
      {false, false, true, false, true, true},    // x-apm-bt and an unwound stack
  };
  for (const Case &c : cases) {
    DecorationFlags flags;
    flags.errorResponseDecoration = c.errorOnly;
    flags.endpointDecorationAllTx = c.allTx;
    flags.btHeaderSeen = c.btHeader;
    flags.backendError = c.backendError;
    flags.stackUnwound = c.unwound;
    // The five inputs are added to any failure message in field order, so the failing row can be
    // recognised.
    EXPECT_EQ(c.decorate, browser::shouldDecorate(flags))
        << c.errorOnly << c.allTx << c.btHeader << c.backendError << c.unwound;
  }
}

// urlEncode, which takes a pointer and a length, and orvoPhpAgentUrlEncode, which returns heap
// text, must give the same result for each row. By these rows, letters, digits and "-._~:" pass
// through unchanged. Every other byte becomes "%" plus two capital hex digits: a space gives
// "%20", and each byte of a two-byte UTF-8 character is encoded separately.
TEST(DecorationRules, PercentEncoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-apm-brtm-response-bt-page-cart", "x-apm-brtm-response-bt-page-cart"},
      {"a b", "a%20b"},
      {"Az09-._~:", "Az09-._~:"},
      {"k=v,w;/?+%", "k%3Dv%2Cw%3B%2F%3F%2B%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\r\n", "%0D%0A"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.second, browser::urlEncode(c.first.data(), c.first.size()));
    // The C entry point returns heap text that the caller releases with free. The ASSERT ends the
    // iteration before the comparison and free can reach a null pointer.
    char *heap = orvoPhpAgentUrlEncode(c.first.c_str());
    ASSERT_NE(nullptr, heap);
    EXPECT_EQ(c.second, heap);
    free(heap);
  }
  // An empty string and a null pointer both give nullptr rather than an empty allocation.
  EXPECT_EQ(nullptr, orvoPhpAgentUrlEncode(""));
  EXPECT_EQ(nullptr, orvoPhpAgentUrlEncode(nullptr));
}

// By these rows the header name matches in any case and must be followed by exactly one space
// after the colon. The value must start with text/html, so "text/htm", a missing space or a
// prefixed name like "X-Content-type" are all rejected.
TEST(DecorationRules, HtmlContentTypeHeaders) {
  const std::pair<std::string, bool> cases[] = {
      {"Content-type: text/html; charset=UTF-8", true},
      {"content-type: text/html", true},
      {"CONTENT-TYPE: TEXT/HTML", true},
      {"Content-Type: text/htm", false},
      {"Content-type: application/json", false},
      {"Content-type:text/html", false},
      {"X-Content-type: text/html", false},
      {"Content-type: text/plain", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.second, browser::isHtmlContentType(c.first.data(), c.first.size())) << c.first;
  // A null header of length zero is not HTML.
  EXPECT_FALSE(browser::isHtmlContentType(nullptr, 0));
}

// The headers in the order the engine sends them: the first HTML
// Content-Type decides, and an application-set length or an encoded body
// keeps the snippet out.
TEST(DecorationRules, WhichHeadersLetTheSnippetIn) {
  // Each row lists header lines in sending order. html, sized and encoded are what the check must
  // report, and contentType is the line it must keep as deciding.
  struct Case {
    std::vector<std::string> headers;
    bool html, sized;
    const char *contentType;  // the deciding line
    // Defaulted so that rows with no encoding may leave out the last field.
    bool encoded = false;
  };
  // By the rows, a later HTML Content-Type replaces an earlier non-HTML one, but once an HTML one
  // is seen it stays. Content-Length counts in any case, with spaces or tabs before the colon,
  // before or after the HTML line. Content-Encoding counts unless its value is Identity or blank.
  // Longer or prefixed names never count.
  const Case cases[] = {
      {{"Content-type: text/html; charset=UTF-8"}, true, false, "Content-type: text/html; charset=UTF-8"},
      {{"Content-Type: application/json", "content-type: text/html"}, true, false, "content-type: text/html"},
      {{"Content-type: text/html", "Content-type: text/plain"}, true, false, "Content-type: text/html"},
      {{"Content-Length: 44", "Content-type: text/html"}, true, true, "Content-type: text/html"},
      {{"Content-type: text/html", "content-length:44"}, true, true, "Content-type: text/html"},
      {{"Content-type: text/html", "CONTENT-LENGTH \t: 0"}, true, true, "Content-type: text/html"},
      {{"Content-type: text/html", "Content-Length-Extra: 1"}, true, false, "Content-type: text/html"},
      {{"Content-type: text/html", "X-Content-Length: 1"}, true, false, "Content-type: text/html"},
      {{"Content-type: text/plain", "Content-Length: 3"}, false, true, nullptr},
      {{}, false, false, nullptr},
      // What zlib.output_compression and ob_gzhandler add, and the like.
      {{"Content-type: text/html", "Content-Encoding: gzip"}, true, false, "Content-type: text/html", true},
      {{"content-encoding:deflate", "Content-type: text/html"}, true, false, "Content-type: text/html", true},
      {{"Content-type: text/html", "CONTENT-ENCODING \t: br "}, true, false, "Content-type: text/html", true},
      {{"Content-type: text/html", "Content-Encoding: Identity"}, true, false, "Content-type: text/html"},
      {{"Content-type: text/html", "Content-Encoding:  "}, true, false, "Content-type: text/html"},
      {{"Content-type: text/html", "X-Content-Encoding: gzip"}, true, false, "Content-type: text/html"},
      {{"Content-type: text/html", "Content-Encodings: gzip"}, true, false, "Content-type: text/html"},
  };
  for (const Case &c : cases) {
    browser::SnippetHeaderCheck check;
    // Lines are fed one at a time in order, so the check carries its state across calls.
    for (const std::string &h : c.headers) check.see(h.data(), h.size());
    // Only the first and last lines go into the failure message; for the two-line rows that is
    // every line.
    const std::string shown = c.headers.empty() ? "(none)" : c.headers.front() + " | " + c.headers.back();
    EXPECT_EQ(c.html, check.html()) << shown;
    EXPECT_EQ(c.sized, check.sizedByApplication()) << shown;
    EXPECT_EQ(c.encoded, check.encoded()) << shown;
    // takesSnippet must equal the other three answers combined: HTML, not sized by the
    // application, and not encoded.
    EXPECT_EQ(c.html && !c.sized && !c.encoded, check.takesSnippet()) << shown;
    // Rows with no deciding line skip this. Otherwise the kept line is compared through its
    // pointer and separate length.
    if (c.contentType != nullptr) {
      ASSERT_NE(nullptr, check.contentType()) << shown;
      EXPECT_EQ(c.contentType, std::string(check.contentType(), check.contentTypeLength()));
    }
  }
  EXPECT_FALSE(browser::isContentLengthHeader(nullptr, 0));
  // The header name alone, with no colon or value, is not a Content-Length header.
  EXPECT_FALSE(browser::isContentLengthHeader("Content-Length", 14));
}

// The Access-Control-Allow-Origin value: the Referer's origin only, in the
// form the browser compares it with, and nothing for what is no http(s) URL.
TEST(DecorationRules, TheOriginOfAReferer) {
  // By the rows, scheme and host are lowercased and path, query and fragment dropped. Port 80 for
  // http and 443 for https is removed, but kept under the other scheme; an empty port is removed
  // and leading zeros stripped. Rejected are: userinfo, ports above 65535 or with non-digits,
  // spaces, line breaks, non-ASCII bytes, percent signs, malformed brackets and a 254-byte host.
  const std::pair<std::string, std::string> cases[] = {
      {"http://shop.example:8080/catalog/list?page=2", "http://shop.example:8080"},
      {"https://shop.example/", "https://shop.example"},
      {"http://shop.example", "http://shop.example"},
      {"HTTPS://Shop.EXAMPLE:8443?q=1", "https://shop.example:8443"},
      {"http://shop.example:80/a", "http://shop.example"},
      {"https://shop.example:443#top", "https://shop.example"},
      {"https://shop.example:80/", "https://shop.example:80"},
      {"http://shop.example:/a", "http://shop.example"},
      {"http://127.0.0.1:08080/", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"http://[2001:DB8::1]/", "http://[2001:db8::1]"},
      {"http://my_host.internal/", "http://my_host.internal"},
      // Not an http(s) URL, or not one a browser would send: nothing.
      {"", ""},
      {"null", ""},
      {"/relative/path", ""},
      {"//shop.example/", ""},
      {"ftp://shop.example/", ""},
      {"javascript:alert(1)", ""},
      {"http:/shop.example/", ""},
      {"http://", ""},
      {"http:///path", ""},
      {"http://:8080/", ""},
      {"http://user:pw@shop.example/", ""},
      {"http://evil.example@shop.example/", ""},
      {"http://shop.example:65536/", ""},
      {"http://shop.example:123456/", ""},
      {"http://shop.example:8o/", ""},
      {"http://shop example/", ""},
      {"http://shop.example/\r\nX-Injected: 1", ""},
      {"http://caf\xC3\xA9.example/", ""},
      {"http://shop%2Eexample/", ""},
      {"http://[::1/", ""},
      {"http://[]/", ""},
      {"http://[shop]/", ""},
      {"http://[::1]x/", ""},
      {"https://" + std::string(254, 'a') + "/", ""},
  };
  for (const auto &c : cases) {
    // Seeded with a marker, so a failed parse can be seen to leave the output untouched.
    std::string origin = "unchanged";
    const bool valid = browser::originOfUrl(c.first.data(), c.first.size(), &origin);
    // An empty expected origin marks a row that must fail.
    EXPECT_EQ(!c.second.empty(), valid) << c.first;
    EXPECT_EQ(valid ? c.second : "unchanged", origin) << c.first;
  }
  std::string origin;
  EXPECT_FALSE(browser::originOfUrl(nullptr, 0, &origin));
  // A longest host name still makes an origin.
  const std::string host(253, 'a');
  EXPECT_TRUE(browser::originOfUrl(("http://" + host).c_str(), 7 + host.size(), &origin));
}

// The page cookie is named by the page's path, never by its query, and
// stays within a bounded length.
TEST(DecorationRules, ThePageCookieName) {
  // By the rows, the segment is the last path segment before any "?" or "#", with a trailing slash
  // kept, so "/shop/list/?page=2" gives "list/". A bare root gives "/". There is no result when no
  // "/" comes before the query or the input is empty.
  const std::pair<const char *, const char *> segments[] = {
      {"/shop/cart", "cart"},
      {"/shop/cart?id=7&x=a/b", "cart"},
      {"/shop/cart#top", "cart"},
      {"/shop/list/?page=2", "list/"},
      {"/?q=1", "/"},
      {"/", "/"},
      {"?q=/x", nullptr},
      {"", nullptr},
  };
  for (const auto &c : segments) {
    char *segment = orvoPhpAgentPageSegmentOfUrl(c.first);
    // A null result is shown as "(none)", so each row's null expectation is mapped to the same
    // text.
    EXPECT_EQ(c.second ? c.second : "(none)", segment ? std::string(segment) : "(none)") << c.first;
    // free of a null pointer does nothing, so rows with no segment need no special case.
    free(segment);
  }
  EXPECT_EQ(nullptr, orvoPhpAgentPageSegmentOfUrl(nullptr));

  // room is how many bytes of encoded segment fit after the prefix within kMaxPageCookieName.
  const std::string prefix = browser::kPageCookiePrefix;
  const size_t room = browser::kMaxPageCookieName - prefix.size();
  // A name is the prefix plus the percent-encoded segment. When that would exceed the bound, or
  // the segment is empty, the result is empty rather than cut short.
  const std::pair<std::string, std::string> names[] = {
      {"cart", prefix + "cart"},
      {"a b", prefix + "a%20b"},
      {std::string(room, 'x'), prefix + std::string(room, 'x')},
      {std::string(room + 1, 'x'), ""},
      // Encoding counts: a third as many bytes that each become "%XX".
      {std::string(room / 3, ' '), prefix + [&] {
         std::string e;
         for (size_t i = 0; i < room / 3; ++i) e += "%20";
         return e;
       }()},
      {std::string(room / 3 + 1, ' '), ""},
      {"", ""},
  };
  for (const auto &c : names) {
    EXPECT_EQ(c.second, browser::pageCookieName(c.first.c_str())) << c.first.size();
    // Every result, empty ones included, stays within the bound.
    EXPECT_LE(browser::pageCookieName(c.first.c_str()).size(), browser::kMaxPageCookieName);
  }
  // A null segment gives an empty name.
  EXPECT_EQ("", browser::pageCookieName(nullptr));
}

// The value is a comma-separated key=value list: the GUID, a fixed process name, the application
// name as both agent name and web app name, the host, and the start time in milliseconds as given.
// urlEncode then escapes each "=", "," and space.
TEST(DecorationRules, TheDecorationValueAndItsEncoding) {
  const std::string value =
      browser::decorationValue("ABC123", "Shop App", "web-1", 1700000000123ULL);
  EXPECT_EQ(
      "CorBrowsGUID=ABC123,apmAgentProcess=php-probes,apmAgentName=Shop App,apmAgentHost=web-1,"
      "apmWebAppname=Shop App,startTime=1700000000123",
      value);
  EXPECT_EQ(
      "CorBrowsGUID%3DABC123%2CapmAgentProcess%3Dphp-probes%2CapmAgentName%3DShop%20App%2C"
      "apmAgentHost%3Dweb-1%2CapmWebAppname%3DShop%20App%2CstartTime%3D1700000000123",
      browser::urlEncode(value.data(), value.size()));
}

}  // namespace
