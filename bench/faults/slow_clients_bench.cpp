// Slow and idle clients against the search page, side by side: the HTTP library's own
// connection loop with the settings the server had (8 workers, a 5 s keep-alive, a listen
// backlog of 5), and the server's loop. While 32 clients send a request head one line per
// second and 32 kept-alive connections idle, fresh GET / requests are timed.
//   slow_clients_bench [--benchmark_filter=REGEX]   (the filter is accepted and ignored)
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <thread>

#include "clients.h"
#include "db/database.h"
#include "server.h"

using namespace lumaret::server;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Figures {
  int answered = 0, asked = 0, idle_answered = 0;
  double median = 0, worst = 0;
};

Figures measure(int port) {
  Figures f;
  faults::HeldClients held(port, 32, 32);
  f.idle_answered = held.idle_answered();
  std::this_thread::sleep_for(1500ms);  // the slow ones have sent a few lines by now
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    ++f.asked;
    int status = 0;
    auto ms = faults::timed_get(port, "/", 3s, &status);
    if (ms && status == 200) times.push_back(*ms);
  }
  f.answered = static_cast<int>(times.size());
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    f.median = times[times.size() / 2];
    f.worst = times.back();
  }
  return f;
}

void print(const std::string& name, const Figures& f) {
  std::cout << std::left << std::setw(44) << name << std::right << std::setw(8) << f.idle_answered << "/32"
            << std::setw(10) << f.answered << "/" << f.asked << std::fixed << std::setprecision(1);
  if (f.answered)
    std::cout << std::setw(12) << f.median << std::setw(12) << f.worst << "\n";
  else
    std::cout << std::setw(12) << "-" << std::setw(12) << "-"
              << "\n";
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("lumaret-slow-clients-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  spdlog::set_level(spdlog::level::warn);
  Settings settings = make_settings(dir.string());
  settings.resource_dir = LUMARET_RESOURCES;
  {
    DatabaseManager db(settings.database_path);
    for (int i = 0; i < 200; ++i)
      if (!db.insert_snapshot({"2024-05-01 10:00:00", "https://p" + std::to_string(i) + ".example/",
                               "p.example", "20240501/p", "Page", "ocr words", "page words"})) {
        std::cerr << "cannot fill the archive\n";
        return 1;
      }
  }

  std::cout << "GET / while 32 slow clients (one head line per second) and 32 idle kept-alive connections "
               "are held\n"
            << std::left << std::setw(44) << "connection loop" << std::right << std::setw(11) << "idle set up"
            << std::setw(13) << "answered" << std::setw(12) << "median ms" << std::setw(12) << "worst ms"
            << "\n";
  {
    // Before: the library's loop, as the server had it.
    auto app = create_app(settings);
    httplib::Server& library = *app;
    library.set_keep_alive_timeout(5);
    library.set_keep_alive_max_count(5);
    const int port = library.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { library.listen_after_bind(); });
    while (!library.is_running()) std::this_thread::sleep_for(1ms);
    print("library loop (8 workers, backlog 5)", measure(port));
    library.stop();
    serving.join();
  }
  {
    auto app = create_app(settings);
    const int port = app->bind_to_any_port("127.0.0.1");
    std::thread serving([&] { app->listen_after_bind(); });
    while (!app->is_running()) std::this_thread::sleep_for(1ms);
    print("server loop (heads read apart, 16 workers)", measure(port));
    app->stop();
    serving.join();
  }
  fs::remove_all(dir);
  return 0;
}
