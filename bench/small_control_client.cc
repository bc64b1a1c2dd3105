// The floor for a command-line run against the control endpoint: a small C++ client that connects, greets with
// `hello`, makes one `actions.call` and prints the answer, with nothing but the C++ runtime. Reads the endpoint
// as "tcp:127.0.0.1:<port>" from Q7_CONTROL_SOCKET and the token from Q7_CONTROL_TOKEN.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

bool read_line(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    if (auto end = buffer.find('\n'); end != std::string::npos) {
      line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return true;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, size_t(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* socket_text = std::getenv("Q7_CONTROL_SOCKET");
  const char* token = std::getenv("Q7_CONTROL_TOKEN");
  std::string action = argc > 1 ? argv[1] : "app.info";
  if (socket_text == nullptr || token == nullptr) return 3;
  std::string address = socket_text;
  if (address.starts_with("tcp:")) address.erase(0, 4);
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return 3;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return 3;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 3;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buffer;
  std::string line;
  if (!send_all(fd,
                std::string(R"({"id":0,"jsonrpc":"2.0","method":"hello","params":{"token":")") + token + "\"}}\n") ||
      !read_line(fd, buffer, line)) {
    return 3;
  }
  if (!send_all(fd, R"({"id":1,"jsonrpc":"2.0","method":"actions.call","params":{"action":")" + action +
                        R"(","args":{},"timeoutMs":10000}})"
                        "\n") ||
      !read_line(fd, buffer, line)) {
    return 3;
  }
  ::close(fd);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  return line.find("\"result\"") != std::string::npos ? 0 : 1;
}
