#include "notify/status.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/convert.h"
#include "core/log.h"
#include "notify/curl_easy.h"
#include "platform/files.h"

namespace q2 {

namespace {

constexpr char kUserAgent[] = "QuillonV2_1";
constexpr char kFallbackCAPath[] = "/etc/ssl/certs";
constexpr char kResponseBodyFile[] = "http_response.html";
constexpr char kRequestHeaderFile[] = "http_request.txt";
constexpr char kResponseHeaderFile[] = "http_response.txt";
constexpr char kLogPrefix[] = "thrd.sndn: ";

struct tFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using tFilePtr = std::unique_ptr<std::FILE, tFileCloser>;

// What one exchange leaves behind for the log and the dump files.
struct tExchange {
  std::FILE* bodyFile = nullptr;          // reply body goes here when dumping, else nowhere
  int bodyError = 0;                      // errno of the body file's first failed write
  std::string requestHeaders;             // raw block as sent, request line first
  std::vector<std::string> replyHeaders;  // last reply's lines, status line first, no CR LF
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<tExchange*>(user);
  const size_t bytes = size * count;
  if (exchange->bodyFile == nullptr) return bytes;
  // A dump that cannot be written is given up, never the transfer: the rest goes nowhere.
  if (std::fwrite(data, 1, bytes, exchange->bodyFile) != bytes) {
    exchange->bodyError = errno != 0 ? errno : EIO;
    exchange->bodyFile = nullptr;
  }
  return bytes;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<tExchange*>(user);
  const size_t bytes = size * count;
  std::string line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Each reply (an interim 1xx one included) starts with its status line; keep the last.
  if (line.rfind("HTTP/", 0) == 0) exchange->replyHeaders.clear();
  if (!line.empty()) exchange->replyHeaders.push_back(line);
  return bytes;
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type == CURLINFO_HEADER_OUT) {
    static_cast<tExchange*>(user)->requestHeaders.assign(data, size);
  }
  return 0;
}

// An "Authorization" line (or "Proxy-Authorization") with its credentials shown as "***",
// its scheme kept: "Authorization: Basic ***". The dump files take the umask's mode, and
// the Basic value is the password in base64.
std::string MaskAuthorization(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return line;
  const std::string name = line.substr(0, colon);
  if (!SameTextAscii(name, "Authorization") && !SameTextAscii(name, "Proxy-Authorization")) {
    return line;
  }
  size_t value = line.find_first_not_of(' ', colon + 1);
  if (value == std::string::npos) return line;
  const size_t blank = line.find(' ', value);
  if (blank != std::string::npos) value = blank + 1;
  return line.substr(0, value) + "***";
}

// The header lines of a raw request block without its request line, each ending in CR LF.
std::string RequestHeaderLines(const std::string& raw) {
  std::string out;
  size_t start = raw.find('\n');
  while (start != std::string::npos && start + 1 < raw.size()) {
    const size_t end = raw.find('\n', start + 1);
    std::string line = raw.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out += MaskAuthorization(line) + "\r\n";
    start = end;
  }
  return out;
}

std::string ReplyHeaderLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 1; i < lines.size(); ++i) out += lines[i] + "\r\n";
  return out;
}

// The posting thread's handle, kept between posts: libcurl keeps its connections and TLS
// sessions in it, so that posts to an endpoint that keeps its connection open go over that
// one connection instead of setting up a new one each time. Each post starts from a reset.
tCurlEasy& PostHandle() {
  thread_local tCurlEasy easy;
  easy.Reset();
  return easy;
}

std::string SystemCAPath() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info != nullptr && info->capath != nullptr && info->capath[0] != '\0') return info->capath;
  return kFallbackCAPath;
}

// One POST; throws std::runtime_error on every failure. Returns the reply's status line.
// `answeredCode` gets the reply's final status as soon as one came (0 until then), also when
// the exchange fails afterwards: a failure after an answer below 400 still means the
// endpoint has the post.
std::string Post(const std::string& url, const std::string& body, const tHttpOptions& options,
                 long* answeredCode) {
  const bool dump = LogLevel() >= 2;
  const std::string folder = LogFolder();

  // The dump files are best effort: one that cannot be written is a WARNING, and the post
  // goes out and counts as it does without them.
  tExchange exchange;
  tFilePtr bodyFile;
  const std::string bodyPath = folder + kResponseBodyFile;
  if (dump) {
    TryWriteDump(kLogPrefix, [&] {
      bodyFile.reset(std::fopen(bodyPath.c_str(), "wb"));
      if (!bodyFile) {
        throw std::runtime_error("Cannot create file \"" + bodyPath + "\". " +
                                 SysErrorMessage(errno));
      }
    });
    exchange.bodyFile = bodyFile.get();
  }

  tCurlList headers;
  headers.Append("Accept: */*");
  headers.Append("Cache-Control: no-cache");
  headers.Append("Content-Type: application/x-www-form-urlencoded");
  headers.Append("Expect:");  // the body is small: no 100-continue round trip

  // libcurl refuses a URL whose credentials hold "@", "#" or a blank raw, and decodes the
  // "%XX" in them: those bytes go escaped, so that the settings' login and password arrive.
  const std::string curlURL = EscapeURLCredentials(url);
  tCurlEasy& easy = PostHandle();
  easy.Set(CURLOPT_URL, curlURL.c_str());
  easy.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  easy.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  easy.Set(CURLOPT_PROXY, "");  // posts go straight to the endpoint, whatever the environment
  easy.Set(CURLOPT_HTTPHEADER, headers.get());
  easy.Set(CURLOPT_USERAGENT, kUserAgent);
  easy.Set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  easy.Set(CURLOPT_POST, 1L);
  easy.Set(CURLOPT_POSTFIELDS, body.data());
  easy.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  easy.Set(CURLOPT_CONNECTTIMEOUT_MS, options.ConnectTimeoutMs);
  easy.Set(CURLOPT_TIMEOUT_MS, options.TotalTimeoutMs);
  easy.Set(CURLOPT_SSL_VERIFYPEER, 1L);
  easy.Set(CURLOPT_SSL_VERIFYHOST, 2L);
  // An extra bundle replaces libcurl's default bundle file, so the system's store is then
  // taken from its hashed folder: both are consulted when a chain is verified.
  if (!options.CACertFile.empty()) {
    easy.Set(CURLOPT_CAINFO, options.CACertFile.c_str());
  }
  if (!options.CACertFile.empty() || !options.CAPath.empty()) {
    const std::string caPath = options.CAPath.empty() ? SystemCAPath() : options.CAPath;
    easy.Set(CURLOPT_CAPATH, caPath.c_str());
  }
  easy.Set(CURLOPT_WRITEFUNCTION, OnBody);
  easy.Set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  easy.Set(CURLOPT_HEADERFUNCTION, OnHeader);
  easy.Set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  if (dump) {
    // The raw request header block is only handed out through the debug callback.
    easy.Set(CURLOPT_DEBUGFUNCTION, OnDebug);
    easy.Set(CURLOPT_DEBUGDATA, static_cast<void*>(&exchange));
    easy.Set(CURLOPT_VERBOSE, 1L);
  }

  const CURLcode result = easy.Perform();
  // libcurl reports an interim 1xx status (100 Continue, 102 Processing) as the code when no
  // final reply followed; that is no answer to the post, only a final status is.
  const long answered = easy.ResponseCode();
  *answeredCode = answered >= 200 ? answered : 0;
  easy.Check(result);

  if (dump) {
    exchange.bodyFile = nullptr;
    if (bodyFile) {
      TryWriteDump(kLogPrefix, [&] {
        int error = exchange.bodyError;
        if (std::fclose(bodyFile.release()) != 0 && error == 0) error = errno;
        if (error != 0) {
          throw std::runtime_error("Cannot write file \"" + bodyPath + "\". " +
                                   SysErrorMessage(error));
        }
      });
    }
    TryWriteDump(kLogPrefix, [&] {
      WriteTextFile(RequestHeaderLines(exchange.requestHeaders), true,
                    folder + kRequestHeaderFile);
      WriteTextFile(ReplyHeaderLines(exchange.replyHeaders), true, folder + kResponseHeaderFile);
    });
  }

  const std::string statusLine =
      exchange.replyHeaders.empty() ? std::string() : exchange.replyHeaders.front();
  const long code = *answeredCode;
  if (code >= 400) {
    throw std::runtime_error(statusLine.empty() ? "HTTP status " + std::to_string(code)
                                                : statusLine);
  }
  return statusLine;
}

}  // namespace

bool HttpSendURL(const std::string& body, const std::string& url, const tHttpOptions& options,
                 std::string* outcome) {
  long code = 0;
  std::string text;
  bool delivered = false;
  try {
    // The log takes the umask's mode: the password is not shown, the rest of the URL is.
    WriteLog("thrd.sndn: sending HTTP notification: " + MaskURLPassword(url) + " (" + body + ")",
             kLogNote, 0);
    text = Post(url, body, options, &code);
    delivered = true;
    WriteLog("thrd.sndn: Sent (" + text + ")", kLogNote, 0);
  } catch (const std::exception& e) {
    text = e.what();
    delivered = delivered || (code > 0 && code < 400);
    try {
      WriteLog(std::string("thrd.sndn: send failed. ") + e.what(), kLogNote, 0);
    } catch (...) {
      // The log itself is unwritable; a notification must still never fail its caller.
    }
  } catch (...) {
    text = "unknown error";
    delivered = delivered || (code > 0 && code < 400);
    try {
      WriteLog("thrd.sndn: send failed. unknown error", kLogNote, 0);
    } catch (...) {
    }
  }
  if (outcome != nullptr) *outcome = text;
  return delivered;
}

bool HttpSendChecked(const std::string& body, const tConSettings& endpoint,
                     const tHttpOptions& options, std::string* outcome) {
  if (outcome != nullptr) outcome->clear();
  if (endpoint.Host.empty()) return false;
  std::string url;
  try {
    url = ComposeURL(endpoint, false, false);
  } catch (const std::exception& e) {  // only an exhausted heap gets here
    if (outcome != nullptr) *outcome = e.what();
    try {
      WriteLog(std::string("thrd.sndn: send failed. ") + e.what(), kLogNote, 0);
    } catch (...) {
    }
    return false;
  }
  return HttpSendURL(body, url, options, outcome);
}

void HttpSend(const std::string& body, const tConSettings& endpoint, const tHttpOptions& options) {
  HttpSendChecked(body, endpoint, options, nullptr);
}

std::string StatusBody(const std::string& eq, const std::string& orderId,
                       const std::string& status) {
  std::string body;
  if (!eq.empty()) body = "eq=" + eq + "&";
  body += "order_id=" + orderId + "&status=" + status;
  return body;
}

void SendStatus(const std::string& eq, const std::string& orderId, const tConSettings& endpoint,
                const std::string& status, const tHttpOptions& options) {
  HttpSend(StatusBody(eq, orderId, status), endpoint, options);
}

}  // namespace q2
