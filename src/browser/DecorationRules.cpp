#include "browser/DecorationRules.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <exception>

namespace browser {

const char kServerTimeCookie[] = "x-apm-brtm-servertime";
const char kPageCookiePrefix[] = "x-apm-brtm-response-bt-page-";
const char kResponseBtIdCookie[] = "x-apm-brtm-response-bt-id";
const char kResponseHeaderName[] = "x-apm-ba-response-bt";
const char kDecorationLabel[] = "BA Correlation";

namespace {

const char kHtmlContentType[] = "content-type: text/html";
const size_t kHtmlContentTypeLength = sizeof(kHtmlContentType) - 1;  // 23

bool standsForItself(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == ':';
}

}  // namespace

bool shouldDecorate(const DecorationFlags &flags) {
  if (!flags.errorResponseDecoration && !flags.btHeaderSeen) return true;
  if (flags.endpointDecorationAllTx) return true;
  return flags.backendError || flags.stackUnwound;
}

std::string urlEncode(const char *text, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (standsForItself(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool isHtmlContentType(const char *header, size_t length) {
  return header != nullptr && length > 22 && length >= kHtmlContentTypeLength &&
         strncasecmp(header, kHtmlContentType, kHtmlContentTypeLength) == 0;
}

std::string decorationValue(const char *corid, const char *applicationName, const char *host,
                            uint64_t requestStartMillis) {
  const std::string app = applicationName ? applicationName : "";
  std::string value = "CorBrowsGUID=";
  value += corid ? corid : "";
  value += ",apmAgentProcess=php-probes,apmAgentName=";
  value += app;
  value += ",apmAgentHost=";
  value += host ? host : "";
  value += ",apmWebAppname=";
  value += app;
  value += ",startTime=";
  value += std::to_string(requestStartMillis);
  return value;
}

}  // namespace browser

char *orvoPhpAgentUrlEncode(const char *text) {
  if (text == nullptr || *text == '\0') return nullptr;
  try {
    const std::string encoded = browser::urlEncode(text, strlen(text));
    return strdup(encoded.c_str());
  } catch (const std::exception &) {  // no memory: the caller goes without
    return nullptr;
  }
}
