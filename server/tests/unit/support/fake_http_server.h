#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of outbound clients. Each accepted connection
// gets a thread that reads requests (Content-Length bodies only) and passes each one to the
// test's handler, which writes whatever bytes it likes: a canned answer, half an answer, a
// stall, or nothing before closing. Every request is recorded with the number of the
// connection it came on, so tests can see whether connections were reused.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_http {

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  // The value of the first header with this name (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return &v;
      }
    }
    return nullptr;
  }
};

class FakeServer;

// The handler's view of one connection.
class Conn {
 public:
  Conn(int fd, FakeServer& server) : fd_(fd), server_(server) {}
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        failed_ = true;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Sends a complete answer with a Content-Length.
  void reply(int status, std::string_view body, std::string_view extraHeaders = "") {
    write("HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body));
  }
  // Ends the connection after the handler returns.
  void close() { closing_ = true; }
  // Waits as a stalled peer would; returns early when the server shuts down.
  inline void stall(std::chrono::milliseconds d);
  bool closing() const { return closing_; }
  // Whether a write failed (the peer closed or reset the connection).
  bool failed() const { return failed_; }

 private:
  int fd_;
  FakeServer& server_;
  bool closing_ = false;
  bool failed_ = false;
};

class FakeServer {
 public:
  using Handler = std::function<void(Conn&, const Request&)>;

  explicit FakeServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    stopCv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& t : workers_) t.join();
  }

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  int connections() const { return connections_.load(); }

  // Waits until `count` requests have arrived (or a generous bound passes).
  void waitForRequests(std::size_t count) const {
    std::unique_lock lock(mu_);
    requestCv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
  }

  void waitStop(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    stopCv_.wait_for(lock, d, [&] { return stopping_; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      open_.push_back(fd);
      const int id = ++connections_;
      workers_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  // Reads one request; false when the peer closed or sent something unreadable.
  static bool readRequest(int fd, std::string& buffer, Request& req) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, buffer)) return false;
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line =
          head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    if (const std::string* cl = req.header("Content-Length")) length = std::stoul(*cl);
    while (buffer.size() < length) {
      if (!readMore(fd, buffer)) return false;
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return true;
  }

  static bool readMore(int fd, std::string& buffer) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd, int id) {
    std::string buffer;
    Conn conn(fd, *this);
    for (;;) {
      Request req;
      if (!readRequest(fd, buffer, req)) break;
      req.connection = id;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      requestCv_.notify_all();
      handler_(conn, req);
      if (conn.closing()) break;
    }
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable requestCv_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
  std::atomic<int> connections_{0};
};

void Conn::stall(std::chrono::milliseconds d) {
  server_.waitStop(d);
}

}  // namespace testing_http
