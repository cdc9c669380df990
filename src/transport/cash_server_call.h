// The one way the worker talks to the cash server: a serialised request document goes out
// over HTTP (libcurl) or the XML-over-TCP protocol, the reply is loaded into a document and
// its "ZoltQueryResult" status is checked. Every failure is raised with its message;
// disconnected_ tells whether the failure was one of reaching the server (true) or an
// error answer from a server that was reached (false).
// Worker thread only.
#pragma once

#include <functional>
#include <string>

#include "core/con_settings.h"
#include "transport/tcp_client.h"
#include "xml/xml.h"

namespace q2 {

// The longest an HTTP call may take as a whole (connecting, the request, the reply), in
// milliseconds: the stall limit alone lets a server that keeps sending a byte a second hold
// the worker for ever. With a status post (60 s) after it and the keep-alive's quarter
// period before it, this keeps the worker's silence under the service watchdog (300 s).
inline constexpr long kHttpCallTimeoutMs = 120'000;

// The cash-server endpoint and transport choice of the worker, and the call itself.
class tCashServerCall final {
 public:
  bool zoltRequest_ = false;  // true: HTTP; false: XML over TCP
  tConSettings zolt_;         // the TCP path uses Host and Port, HTTP the whole record
  // Extra trusted CA certificates (PEM bundle, the settings key CACertFile) for an HTTPS
  // cash server with its own certificate authority; trusted beside the system's store, as
  // for the status posts. Empty: the system's store only.
  std::string caCertFile_;
  bool disconnected_ = false;
  // The HTTP call's whole time limit in milliseconds (tests shorten it).
  long httpTimeoutMs_ = kHttpCallTimeoutMs;
  // The largest answer taken, in bytes, on either transport (tests lower it).
  int64_t maxAnswerBytes_ = kMaxAnswerBytes;
  // Told of every call when set, however it ends: its duration in seconds and whether the
  // server was reached (an error answer counts as reached). Must not throw.
  std::function<void(double seconds, bool reached)> observer_;

  // `request` holds the serialised request document followed by exactly one zero byte.
  // Empties `response` first (callers reuse one document), fills it and returns only when
  // its "ZoltQueryResult" has Status "Ok" (any letter case). Raises:
  //   the transport's failure (TCP: "ZoltCALL error \"<text>\""; HTTP: the status line or
  //   curl's message; an answer above maxAnswerBytes_ over HTTP: "the HTTP answer is larger
  //   than the limit of <max> bytes"), disconnected_ true;
  //   "invalid or empty Zolt XML response" for an empty reply, one that is not XML, or one
  //   without ZoltQueryResult, true;
  //   "Zolt XML error \"<ErrorText>\"" for any other Status, false.
  void CallCashServer(const std::string& request, tXmlDocument& response);

  // POST of the whole buffer (its zero byte included) to ComposeURL(zolt_) with basic
  // credentials from zolt_ and no Content-Type; a status outside 2xx raises the status line
  // ("HTTP/1.1 500 Internal Server Error"). An empty or unparsable body leaves `response`
  // empty.
  void CallCashServerHTTP(const std::string& request, tXmlDocument& response);

  // CallXmlTcp to Host:Port with the request text up to its first zero byte and an empty
  // key, with "thrd.call: " debug lines (level 1) and the dumps zoltquery_request.xml and
  // zoltquery_response.xml in the log folder (level 2 and above). A dump that cannot be
  // written is logged as a warning ("thrd.call: cannot write the dump: ...") and does not
  // fail the call.
  void CallCashServerTCP(const std::string& request, tXmlDocument& response);
};

// The encoding named by the document's XML declaration; empty without one.
void GetXmlEncoding(const tXmlDocument& doc, std::string& encoding);

}  // namespace q2
