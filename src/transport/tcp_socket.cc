// Bounded socket input and output over poll().
#include "transport/tcp_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/socket_error.h"

namespace q2 {
namespace {

// poll() for `events`, retried on EINTR within the same deadline.
int PollFor(int fd, short events, int timeoutMs) {
  // The deadline is fixed once, so polls interrupted by a signal share the original timeoutMs
  // rather than each starting it again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{fd, events, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // After the deadline, left is 0 or less and poll gets 0, a check that returns at once; a
    // negative timeoutMs thus acts as 0, not as an endless wait.
    const int rc = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    // Any event counts, including POLLHUP or POLLERR, which poll reports even when not asked for;
    // the caller's following recv or send shows which one it was.
    if (rc > 0) return 1;
    if (rc == 0) {
      SetLastSocketError(kSockErrTimedOut);
      return 0;
    }
    if (errno != EINTR) {
      SetLastSocketErrorFromErrno();
      return -1;
    }
  }
}

}  // namespace

// The self-check keeps a self-move from closing the descriptor it keeps; otherwise the old
// descriptor is closed first, and the other is left at -1 so only one owner ever closes it.
tSocket& tSocket::operator=(tSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void tSocket::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

// Gives up ownership without closing: the destructor then leaves the descriptor alone, and the
// caller must close it.
int tSocket::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool SendHeadAndBody(int fd, const void* head, size_t headBytes, const void* body, size_t bodyBytes,
                     size_t pieceBytes, int timeoutMs, size_t* sent) {
  *sent = 0;
  const size_t total = headBytes + bodyBytes;
  // With no piece size the whole body is one piece; with an empty body too, pieceEnd stays 0 and
  // only the head goes.
  if (pieceBytes == 0) pieceBytes = bodyBytes;
  while (*sent < total) {
    iovec parts[2];
    int count = 0;
    if (*sent < headBytes) {
      parts[count++] = {const_cast<char*>(static_cast<const char*>(head)) + *sent,
                        headBytes - *sent};
    }
    // The body's bytes up to the end of the piece being sent.
    const size_t bodyDone = *sent > headBytes ? *sent - headBytes : 0;
    // pieceEnd is the end of the piece holding bodyDone, capped at the body's length. Example:
    // head 10, body 100000, piece 65536: the first send offers 10 + 65536 bytes; after a short
    // send of 30000, bodyDone is 29990 and the rest of that piece follows; once 65546 are out,
    // pieceEnd is 100000.
    const size_t pieceEnd =
        bodyBytes == 0 ? 0 : std::min(bodyBytes, (bodyDone / pieceBytes + 1) * pieceBytes);
    if (pieceEnd > bodyDone) {
      parts[count++] = {const_cast<char*>(static_cast<const char*>(body)) + bodyDone,
                        pieceEnd - bodyDone};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a send on a closed connection into EPIPE instead of SIGPIPE; MSG_DONTWAIT
    // tries at once, so PollFor is reached only when there is no room.
    const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      SetLastSocketError(kSockErrShutdown);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLastSocketErrorFromErrno();
      return false;
    }
    // Each wait for room gets the whole timeoutMs again.
    if (PollFor(fd, POLLOUT, timeoutMs) <= 0) return false;
  }
  return true;
}

bool SendAll(int fd, const void* data, size_t count, int timeoutMs) {
  size_t sent = 0;
  return SendHeadAndBody(fd, data, count, nullptr, 0, 0, timeoutMs, &sent);
}

int WaitReadable(int fd, int timeoutMs) { return PollFor(fd, POLLIN, timeoutMs); }

bool RecvExact(int fd, void* buffer, size_t count, int timeoutMs) {
  size_t got = 0;
  return RecvExactCounted(fd, buffer, count, timeoutMs, true, &got);
}

bool RecvExactCounted(int fd, void* buffer, size_t count, int timeoutMs, bool waitFirst,
                      size_t* got) {
  *got = 0;
  char* p = static_cast<char*>(buffer);
  bool wait = waitFirst;
  // One limit for the whole receive, not for each wait: a peer that sends a byte now and
  // then would otherwise hold the receive for as long as it likes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (*got < count) {
    if (wait) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (PollFor(fd, POLLIN, left > 0 ? static_cast<int>(left) : 0) <= 0) return false;
    }
    // After data arrives the next recv is tried without waiting; only EAGAIN switches waiting back
    // on. A count of 0 succeeds at once.
    const ssize_t n = recv(fd, p + *got, count - *got, MSG_DONTWAIT);
    if (n > 0) {
      *got += static_cast<size_t>(n);
      wait = false;
      continue;
    }
    // recv returning 0 is an orderly close by the peer; the last error 0 tells it apart from a
    // time out or failure.
    if (n == 0) {
      SetLastSocketError(0);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLastSocketErrorFromErrno();
      return false;
    }
    wait = true;
  }
  return true;
}

bool IsStaleConnection(int fd) {
  // The zero timeout makes this a check that never waits. Pending data, POLLRDHUP (the peer shut
  // its sending side), hang-up, error, or a failing poll (-1) all count as stale.
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  const int rc = poll(&p, 1, 0);
  return rc != 0;
}

void GracefulClose(tSocket& socket, int timeoutMs) {
  if (!socket) return;
  // Shutting only the sending side tells the peer this end is done while its last bytes and its
  // close can still arrive.
  shutdown(socket.Fd(), SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char byte;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (PollFor(socket.Fd(), POLLIN, static_cast<int>(left)) <= 0) break;
    // Ends on a close by the peer (recv 0), a failure, nothing to read, or the deadline; the
    // socket is closed in each case.
    if (recv(socket.Fd(), &byte, 1, MSG_DONTWAIT) != 1) break;
  }
  socket.Close();
}

}  // namespace q2
