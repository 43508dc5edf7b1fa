// Stand-in for the annotation server "ostrelvan": serves HTTP on 127.0.0.1 at the port
// given by "--port N", answers every request with 200 "ok", and appends one line per
// event to the file named by ORVANE_STANDIN_RECORD:
//   "<ns> ostrelvan start <arguments...>" and "<ns> <METHOD> <path> <body>"
// (<ns>: CLOCK_REALTIME in nanoseconds). Without a port it just waits to be ended.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Record(const std::string& text) {
  const char* path = std::getenv("ORVANE_STANDIN_RECORD");
  if (!path) return;
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::string line =
      std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + " " + text + "\n";
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) {
    // nothing else to do in a stand-in
  }
  close(fd);
}

void Serve(int client) {
  std::string request;
  char block[4096];
  std::size_t header_end = std::string::npos;
  std::size_t body_size = 0;
  for (;;) {
    const ssize_t n = read(client, block, sizeof block);
    if (n <= 0) return;
    request.append(block, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = request.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      for (const char* name : {"Content-Length:", "content-length:"}) {
        const std::size_t at = request.find(name);
        if (at != std::string::npos && at < header_end) body_size = std::strtoul(request.c_str() + at + 15, nullptr, 10);
      }
    }
    if (request.size() >= header_end + 4 + body_size) break;
  }
  const std::size_t method_end = request.find(' ');
  const std::size_t path_end = request.find(' ', method_end + 1);
  Record(request.substr(0, method_end) + " " + request.substr(method_end + 1, path_end - method_end - 1) + " " +
         request.substr(header_end + 4, body_size));
  static const char kAnswer[] =
      "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\nok";
  if (write(client, kAnswer, sizeof kAnswer - 1) < 0) return;
}

}  // namespace

int main(int argc, char** argv) {
  std::string arguments = "ostrelvan start";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    arguments += std::string(" ") + argv[i];
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[i + 1]);
  }
  Record(arguments);
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const int one = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (port <= 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(server, 16) != 0) {
    Record("ostrelvan cannot listen");
    for (;;) pause();
  }
  for (;;) {
    const int client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    Serve(client);
    close(client);
  }
}
