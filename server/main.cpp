#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "server.h"

int main(int argc, char** argv) {
  // A client that hangs up early, or a parent that closed our stdout pipe, must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  const int status = lumaret::server::run_server(argc, argv);
  // The detached indexer thread may still be working: end without running static destructors
  // under its feet. Every log record is already flushed.
  std::fflush(nullptr);
  std::_Exit(status);
}
