// Remote endpoints, as split from the URL texts of the settings.
#pragma once

#include <cstdint>
#include <string>

namespace q2 {

struct tConSettings {
  std::string Login, Password, Protocol, Host, Route, Params;
  int32_t Port = 0;  // 0 when the URL names none
};

// Fills `rec` from `url`: "[PROTOCOL://][LOGIN[:PASSWORD]@]HOST[:PORT][/ROUTE][?PARAMS]".
// Protocol, Host and Port are always set; Params, Route, Login and Password only when the
// URL has them. A port that is not a decimal number throws
// "''<port>'' is not a valid integer value".
void SplitURL(const std::string& url, tConSettings& rec, const std::string& defaultProtocol);

std::string ComposeURL(const tConSettings& rec, bool omitParams, bool omitCredentials);

// `url` with the password of its credentials shown as "***", the login kept, for the log:
// "HTTP://shop:***@host/route". The credentials are found as SplitURL finds them (up to the
// last "@" before the route or query, the password after the first ":"); a URL without a
// password comes back unchanged.
std::string MaskURLPassword(const std::string& url);

// `url` with the bytes of its credentials (found as SplitURL finds them) that a URL may not
// hold raw ("@", "#", a blank, a control or non-ASCII byte, ...) written as "%XX", for an
// HTTP client that decodes the credentials of a URL: it then gets the login and password
// SplitURL read. A "%XX" already there and ":" stay as they are, so that an operator's
// "%40" still stands for "@"; a "%" that starts no escape becomes "%25", which decodes to
// itself. The rest of the URL is unchanged.
std::string EscapeURLCredentials(const std::string& url);

}  // namespace q2
