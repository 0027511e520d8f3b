#pragma once
// A raw TCP client for server tests: it writes exactly the bytes given and reads responses
// byte for byte, so tests see what went over the wire. Every read gives up after a few
// seconds, so a server that hangs fails the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace raw_http {

struct RawResponse {
  std::string head;  // status line and header lines, up to and including the blank line
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  int status() const { return statusLine.size() >= 12 ? std::stoi(statusLine.substr(9, 3)) : 0; }
  // First value of the header (exact name match), or "<none>".
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<none>";
  }
  int count(std::string_view name) const {
    int c = 0;
    for (const auto& [n, v] : headers) c += n == name;
    return c;
  }
};

class RawClient {
 public:
  // receiveBuffer > 0 fixes the socket's receive buffer (no growth as data comes), so that a
  // client that does not read stalls the server's writes after little data.
  explicit RawClient(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the server has closed or reset the connection.
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent_ += static_cast<std::uint64_t>(n);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response. `noBody` for answers to HEAD; otherwise the body is Content-Length
  // bytes (none when the header is absent).
  RawResponse readResponse(bool noBody = false) {
    RawResponse r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) throw std::runtime_error("connection ended before a whole head: " + buf_);
    }
    r.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    std::size_t lineEnd = r.head.find("\r\n");
    r.statusLine = r.head.substr(0, lineEnd);
    std::size_t pos = lineEnd + 2;
    while (pos < r.head.size() - 2) {
      const std::size_t next = r.head.find("\r\n", pos);
      const std::string line = r.head.substr(pos, next - pos);
      const std::size_t colon = line.find(": ");
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = next + 2;
    }
    const std::string length = r.header("Content-Length");
    if (!noBody && length != "<none>") r.body = readExactly(std::stoul(length));
    return r;
  }

  std::string readExactly(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) throw std::runtime_error("connection ended early");
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Everything until the server closes; `closed` tells whether it did (rather than time out).
  std::string readUntilClose(bool* closed = nullptr) {
    bool eof = false;
    while (true) {
      char tmp[16384];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      eof = n == 0 || errno == ECONNRESET;
      break;
    }
    if (closed) *closed = eof;
    return std::exchange(buf_, {});
  }

  // Reads and drops at most `max` bytes (those already buffered first); 0 once the connection
  // has ended (or after the receive time limit).
  std::size_t discardSome(std::size_t max) {
    if (!buf_.empty()) {
      const std::size_t n = std::min(max, buf_.size());
      buf_.erase(0, n);
      return n;
    }
    std::string tmp(max, '\0');
    const ssize_t n = ::recv(fd_, tmp.data(), max, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // True when the server closes with nothing more to read.
  bool closedByServer() {
    bool closed = false;
    const std::string rest = readUntilClose(&closed);
    return closed && rest.empty();
  }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Waits until the server (in this process, listening on `serverPort`) has read every byte this
  // client sent: its end of the connection has received them all and holds none unread. False
  // after a few seconds without that.
  bool waitServerRead(std::uint16_t serverPort) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      const int fd = serverEnd(serverPort);
      if (fd >= 0 && received(fd) >= sent_) {
        int unread = -1;
        if (::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Closes with a reset instead of a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // The server's descriptor for this connection, found among the process's own; -1 if none.
  int serverEnd(std::uint16_t serverPort) const {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in local{}, peer{};
      len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
        continue;
      }
      len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      if (ntohs(local.sin_port) == serverPort && peer.sin_port == mine.sin_port) return fd;
    }
    return -1;
  }

  // Bytes the kernel has received on `fd` so far (tcpi_bytes_received, Linux 4.1 on). glibc's
  // tcp_info stops before that field; the kernel's layout only grows at its end, so the four
  // 64-bit fields that follow glibc's last one are spelled out here.
  static std::uint64_t received(int fd) {
    static_assert(sizeof(tcp_info) == 104, "glibc's tcp_info ends at tcpi_total_retrans");
    struct {
      tcp_info base;
      std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
    } info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return 0;
    return info.bytesReceived;
  }

  bool fill() {
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::uint64_t sent_ = 0;
  std::string buf_;
};

}  // namespace raw_http
