// TCP socket primitives of the XML-over-TCP client and server piece: an owning socket
// handle and sends and receives that never raise SIGPIPE and never wait longer than the
// time they are given. Failures leave a table number in LastSocketError()
// (platform/socket_error.h); an orderly close by the peer leaves 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace q2 {

// Owns one socket descriptor; closing is a plain close (no draining).
class tSocket final {
 public:
  tSocket() = default;
  explicit tSocket(int fd) : fd_(fd) {}
  ~tSocket() { Close(); }
  tSocket(const tSocket&) = delete;
  tSocket& operator=(const tSocket&) = delete;
  tSocket(tSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  tSocket& operator=(tSocket&& other) noexcept;

  int Fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Close();
  int Release();

 private:
  int fd_ = -1;
};

// Sends everything (SendHeadAndBody with no body); false on the first failed or empty send.
bool SendAll(int fd, const void* data, size_t count, int timeoutMs);
// Sends `head` and then `body` as one stream: the head and the start of the body go in one
// call (one segment and one wake-up of the receiver for a small request), the rest in sends
// of at most pieceBytes of the body. Each send is tried at once and waits, at most
// timeoutMs, only while there is no room. `*sent` counts the bytes that went, the head's
// included, whether or not it fails; a send that takes nothing fails with 10058.
bool SendHeadAndBody(int fd, const void* head, size_t headBytes, const void* body, size_t bodyBytes,
                     size_t pieceBytes, int timeoutMs, size_t* sent);
// 1 readable (data or end of stream), 0 time out (last error 10060), -1 failure.
int WaitReadable(int fd, int timeoutMs);
// Receives exactly `count` bytes within timeoutMs in all. False on close (last error 0),
// failure or time out (10060).
bool RecvExact(int fd, void* buffer, size_t count, int timeoutMs);
// As RecvExact, but tries to receive before it waits (unless `waitFirst`: for an answer not
// expected yet) and counts in `*got` the bytes received, whether or not it fails.
bool RecvExactCounted(int fd, void* buffer, size_t count, int timeoutMs, bool waitFirst,
                      size_t* got);
// True when an idle connection can no longer carry an exchange: the peer closed it, reset
// it, or sent something unasked.
bool IsStaleConnection(int fd);
// Shuts down the sending direction, reads and discards until the peer closes (at most
// timeoutMs in all), and closes.
void GracefulClose(tSocket& socket, int timeoutMs);

}  // namespace q2
