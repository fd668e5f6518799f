// A stand-in for the engine in the shell's tests. Its behaviour comes from
// the environment, since the shell's arguments are fixed:
//   FAKE_ENGINE_MODE    announce (default) | fail | silent | hang | grandchild | lines
//   FAKE_ENGINE_RECORD  file that receives the pid, arguments and environment
//   FAKE_ENGINE_STDOUT, FAKE_ENGINE_STDERR  raw text written by "fail"
//   FAKE_ENGINE_CODE    exit code of "fail" (3) and "grandchild" (4)
//   FAKE_ENGINE_LINES   number of error lines written by "lines"
//   FAKE_ENGINE_LONG_MB size of the line without end written by "long"
// The record also lists the descriptors open when the program started.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string open_fds;

// The descriptors open at start, before this program opened any.
std::string list_open_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

void record(int argc, char** argv, const std::string& extra) {
  const char* path = std::getenv("FAKE_ENGINE_RECORD");
  if (path == nullptr) return;
  std::string tmp = std::string(path) + ".tmp";
  {
    std::ofstream out(tmp);
    out << "pid=" << getpid() << "\n";
    out << "cwd=" << std::filesystem::current_path().string() << "\n";
    for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    for (const char* name : {"VELTORA_HOME", "VELTORA_DESKTOP", "VELTORA_API_URL", "HOME", "PATH"}) {
      const char* value = std::getenv(name);
      if (value != nullptr) out << "env:" << name << "=" << value << "\n";
    }
    int count = 0;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "HOME=", 5) == 0) ++count;
    out << "home_entries=" << count << "\n";
    out << "fds=" << open_fds << "\n";
    out << extra;
  }
  std::rename(tmp.c_str(), path);
}

void wait_for_end_of_input() {
  char buffer[256];
  while (true) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

// Serves one small page with a colour the tests look for.
int serve_page() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    std::perror("fake engine: listen");
    std::exit(5);
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread([fd] {
    const std::string page =
        "<!doctype html><html><head><title>moteur</title></head>"
        "<body style=\"margin:0;background:#204060;height:100vh\"></body></html>";
    while (true) {
      int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      bool root = request.starts_with("GET / ");
      std::string response = root ? "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                        std::to_string(page.size()) + "\r\n\r\n" + page
                                  : std::string("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      (void)!write(client, response.data(), response.size());
      close(client);
    }
  }).detach();
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  open_fds = list_open_fds();
  std::string mode = env_or("FAKE_ENGINE_MODE", "announce");
  if (mode == "announce") {
    int port = serve_page();
    record(argc, argv, "port=" + std::to_string(port) + "\n");
    std::fprintf(stderr, "serveur prêt\n");
    std::printf("VELTORA_READY http://127.0.0.1:%d\n", port);
    std::fflush(stdout);
    wait_for_end_of_input();
    return 0;
  }
  if (mode == "fail") {
    record(argc, argv, "");
    std::string out = env_or("FAKE_ENGINE_STDOUT", "");
    std::string err = env_or("FAKE_ENGINE_STDERR", "");
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return std::atoi(env_or("FAKE_ENGINE_CODE", "3").c_str());
  }
  if (mode == "silent") {
    record(argc, argv, "");
    return 1;
  }
  if (mode == "hang") {
    record(argc, argv, "");
    while (true) pause();
  }
  if (mode == "grandchild") {
    pid_t child = fork();
    if (child == 0) {
      // Holds the output pipes well past the engine's own end.
      sleep(60);
      _exit(0);
    }
    record(argc, argv, "grandchild=" + std::to_string(child) + "\n");
    std::fprintf(stderr, "le petit-enfant garde les tubes\n");
    return std::atoi(env_or("FAKE_ENGINE_CODE", "4").c_str());
  }
  if (mode == "lines") {
    record(argc, argv, "");
    int count = std::atoi(env_or("FAKE_ENGINE_LINES", "1000").c_str());
    for (int i = 0; i < count; ++i) std::fprintf(stderr, "ligne %d\n", i);
    std::fprintf(stderr, "fin sans saut de ligne");
    return 0;
  }
  if (mode == "long") {
    // One enormous error line, then a short last one.
    record(argc, argv, "");
    long size = std::atol(env_or("FAKE_ENGINE_LONG_MB", "200").c_str()) * 1024 * 1024;
    const std::string chunk(1 << 20, 'x');
    for (long done = 0; done < size; done += static_cast<long>(chunk.size()))
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    std::fprintf(stderr, "\nfin\n");
    return 3;
  }
  std::fprintf(stderr, "fake engine: unknown mode %s\n", mode.c_str());
  return 64;
}
