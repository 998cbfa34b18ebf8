// A stand-in for other programs on a TCP port, for the supervisor's tests.
//   port_peer listen <ipv4-or-ipv6 address> <port>   listens (SO_REUSEPORT, so two peers can share)
//   port_peer connect <ipv4 address> <port>          holds one client connection
// It writes "ready" and a line break to standard output once the socket is set, then waits to be
// killed. It dies with the test that started it, so a crashed test leaves nothing behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: port_peer listen|connect ADDRESS PORT\n");
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;

  const std::string mode = argv[1];
  const char* address = argv[2];
  const int port = std::atoi(argv[3]);

  sockaddr_storage storage{};
  socklen_t length;
  int family;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    family = v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    family = v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    std::fprintf(stderr, "port_peer: bad address %s\n", address);
    return 2;
  }

  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return std::perror("socket"), 1;
  if (mode == "listen") {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return std::perror("bind"), 1;
    if (::listen(fd, 16) != 0) return std::perror("listen"), 1;
  } else if (mode == "connect") {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return std::perror("connect"), 1;
  } else {
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
