#include "core/con_settings.h"

#include <algorithm>

#include "core/convert.h"

namespace q2 {

void SplitURL(const std::string& s, tConSettings& rec, const std::string& defaultProtocol) {
  size_t start = 0;
  size_t scheme = s.find("://");
  if (scheme != std::string::npos) {
    rec.Protocol = UpperCaseAscii(s.substr(0, scheme));
    start = scheme + 3;
  } else {
    rec.Protocol = defaultProtocol;
  }
  size_t end = s.size();
  size_t query = s.find('?');
  if (query != std::string::npos) {
    end = query;
    rec.Params = s.substr(query + 1);
  }
  // The route starts at the first "/" of the authority part; a "/" inside the query is
  // part of the query.
  size_t slash = s.find('/', start);
  if (slash != std::string::npos && slash < end) {
    rec.Route = s.substr(slash, end - slash);
    end = slash;
  }
  if (start < end) {
    size_t at = s.rfind('@', end - 1);
    if (at != std::string::npos && at >= start) {
      std::string credentials = s.substr(start, at - start);
      size_t colon = credentials.find(':');
      if (colon != std::string::npos) {
        rec.Login = credentials.substr(0, colon);
        rec.Password = credentials.substr(colon + 1);
      } else {
        rec.Login = credentials;
        rec.Password.clear();
      }
      start = at + 1;
    }
  }
  size_t colon = s.find(':', start);
  if (colon != std::string::npos && colon < end) {
    rec.Host = s.substr(start, colon - start);
    std::string port = s.substr(colon + 1, end - colon - 1);
    rec.Port = port.empty() ? 0 : StrToInt(port);
  } else {
    rec.Host = start < end ? s.substr(start, end - start) : std::string();
    rec.Port = 0;
  }
}

std::string ComposeURL(const tConSettings& rec, bool omitParams, bool omitCredentials) {
  std::string url = rec.Protocol + "://";
  if (!omitCredentials && !rec.Login.empty()) {
    url += rec.Password.empty() ? rec.Login + "@" : rec.Login + ":" + rec.Password + "@";
  }
  url += rec.Host;
  if (rec.Port != 0) url += ":" + std::to_string(rec.Port);
  url += rec.Route;
  if (!omitParams && !rec.Params.empty()) url += "?" + rec.Params;
  return url;
}

namespace {

// The credentials of `url` as SplitURL finds them: from after "://" (or the start) up to the
// last "@" before the route or query. False when the URL has none.
bool FindCredentials(const std::string& url, size_t* start, size_t* at) {
  const size_t scheme = url.find("://");
  *start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = std::min(url.find('?'), url.size());
  const size_t slash = url.find('/', *start);
  if (slash != std::string::npos && slash < end) end = slash;
  if (*start >= end) return false;
  *at = url.rfind('@', end - 1);
  return *at != std::string::npos && *at >= *start;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string MaskURLPassword(const std::string& url) {
  size_t start = 0, at = 0;
  if (!FindCredentials(url, &start, &at)) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon + 1 >= at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::string EscapeURLCredentials(const std::string& url) {
  size_t start = 0, at = 0;
  if (!FindCredentials(url, &start, &at)) return url;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = url.substr(0, start);
  for (size_t i = start; i < at; ++i) {
    const char c = url[i];
    const bool escape = c == '%' && i + 2 < at && IsHexDigit(url[i + 1]) && IsHexDigit(url[i + 2]);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == ':' || escape) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out + url.substr(at);
}

}  // namespace q2
