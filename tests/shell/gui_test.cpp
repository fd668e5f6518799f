// The real shell in a real X display (run under xvfb-run): its window, its
// loading page, the failure state, the engine's page and the engine's end,
// checked on screenshots.
#include <dirent.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "app_config.hpp"
#include "process_util.hpp"
#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "update_util.hpp"
#include "updater.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace veltora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The lines of a text that begin with a prefix, without it.
std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
  // An empty prefix matches every line, which is how the browser test reads its whole list of
  // opened addresses. A last line without a line break is returned too, so a caller that polls a
  // growing file may see one that is still being written.
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  return out;
}

// Plain ints rather than bytes, so that Image::at can answer -1 for a point outside the capture, a
// value no real pixel has.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb BACKGROUND{0xf7, 0xf6, 0xf3};
constexpr Rgb BAR_TRACK{0xe6, 0xe4, 0xde};
constexpr Rgb ERROR_RED{0xa3, 0x32, 0x1f};
constexpr Rgb ACCENT{0x0a, 0x7a, 0x55};
constexpr Rgb ENGINE_PAGE{0x20, 0x40, 0x60};
constexpr Rgb INK{0x1a, 0x1a, 0x17};

// Each channel is compared by itself and all three must fit. With tolerance 40, ERROR_RED (163,
// 50, 31) accepts red 123 to 203, green 10 to 90 and blue up to 71, which takes in part of the
// blended edges of the letters.
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// One screenshot, stored row by row from the top left corner: in a capture 800 wide, the pixel (3,
// 2) is at index 2 * 800 + 3 = 1603. A default Image has no size and stands for a capture that
// failed.
struct Image {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;
  // Outside the capture (an empty one: the window was not drawn) no colour is seen.
  Rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height || pixels.size() < static_cast<size_t>(width) * height)
      return Rgb{-1, -1, -1};
    return pixels[static_cast<size_t>(y * width + x)];
  }
  int count(Rgb colour, int tolerance) const {
    int n = 0;
    for (const auto& p : pixels) n += near(p, colour, tolerance);
    return n;
  }
  // Dark means that all three channels are below 80. INK (26, 26, 23) passes, while ENGINE_PAGE
  // fails on its blue of 96, ACCENT on its green of 122 and ERROR_RED on its red of 163, so on the
  // loading page this counts the letters of the wordmark.
  int count_dark() const {
    int n = 0;
    for (const auto& p : pixels) n += p.r < 0x50 && p.g < 0x50 && p.b < 0x50;
    return n;
  }
  void save(const std::string& name) const {
    std::vector<guchar> bytes;
    for (const auto& p : pixels) {
      bytes.push_back(static_cast<guchar>(p.r));
      bytes.push_back(static_cast<guchar>(p.g));
      bytes.push_back(static_cast<guchar>(p.b));
    }
    // The pixbuf borrows the bytes without copying them and gets no function to free them, so the
    // vector has to live until the file is written and the pixbuf released.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(bytes.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                                 width * 3, nullptr, nullptr);
    gdk_pixbuf_save(pixbuf, name.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }
};

// Every process whose parent is this one.
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = readdir(proc)) {
    // Entries of /proc that are not processes, such as "meminfo", give 0 here and are skipped.
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::string stat = testing::read_file(fs::path("/proc") / entry->d_name / "stat");
    // The second field of stat is the program's name in parentheses, and the name may hold spaces
    // or parentheses of its own. Reading starts after the last one: "12 (a) b) S 34 ..." gives
    // state S and parent 34, where splitting on spaces would go wrong.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

// The webview's helper processes come back to this process when the shell
// is killed: wait for them to end, then end what is left.
void reap_all_children(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Takes every child that has already ended. Without this the ended ones would stay in /proc as
    // zombies, own_children would keep listing them and the loop would not finish.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    auto left = own_children();
    if (left.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The new deadline gives the killed processes two seconds to disappear before they are
      // signalled again. Children of a killed process may in turn be handed to this one, so the
      // list is read afresh in each round and the function returns once it is empty.
      for (pid_t pid : left) kill(pid, SIGKILL);
      deadline = std::chrono::steady_clock::now() + 2s;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// A socket listening on a free port of 127.0.0.1, and that port.
int listen_loopback(int backlog, int& port) {
  // Close-on-exec keeps the shells started later from inheriting the socket, which would otherwise
  // stay open in them after the test has closed its own descriptor.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, backlog);
  // The address was bound with port 0, which lets the kernel pick a free one; the number has to be
  // asked back before anybody can be told where to connect.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A page on 127.0.0.1 for the outside-engine road.
class PageServer {
 public:
  PageServer() {
    // The socket is listening and the port known before the thread starts, so port() can be used
    // as soon as the constructor returns and an early connection waits in the backlog.
    fd_ = listen_loopback(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    // The order matters: the thread must have left its loop before the descriptor is closed, or it
    // could poll a number that has since been given to another file.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    const std::string page = "<!doctype html><body style=\"margin:0;background:#204060;height:100vh\"></body>";
    const std::string response = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(page.size()) + "\r\n\r\n" + page;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting in slices of 100 ms instead of blocking in accept lets the loop notice stop_, so
      // the destructor is held up by about that long when no client is connected.
      if (poll(&p, 1, 100) <= 0) continue;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char buffer[4096];
      pollfd c{client, POLLIN, 0};
      // The request is read once and its content ignored, since every path gets the same page. The
      // two-second limit keeps a connection opened ahead of need, with nothing sent on it, from
      // blocking the clients behind it.
      if (poll(&c, 1, 2000) > 0) (void)!read(client, buffer, sizeof buffer);
      (void)!write(client, response.data(), response.size());
      ::close(client);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A font host that takes connections and never answers them.
class SilentHost {
 public:
  // The system completes the connections; nobody reads them.
  SilentHost() { fd_ = listen_loopback(128, port_); }
  ~SilentHost() { ::close(fd_); }
  // Whether a connection is waiting, within the time-out.
  bool asked(std::chrono::milliseconds timeout) const {
    // A listening socket becomes readable when a connection waits to be accepted. As nothing here
    // accepts it, the answer stays true for later calls, and the time-out matters just for the
    // first connection.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Common ground of the window tests. A test starts a shell with start, finds its window by pid,
// reads the engine's pid from the record file, judges screenshots, then closes the window and
// waits for both processes. Each process started or found goes into pids, and TearDown ends the
// ones still there when a test stopped half-way.
class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves out the test body but TearDown still runs, which is why display_
    // starts as null and is tested before it is closed.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display: run under xvfb-run";
    testing::become_subreaper();
    // The X server of a loaded machine, still closing the last test's clients, may turn a
    // new one away for a moment.
    const auto until = std::chrono::steady_clock::now() + veltora::testing::scaled(20s);
    while ((display_ = XOpenDisplay(nullptr)) == nullptr && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    ASSERT_NE(display_, nullptr);
    // Windows of an ending shell may vanish while they are looked at.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    fs::copy_file(VELTORA_EXE, tmp.path() / "veltora");
    fs::create_symlink(FAKE_ENGINE, tmp.path() / ENGINE_PROGRAM);
    // Nothing new on the update server unless a test says otherwise.
    updates.set("GET", "/latest.json", test::StubResponse::status_only(204));
  }
  void TearDown() override {
    // Processes known by pid go first, then the helpers that were handed over when their parents
    // ended. The display is closed last.
    testing::clean_up(pids);
    reap_all_children(10s);
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  pid_t start(std::map<std::string, std::optional<std::string>> env, std::string program = {}, int stdin_fd = -1) {
    if (program.empty()) program = (tmp.path() / "veltora").string();
    for (const char* dir : {"xdg-data", "xdg-cache", "xdg-config", "home"}) fs::create_directories(tmp.path() / dir);
    // emplace leaves an existing key alone, so whatever the test passed wins over the defaults
    // below. That holds for nullopt too: a test that passes {"VELTORA_HOME", nullopt} keeps the
    // default folder from being filled in.
    env.emplace("VELTORA_HOME", (tmp.path() / "home").string());
    env.emplace("VELTORA_SERVER_URL", std::nullopt);
    // Every window test runs with a font host that never answers: the page
    // must not wait for it.
    env.emplace("VELTORA_FONTS_URL", fonts.url());
    // The data, cache and configuration folders all point into the test's own folder, so runs
    // share no state with each other or with the account running the tests.
    env.emplace("XDG_DATA_HOME", (tmp.path() / "xdg-data").string());
    env.emplace("XDG_CACHE_HOME", (tmp.path() / "xdg-cache").string());
    env.emplace("XDG_CONFIG_HOME", (tmp.path() / "xdg-config").string());
    env.emplace("NO_AT_BRIDGE", "1");
    env.emplace("GDK_BACKEND", "x11");
    env.emplace("FAKE_ENGINE_RECORD", record.string());
    env.emplace("VELTORA_UPDATE_ENDPOINT", updates.url("/latest.json"));
    // out and err are read at the moment of the call. A test can therefore point err at another
    // file, start a second shell and put it back, and the two logs stay apart.
    pid_t pid = testing::start_process({program, {}, env, out.string(), err.string(), stdin_fd});
    pids.insert(pid);
    return pid;
  }

  pid_t engine_pid() {
    pid_t pid = testing::recorded_engine_pid(record, 20s);
    EXPECT_NE(pid, 0);
    pids.insert(pid);
    return pid;
  }

  static std::optional<long> window_pid(Display* display, ::Window window) {
    Atom type;
    int format;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> pid;
    // Xlib hands back format 32 properties as an array of longs, even where a long has 64 bits,
    // hence the cast to long. The length argument 1 counts 32-bit units and covers the single pid.
    // Data may come back even when type or count do not fit, so it is freed on every path.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &items, &after, &data) == Success &&
        data != nullptr && items == 1 && format == 32)
      pid = *reinterpret_cast<long*>(data);
    if (data != nullptr) XFree(data);
    return pid;
  }

  // The mapped top-level window of that shell, titled with the product name.
  ::Window find_window(pid_t shell, std::chrono::milliseconds timeout) {
    // Windows are matched by the pid they declare, so one left by a shell that is still ending is
    // not taken for the new one. The function gives 0 when the time runs out, and callers check
    // for that before using the window.
    auto deadline = std::chrono::steady_clock::now() + veltora::testing::scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      for (::Window window : mapped_product_windows())
        if (window_pid(display_, window) == shell) return window;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  Image capture(::Window window) {
    XWindowAttributes attrs;
    XGetWindowAttributes(display_, window, &attrs);
    Image image;
    XImage* x = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attrs.width),
                          static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    // The server refuses the image when, for instance, the window is no longer viewable. The empty
    // Image returned then has width 0, which wait_for_screen takes as "not yet".
    if (x == nullptr) return image;
    image.width = attrs.width;
    image.height = attrs.height;
    for (int y = 0; y < attrs.height; ++y)
      for (int xx = 0; xx < attrs.width; ++xx) {
        // Each pixel is read as 0xRRGGBB, so 0x204060 gives red 0x20, green 0x40 and blue 0x60,
        // the form the colour constants are written in.
        unsigned long p = XGetPixel(x, xx, y);
        image.pixels.push_back({static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                                static_cast<int>(p & 0xff)});
      }
    XDestroyImage(x);
    return image;
  }

  template <typename Pred>
  Image wait_for_screen(::Window window, Pred pred, std::chrono::milliseconds timeout) {
    // On a time-out the last capture is returned, not an error. The caller has to test its
    // condition again, and can save the picture first so that a failure can be looked at.
    auto deadline = std::chrono::steady_clock::now() + veltora::testing::scaled(timeout);
    Image image;
    while (std::chrono::steady_clock::now() < deadline) {
      image = capture(window);
      if (image.width > 0 && pred(image)) return image;
      std::this_thread::sleep_for(100ms);
    }
    return image;
  }

  void close_window(::Window window) {
    // This is the message a window manager sends when the user presses the close button. It lets
    // the shell leave through its own exit path, where destroying the window from here would not.
    // The flush is needed because no reply is awaited that would push the message out.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  // The window's icons (_NET_WM_ICON): each square image's pixels as RGB, by size.
  std::map<int, std::vector<Rgb>> window_icons(::Window window) {
    std::map<int, std::vector<Rgb>> out;
    Atom type;
    int format;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length limit counts 32-bit units. Six square icons from 16 to 256 pixels need 89,600
    // units for their pixels and 12 for their sizes, far below the 4,194,304 allowed here.
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_ICON", False), 0, 1L << 22, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data != nullptr && format == 32) {
      // Format 32 comes as longs.
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      // The property is a run of images, each one a width, a height and then width * height
      // pixels. A 16 by 16 icon fills 258 values, so the next one begins at index 258. A zero
      // size, or one that claims more values than remain, ends the reading. The top byte, the
      // opacity, is dropped.
      for (unsigned long i = 0; i + 2 <= items;) {
        const unsigned long w = values[i], h = values[i + 1];
        i += 2;
        if (w == 0 || h == 0 || i + w * h > items) break;
        std::vector<Rgb> pixels;
        for (unsigned long k = 0; k < w * h; ++k) {
          const unsigned long v = values[i + k];
          pixels.push_back({static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
                            static_cast<int>(v & 0xff)});
        }
        if (w == h) out[static_cast<int>(w)] = std::move(pixels);
        i += w * h;
      }
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  // Veltora's icon: every size a window manager asks for, in the wordmark's colours.
  void expect_veltora_icon(::Window window) {
    auto icons = window_icons(window);
    for (int size : {16, 32, 48, 64, 128, 256}) EXPECT_TRUE(icons.count(size)) << "icon of " << size << " pixels";
    // Must stop the function here: the lambda below indexes icons[48], which would otherwise
    // create an empty entry and give misleading counts.
    ASSERT_TRUE(icons.count(48));
    auto count = [&](Rgb colour) {
      int n = 0;
      for (const auto& p : icons[48]) n += near(p, colour, 24);
      return n;
    };
    // A 48-pixel icon has 2,304 pixels, so the limits are 576 for the background and 230 for the
    // letter. They are lower bounds, which leaves room for the smoothed edges that match none of
    // the three colours.
    EXPECT_GT(count(BACKGROUND), 48 * 48 / 4) << "the page's background";
    EXPECT_GT(count(INK), 48 * 48 / 10) << "the italic v";
    EXPECT_GT(count(ACCENT), 20) << "the green full stop";
  }

  // The mapped top-level windows titled with the product name, of any process.
  std::vector<::Window> mapped_product_windows() {
    std::vector<::Window> found;
    ::Window root_return, parent, *children = nullptr;
    unsigned count = 0;
    // Looks at direct children of the root window. That is enough on a bare X server without a
    // window manager; one that wraps windows in frames would move the titled window a level down.
    // A window that vanishes during the loop fails its query and is passed over.
    if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        XWindowAttributes attrs;
        if (XFetchName(display_, children[i], &name) && name != nullptr) {
          if (std::string(name) == PRODUCT_NAME && XGetWindowAttributes(display_, children[i], &attrs) &&
              attrs.map_state == IsViewable)
            found.push_back(children[i]);
          XFree(name);
        }
      }
      if (children != nullptr) XFree(children);
    }
    return found;
  }
  int product_windows() { return static_cast<int>(mapped_product_windows().size()); }

  // Whether the keyboard focus is in that window or one of its descendants.
  bool has_focus(::Window window) {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // Toolkits may give the focus to an inner window, so the search climbs from the focused window
    // towards the root and succeeds on meeting the wanted one. 0 and PointerRoot are special
    // values, not windows. At a direct child of the root there is nothing further to climb to.
    while (focus != 0 && focus != PointerRoot) {
      if (focus == window) return true;
      ::Window root_return, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, focus, &root_return, &parent, &children, &count)) return false;
      if (children != nullptr) XFree(children);
      if (parent == root_return) return false;
      focus = parent;
    }
    return false;
  }

  size_t lines_with(const fs::path& file, const std::string& text) {
    std::string all = testing::read_file(file);
    size_t n = 0;
    // Counts occurrences, not lines: two on one line count as two. The callers pass the update
    // prefix, expecting 1 or 0.
    for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  static bool shows_loading_page(const Image& image) {
    // All conditions are needed together. The corners show that the page's background fills the
    // window, the exact track colour that the progress bar is drawn, and the dark pixels that the
    // wordmark has appeared. An empty capture fails at the first corner, since at() answers -1.
    return image.at(5, 5) == BACKGROUND && image.at(image.width - 5, image.height - 5) == BACKGROUND &&
           image.count(BAR_TRACK, 0) > 150 && image.count_dark() > 200;
  }

  // The order of declaration counts: the paths below are built from tmp, so it has to come first.
  // Being first it is also destroyed last, after the two servers.
  TempDir tmp;
  SilentHost fonts;
  test::HttpStub updates;
  fs::path record = tmp.path() / "engine.txt";
  fs::path out = tmp.path() / "out.txt";
  fs::path err = tmp.path() / "err.txt";
  std::set<pid_t> pids;
  Display* display_ = nullptr;
};

TEST_F(ShellWindow, LoadingPageInACentredWindowThatClosesWithTheEngine) {
  // In "hang" mode the engine starts and announces nothing, so the shell stays on its loading page
  // for as long as the test needs to look at it.
  pid_t shell = start({{"FAKE_ENGINE_MODE", "hang"}});
  ::Window window = find_window(shell, 30s);
  ASSERT_NE(window, 0u) << testing::read_file(err);
  pid_t engine = engine_pid();

  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(display_, window, &attrs));
  EXPECT_EQ(attrs.width, MAIN_WINDOW.width);
  EXPECT_EQ(attrs.height, MAIN_WINDOW.height);
  int x = 0, y = 0;
  ::Window child;
  // Turns the window's own origin into screen coordinates, because the position in its attributes
  // is relative to the parent window.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  int screen_w = DisplayWidth(display_, DefaultScreen(display_));
  int screen_h = DisplayHeight(display_, DefaultScreen(display_));
  EXPECT_NEAR(x, (screen_w - MAIN_WINDOW.width) / 2, 2);
  EXPECT_NEAR(y, (screen_h - MAIN_WINDOW.height) / 2, 2);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display_, window, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, MAIN_WINDOW.min_width);
  EXPECT_EQ(hints.min_height, MAIN_WINDOW.min_height);

  Image image = wait_for_screen(window, shows_loading_page, 60s);
  // Saved before the assertion, so the picture is there to look at when the check fails.
  image.save("shell-loading-page.png");
  ASSERT_TRUE(shows_loading_page(image)) << "see shell-loading-page.png";
  EXPECT_GT(image.count(ACCENT, 40), 5) << "the wordmark's green full stop";
  EXPECT_TRUE(fonts.asked(10s)) << "the wordmark's face is still asked for";
  EXPECT_EQ(image.count(ERROR_RED, 40), 0) << "the error line is hidden";
  // The wordmark sits in the middle of the window.
  int dark_in_middle = 0;
  // Counts the dark pixels in a box of 400 by 160 around the centre. The comparison with the whole
  // image then proves that none lies outside the box, which a wordmark pushed to one side would
  // break.
  for (int yy = image.height / 2 - 80; yy < image.height / 2 + 80; ++yy)
    for (int xx = image.width / 2 - 200; xx < image.width / 2 + 200; ++xx) {
      Rgb p = image.at(xx, yy);
      dark_in_middle += p.r < 0x50 && p.g < 0x50 && p.b < 0x50;
    }
  EXPECT_EQ(dark_in_middle, image.count_dark());

  expect_veltora_icon(window);
  // A copy run from its build folder is no installed one: it says so once and never checks.
  const std::string not_installed = "[mise à jour] les mises à jour ne s'appliquent qu'à une copie installée";
  EXPECT_TRUE(testing::wait_for_file(err, [&](const std::string& t) { return t.find(not_installed) != std::string::npos; },
                                     10s))
      << testing::read_file(err);
  // Checked after the wait above, so the line is known to be there and the count finds a
  // repetition. The update server's total of 0 shows that no request was sent, not even a failed
  // one.
  EXPECT_EQ(lines_with(err, "[mise à jour] "), 1u) << testing::read_file(err);
  EXPECT_EQ(updates.count(), 0u);

  close_window(window);
  auto status = testing::wait_exit(shell, 20s);
  ASSERT_TRUE(status) << "the shell did not end when its window closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testing::read_file(err);
  // This engine ignores the end of its input: only the shell's kill ends it.
  EXPECT_TRUE(testing::wait_gone(engine, 5s));
}

TEST_F(ShellWindow, EngineThatFailsShowsTheFailureState) {
  pid_t shell = start({{"FAKE_ENGINE_MODE", "fail"}, {"FAKE_ENGINE_STDERR", "Erreur : config.toml illisible\n"}});
  ::Window window = find_window(shell, 30s);
  ASSERT_NE(window, 0u) << testing::read_file(err);
  auto failed = [](const Image& image) {
    // The red text alone would not do: the bar must be gone as well, so not one pixel of the exact
    // track colour may remain. The loading page fails this test on both counts.
    return image.at(5, 5) == BACKGROUND && image.count(ERROR_RED, 40) > 100 && image.count(BAR_TRACK, 0) == 0;
  };
  Image image = wait_for_screen(window, failed, 60s);
  image.save("shell-engine-failed.png");
  EXPECT_TRUE(failed(image)) << "see shell-engine-failed.png";
  // The shell passes on what the engine wrote to its error output with "[moteur] " in front, which
  // keeps the cause readable in the log.
  EXPECT_NE(testing::read_file(err).find("[moteur] Erreur : config.toml illisible\n"), std::string::npos);
  close_window(window);
  EXPECT_TRUE(testing::wait_exit(shell, 20s));
}

TEST_F(ShellWindow, StopSignalsRunTheExitPath) {
  // A logout sends SIGTERM or SIGHUP, a terminal SIGINT: the engine must not
  // outlive the shell (this one ignores the end of its input).
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // Without this, engine_pid could return the pid recorded in the previous round, and the check
    // that the engine ended would pass at once on a process long gone.
    fs::remove(record);
    pid_t shell = start({{"FAKE_ENGINE_MODE", "hang"}});
    ASSERT_NE(find_window(shell, 30s), 0u) << testing::read_file(err);
    pid_t engine = engine_pid();
    kill(shell, signal);
    auto status = testing::wait_exit(shell, 20s);
    ASSERT_TRUE(status) << strsignal(signal);
    // A shell that did not handle the signal would be ended by it, and WIFEXITED would be false.
    // Exit code 0 therefore shows that the signal was caught and the ordinary way out was taken.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << strsignal(signal) << ": " << (WIFSIGNALED(*status) ? strsignal(WTERMSIG(*status)) : "exit")
        << "\n" << testing::read_file(err);
    EXPECT_TRUE(testing::wait_gone(engine, 5s)) << "the engine outlived " << strsignal(signal);
    // Both have ended and been waited for, so the kernel may give their numbers to other
    // processes. Left in the set, they could make the clean-up signal a stranger.
    pids.erase(shell);
    pids.erase(engine);
  }
}

TEST_F(ShellWindow, ALostDisplayRunsTheExitPath) {
  // A display of this test's own, ended under the running shell.
  fs::path number = tmp.path() / "display.txt";
  pid_t server = testing::start_process({XVFB_PROGRAM, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
                                         {}, number.string(), (tmp.path() / "xvfb.txt").string()});
  pids.insert(server);
  // Xvfb picks a free display and writes its number to descriptor 1, here the file. Waiting for
  // the line break makes sure the number is complete: "12\n" becomes ":12", where an early read
  // might have found just "1".
  ASSERT_TRUE(testing::wait_for_file(number, [](const std::string& t) { return t.find('\n') != std::string::npos; }, 20s));
  std::string display = ":" + testing::read_file(number).substr(0, testing::read_file(number).find('\n'));

  pid_t shell = start({{"FAKE_ENGINE_MODE", "hang"}, {"DISPLAY", display}});
  // find_window is no use here, since display_ belongs to another server. The engine's record
  // shows instead that the shell has got as far as starting it.
  pid_t engine = engine_pid();
  ASSERT_TRUE(testing::wait_for_file(record, [](const std::string& r) { return !r.empty(); }, 5s));
  std::this_thread::sleep_for(500ms);  // let the run loop start
  kill(server, SIGKILL);
  ASSERT_TRUE(testing::wait_exit(server, 10s));

  auto status = testing::wait_exit(shell, 20s);
  ASSERT_TRUE(status) << testing::read_file(err);
  // The exit code is left open. What counts is that the shell ended by itself and not by a signal,
  // wrote the message about the lost display and took its engine with it.
  EXPECT_TRUE(WIFEXITED(*status)) << testing::read_file(err);
  EXPECT_NE(testing::read_file(err).find("veltora : connexion à l'affichage perdue\n"), std::string::npos)
      << testing::read_file(err);
  EXPECT_TRUE(testing::wait_gone(engine, 5s)) << "the engine outlived the display";
}

TEST_F(ShellWindow, AnnouncedEngineIsShownAndEndsWhenTheShellIsKilled) {
  // With the update server unreachable the application works as ever.
  updates.set("GET", "/latest.json", test::StubResponse::drop());
  // The mark makes this copy count as an installed one, so that it really asks the update server
  // and meets the dropped connection.
  testing::write_file(tmp.path() / INSTALL_MARK, "");
  pid_t shell = start({{"FAKE_ENGINE_MODE", "announce"}});
  ::Window window = find_window(shell, 30s);
  ASSERT_NE(window, 0u) << testing::read_file(err);
  pid_t engine = engine_pid();
  auto engine_page = [](const Image& image) {
    // Centre and corner together show that the engine's page covers the window, since the loading
    // page has another colour in that corner.
    return image.at(image.width / 2, image.height / 2) == ENGINE_PAGE && image.at(5, 5) == ENGINE_PAGE;
  };
  Image image = wait_for_screen(window, engine_page, 60s);
  image.save("shell-engine-page.png");
  ASSERT_TRUE(engine_page(image)) << "see shell-engine-page.png";
  auto update_lines = [&] {
    std::string text = testing::read_file(err);
    size_t n = 0;
    for (size_t at = 0; (at = text.find("[mise à jour] ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(testing::wait_for_file(err, [&](const std::string&) { return update_lines() > 0; }, 20s));
  EXPECT_EQ(update_lines(), 1u) << testing::read_file(err);
  EXPECT_NE(testing::read_file(err).find("[mise à jour] serveur de mise à jour injoignable : "), std::string::npos);

  // SIGKILL cannot be caught, so no code of the shell runs and the engine must find out by itself:
  // the pipe on its standard input closes, its read returns 0 and it exits with 0. The orphan is
  // handed to this process, which is why wait_exit can collect its status below.
  kill(shell, SIGKILL);
  ASSERT_TRUE(testing::wait_exit(shell, 5s));
  auto status = testing::wait_exit(engine, 10s);
  ASSERT_TRUE(status) << "the engine did not see the end of its input";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(ShellWindow, AnInstalledUpdateIsAnnouncedOncePerPageLoad) {
  // The application folder of this test, and a 1.0.6 signed with a key of its own.
  testing::SigningKey key = testing::SigningKey::make(tmp.path() / "key");
  fs::path installed = tmp.path() / "installed";
  fs::create_directories(installed);
  testing::write_file(installed / "veltora", "shell 1.0.5");
  testing::write_file(installed / ENGINE_PROGRAM, "moteur 1.0.5");
  testing::write_file(installed / INSTALL_MARK, "");
  // The archive holds the two programs and the version, but not the install mark. The check near
  // the end that the folder is still an installed copy therefore proves that the mark outlived the
  // replacement.
  const std::string archive = testing::tar_gz({testing::Entry::file("veltora", "shell 1.0.6", 0755),
                                               testing::Entry::file(std::string(ENGINE_PROGRAM), "moteur 1.0.6", 0755),
                                               testing::Entry::file("VERSION", "1.0.6\n")});
  const std::string target(update_target());
  updates.set("GET", "/latest.json",
              test::StubResponse::text(testing::manifest("1.0.6", updates.url("/veltora.tar.gz"), key.sign(archive), target)));
  updates.set("GET", "/veltora.tar.gz", test::StubResponse::text(archive, 200, "application/gzip"));

  // The engine's page: its toast reports each call, and the first call
  // loads the page again.
  test::HttpStub page;
  // sessionStorage lasts through a reload, so the page loads itself again after the first toast
  // and not after the second. The request to /ready on each load lets the test count the loads:
  // one at first, a second after the toast.
  page.set("GET", "/", test::StubResponse::text(
      "<!doctype html><html><head><meta charset=\"utf-8\"><script>"
      "function toast(text) { fetch('/toast?m=' + encodeURIComponent(text)).then(function () {"
      "  if (!sessionStorage.getItem('again')) { sessionStorage.setItem('again', '1'); location.reload(); } }); }"
      "</script></head><body style=\"margin:0;background:#204060;height:100vh\" onload=\"fetch('/ready')\"></body></html>",
      200, "text/html; charset=utf-8"));
  page.set("GET", "/toast", test::StubResponse::status_only(204));
  page.set("GET", "/ready", test::StubResponse::status_only(204));

  // The program under test reports each pause on its output and goes on when it reads a line, so
  // minutes of waiting pass as fast as the test allows. Close-on-exec keeps the writing end out of
  // the child, which could otherwise not see the end of its input.
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  pid_t shell = start({{"VELTORA_SERVER_URL", page.url("/")},
                       {"UPDATE_TEST_PUBKEY", key.setting},
                       {"UPDATE_TEST_APP_DIR", installed.string()}},
                      UPDATE_WINDOW, input[0]);
  close(input[0]);
  auto pauses = [&] { return lines_after(testing::read_file(out), "pause "); };
  // A second apart for the first minute (the page may still be the loading page), then the
  // notice period.
  std::vector<std::string> expected(60, "1000");
  expected.insert(expected.end(), 20, "30000");
  for (size_t step = 1; step <= expected.size(); ++step) {
    ASSERT_TRUE(testing::wait_for_file(out, [&](const std::string&) { return pauses().size() >= step; }, 60s))
        << "pause " << step << "\n" << testing::read_file(err);
    // Before the next notice, the page has loaded (again, after the first toast).
    auto settled = [&] { return page.count("GET", "/ready") == 1 + std::min<size_t>(page.count("GET", "/toast"), 1); };
    ASSERT_TRUE(testing::wait_for_file(out, [&](const std::string&) { return settled(); }, 60s)) << "step " << step;
    // One line break releases exactly one pause, so the program cannot run ahead of the checks in
    // this loop.
    ASSERT_EQ(write(input[1], "\n", 1), 1);
  }
  ASSERT_TRUE(testing::wait_for_file(out, [](const std::string& t) { return t.find("tâche terminée\n") != std::string::npos; },
                                     30s));
  close(input[1]);

  const std::string message = "Mise à jour 1.0.6 installée \xC2\xB7 active au prochain lancement";
  auto toasts = page.requests("GET", "/toast");
  ASSERT_EQ(toasts.size(), 2u) << "once per page load";
  for (const auto& t : toasts) EXPECT_EQ(t.param("m"), message);
  // The whole list is compared: 60 pauses of 1,000 ms followed by 20 of 30,000 ms, 80 in all and
  // none beyond. Over all of them just two toasts were shown, one for each load of the page.
  EXPECT_EQ(pauses(), expected) << "the quick notices, then the notice period";
  EXPECT_EQ(updates.count("GET", "/latest.json"), 1u) << "no check after the install";
  EXPECT_EQ(testing::read_file(installed / "veltora"), "shell 1.0.6");
  EXPECT_EQ(testing::read_file(installed / ENGINE_PROGRAM), "moteur 1.0.6");
  EXPECT_TRUE(is_installed_copy(installed)) << "still an installed copy for the next update";
  std::string log = testing::read_file(err);
  EXPECT_NE(log.find("[mise à jour] version 1.0.6 installée\n"), std::string::npos) << log;
  // The first and the last occurrence are the same one, so the update wrote a single line. This
  // also holds if neither is found, but the check before it has ruled that out.
  EXPECT_EQ(log.find("[mise à jour] "), log.rfind("[mise à jour] ")) << log;
  kill(shell, SIGTERM);
  EXPECT_TRUE(testing::wait_exit(shell, 20s));
}

TEST_F(ShellWindow, OneWindowAndOneEnginePerDataFolder) {
  // canonical() needs a path that exists, and "home" is created later by start, so the parent
  // folder is resolved and the name added. The result must match the shell's message letter for
  // letter, even if the temporary folder is reached through a link.
  const std::string home = fs::canonical(fs::path(tmp.path() / "home").parent_path()).string() + "/home";
  struct Road {
    const char* name;
    bool bus;
  };
  for (const Road road : {Road{"without a session bus", false}, Road{"with a session bus", true}}) {
    SCOPED_TRACE(road.name);
    if (road.bus && std::string(DBUS_DAEMON).empty()) {
      ADD_FAILURE() << "dbus-daemon is missing";
      continue;
    }
    fs::remove(record);
    // No socket exists at this path, so connecting fails and the shell runs as if there were no
    // session bus. The road with a bus replaces the address below.
    std::string address = "unix:path=" + (tmp.path() / "pas-de-bus").string();
    pid_t bus = 0;
    if (road.bus) {
      const fs::path printed = tmp.path() / "bus.txt";
      bus = testing::start_process({DBUS_DAEMON,
                                    {"--session", "--nofork", "--nopidfile", "--print-address=1",
                                     "--address=unix:path=" + (tmp.path() / "bus").string()},
                                    {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
                                    printed.string(),
                                    (tmp.path() / "bus-err.txt").string()});
      pids.insert(bus);
      ASSERT_TRUE(testing::wait_for_file(printed, [](const std::string& t) { return t.find('\n') != std::string::npos; },
                                         20s));
      // The daemon prints its full address, which can hold more than the path it was given, so the
      // first line is used as printed.
      address = testing::read_file(printed).substr(0, testing::read_file(printed).find('\n'));
    }
    pid_t first = start({{"FAKE_ENGINE_MODE", "hang"}, {"DBUS_SESSION_BUS_ADDRESS", address}});
    ::Window window = find_window(first, 30s);
    ASSERT_NE(window, 0u) << testing::read_file(err);
    pid_t engine = engine_pid();

    // A window of the test's own has the focus when the second launch comes.
    ::Window other = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 200, 0, 0, 0);
    XMapRaised(display_, other);
    XSync(display_, False);
    // The server refuses the focus to a window that is not yet viewable, and the shell's own
    // window may take it back while it opens. The request is therefore repeated, for about two
    // seconds at most.
    for (int i = 0; i < 100 && !has_focus(other); ++i) {
      XSetInputFocus(display_, other, RevertToParent, CurrentTime);
      XSync(display_, False);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(has_focus(other));

    const fs::path first_err = err, second_err = tmp.path() / "second-err.txt", second_record = tmp.path() / "second.txt";
    // start sends the error output to whatever err names, so the second launch gets a file of its
    // own and its message cannot be mistaken for the first one's. The old path is restored as soon
    // as the process has started.
    err = second_err;
    pid_t second = start({{"FAKE_ENGINE_MODE", "hang"},
                          {"DBUS_SESSION_BUS_ADDRESS", address},
                          {"FAKE_ENGINE_RECORD", second_record.string()}});
    err = first_err;
    auto status = testing::wait_exit(second, 30s);
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testing::read_file(second_err);
    EXPECT_NE(testing::read_file(second_err).find("veltora : l'app est déjà ouverte sur le dossier de données " + home +
                                                  "\n"),
              std::string::npos)
        << testing::read_file(second_err);
    // GLib warns in these words when an application object is destroyed while still registered on
    // the bus. The second launch must sign off properly before it ends.
    EXPECT_EQ(testing::read_file(second_err).find("did not unregister"), std::string::npos)
        << testing::read_file(second_err);
    // Gives an engine started by mistake the time to write its record; checking at once could miss
    // it.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(second_record)) << "a second engine was started";
    // Signal 0 sends nothing and just tells whether the process still exists.
    EXPECT_EQ(kill(engine, 0), 0) << "the first engine still runs";
    EXPECT_EQ(product_windows(), 1);
    // Just the road with a bus expects the window to come forward. Without one, the test asks no
    // more than that the second launch explains itself and ends. The loop waits up to ten seconds,
    // as the request reaches the first shell by way of another process.
    if (road.bus) {
      bool forward = false;
      for (int i = 0; i < 200 && !(forward = has_focus(window)); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(forward) << "the running window was not brought forward";
    }
    XDestroyWindow(display_, other);
    XSync(display_, False);

    close_window(window);
    status = testing::wait_exit(first, 20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testing::read_file(err);
    EXPECT_TRUE(testing::wait_gone(engine, 5s));
    pids.erase(first);
    pids.erase(engine);
    if (bus != 0) {
      kill(bus, SIGTERM);
      testing::wait_exit(bus, 10s);
      pids.erase(bus);
    }
  }
  // Once it has ended, the folder is free for the next launch.
  fs::remove(record);
  pid_t again = start({{"FAKE_ENGINE_MODE", "hang"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  ::Window window = find_window(again, 30s);
  ASSERT_NE(window, 0u) << testing::read_file(err);
  // Called for its check that the engine has started and for adding its pid to the clean-up; the
  // value itself is not needed.
  engine_pid();
  close_window(window);
  EXPECT_TRUE(testing::wait_exit(again, 20s));
}

// A first launch under the common umask 022 makes the data folder private, wherever it
// comes from: the per-user folder of a fresh account, or a new VELTORA_HOME.
TEST_F(ShellWindow, AFirstLaunchMakesAPrivateDataFolder) {
  const fs::path fresh = tmp.path() / "fresh-user";
  fs::create_directories(fresh);
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"per-user folder",
       {{"HOME", fresh.string()}, {"VELTORA_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}},
       fresh / ".local" / "share" / IDENTIFIER},
      {"new VELTORA_HOME", {{"VELTORA_HOME", (tmp.path() / "nouveau" / "dossier").string()}},
       tmp.path() / "nouveau" / "dossier"},
  };
  // The shell inherits this mask. Under 022 a folder created with the usual mode 0777 ends up as
  // 0755, so the 0700 expected below can come about only if the mode was asked for on purpose. The
  // mask belongs to the whole process and is put back after the loop.
  const mode_t before = umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    auto env = c.env;
    env.emplace("FAKE_ENGINE_MODE", "hang");
    env.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    pid_t shell = start(env);
    ::Window window = find_window(shell, 30s);
    ASSERT_NE(window, 0u) << testing::read_file(err);
    pid_t engine = engine_pid();
    struct stat st {};
    ASSERT_EQ(::stat(c.folder.c_str(), &st), 0) << c.folder;
    // The mask 07777 keeps the set-id and sticky bits as well as the nine permission bits, so none
    // of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.folder;
    close_window(window);
    ASSERT_TRUE(testing::wait_exit(shell, 20s));
    EXPECT_TRUE(testing::wait_gone(engine, 5s));
    pids.erase(shell);
    pids.erase(engine);
  }
  umask(before);
}

TEST_F(ShellWindow, TheInstalledCopyStartsItsOwnEngineAndChecksForUpdates) {
  const fs::path prefix = tmp.path() / "prefix";
  // Installs the app component of this build, so the test runs on the layout that a user gets.
  // DESTDIR is taken out because CMake would put it in front of the prefix, and the files would
  // land elsewhere.
  pid_t installer = testing::start_process(
      {CMAKE_PROGRAM, {"--install", VELTORA_BUILD_DIR, "--component", "app", "--prefix", prefix.string()},
       {{"DESTDIR", std::nullopt}}, (tmp.path() / "install.txt").string(), (tmp.path() / "install.txt").string()});
  auto installed = testing::wait_exit(installer, 180s);
  ASSERT_TRUE(installed && WIFEXITED(*installed) && WEXITSTATUS(*installed) == 0)
      << testing::read_file(tmp.path() / "install.txt");
  // The stand-in engine takes the installed one's place, so that nothing leaves the machine.
  const fs::path engine_file = prefix / "lib/veltora" / ENGINE_PROGRAM;
  fs::remove(engine_file);
  fs::copy_file(FAKE_ENGINE, engine_file);
  fs::permissions(engine_file, fs::perms(0755));

  pid_t shell = start({{"FAKE_ENGINE_MODE", "hang"}}, (prefix / "bin/veltora").string());
  ::Window window = find_window(shell, 30s);
  ASSERT_NE(window, 0u) << testing::read_file(err);
  pid_t engine = engine_pid();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(engine) + "/exe"), fs::canonical(engine_file));
  expect_veltora_icon(window);
  EXPECT_TRUE(testing::wait_for_file(err, [&](const std::string&) { return updates.count("GET", "/latest.json") > 0; },
                                     20s))
      << "an installed copy checks for updates";
  // The update server answers 204, nothing new, and the shell is expected to pass over that in
  // silence.
  EXPECT_EQ(lines_with(err, "[mise à jour] "), 0u) << testing::read_file(err);
  close_window(window);
  auto status = testing::wait_exit(shell, 20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(ShellWindow, ServerUrlShowsThatPageWithoutAnEngine) {
  PageServer server;
  pid_t shell = start({{"VELTORA_SERVER_URL", "http://127.0.0.1:" + std::to_string(server.port())}});
  ::Window window = find_window(shell, 30s);
  ASSERT_NE(window, 0u) << testing::read_file(err);
  // The engine's page is recognised by its centre pixel. The colour can come just from the test's
  // own server here, since the check of the record file shows that no engine ran.
  Image image = wait_for_screen(window, [](const Image& i) { return i.at(i.width / 2, i.height / 2) == ENGINE_PAGE; },
                                60s);
  EXPECT_EQ(image.at(image.width / 2, image.height / 2), ENGINE_PAGE);
  EXPECT_FALSE(fs::exists(record)) << "no engine in this road";
  close_window(window);
  auto status = testing::wait_exit(shell, 20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The window shows only its own pages: a link, a script or the context menu's action that
// leads elsewhere leaves the window where it is, and the address goes to the system's
// browser under the engine's rule for links; nothing is downloaded.
TEST_F(ShellWindow, OutsideAddressesGoToTheBrowserNeverIntoTheWindow) {
  test::HttpStub outside;
  for (const char* path : {"/lien", "/script"})
    outside.set("GET", path, test::StubResponse::text("<body style=\"background:#ff0000\"></body>", 200,
                                                      "text/html; charset=utf-8"));
  test::HttpStub page;
  const std::string out = outside.url("");
  // The link fills the whole window, so a click at its centre is sure to hit it. The script asks
  // for the next step every 100 ms and remembers those already done, so a step answered many times
  // is carried out once. "wait" matches none of them and does nothing.
  page.set("GET", "/", test::StubResponse::text(
      "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
      "<body style=\"margin:0;background:#204060;height:100vh\">"
      "<a id=\"lien\" href=\"" + out + "/lien\" style=\"display:block;width:100vw;height:100vh\"></a><script>"
      "var done = {};"
      "setInterval(function () { fetch('/next').then(function (r) { return r.text(); }).then(function (step) {"
      "  if (done[step]) return; done[step] = true;"
      "  if (step === 'link') document.getElementById('lien').click();"
      "  if (step === 'download') location.href = '/fichier';"
      "  if (step === 'mail') location.href = 'mailto:rh@example.org?subject=x;attach=/etc/passwd';"
      "  if (step === 'script') location.href = '" + out + "/script';"
      "}); }, 100);"
      "</script></body></html>",
      200, "text/html; charset=utf-8"));
  page.set("GET", "/next", test::StubResponse::text("wait"));
  test::StubResponse file = test::StubResponse::text("contenu", 200, "application/octet-stream");
  file.headers.emplace_back("Content-Disposition", "attachment; filename=\"fichier.bin\"");
  page.set("GET", "/fichier", file);
  const fs::path browser = tmp.path() / "browser";
  // Stands in for the system's browser: it adds the address it was given to a file named "opened"
  // in its own folder, one per line, where the test reads them in order.
  testing::write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened\"\n");
  fs::permissions(browser, fs::perms::owner_all);
  const fs::path opened = tmp.path() / "opened";
  fs::create_directories(tmp.path() / "user");

  pid_t shell = start({{"VELTORA_SERVER_URL", page.url("/")},
                       {"VELTORA_BROWSER", browser.string()},
                       {"HOME", (tmp.path() / "user").string()},
                       {"XDG_DOWNLOAD_DIR", (tmp.path() / "user").string()}});
  ::Window window = find_window(shell, 30s);
  ASSERT_NE(window, 0u) << testing::read_file(err);
  auto own_page = [](const Image& i) { return i.at(i.width / 2, i.height / 2) == ENGINE_PAGE; };
  ASSERT_TRUE(own_page(wait_for_screen(window, own_page, 60s)));
  // Waits until the page has asked that many more times from now on, which proves that it is still
  // loaded and its script alive. Asking for three also leaves room for a request that was already
  // under way with the previous step. The file passed to wait_for_file is not looked at.
  auto polled = [&](std::size_t more) {
    const std::size_t until = page.count("GET", "/next") + more;
    return testing::wait_for_file(err, [&](const std::string&) { return page.count("GET", "/next") >= until; }, veltora::testing::scaled(30s));
  };
  ASSERT_TRUE(polled(1)) << "the page's script runs";

  // The context menu on the link, its first item chosen (it was "Open Link").
  XWindowAttributes attrs;
  XGetWindowAttributes(display_, window, &attrs);
  XWarpPointer(display_, 0, window, 0, 0, 0, 0, attrs.width / 2, attrs.height / 2);
  // The events go through the XTest extension, which the toolkit cannot tell from a real mouse and
  // keyboard. A press and a release of button 3 open the context menu at the pointer.
  XTestFakeButtonEvent(display_, 3, True, CurrentTime);
  XTestFakeButtonEvent(display_, 3, False, CurrentTime);
  XFlush(display_);
  std::this_thread::sleep_for(veltora::testing::scaled(1s));
  // Down moves to the first item of the menu and Return chooses it. The pauses give the menu time
  // to open and to follow each key.
  for (KeySym key : {XK_Down, XK_Return}) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), False, CurrentTime);
    XFlush(display_);
    std::this_thread::sleep_for(veltora::testing::scaled(300ms));
  }
  ASSERT_TRUE(polled(3)) << "the page is still there after the menu";

  auto opened_lines = [&] { return lines_after(testing::read_file(opened), ""); };
  page.set("GET", "/next", test::StubResponse::text("link"));
  // Waited for before the other steps begin, so the link's address is certain to be the first line
  // in the list compared below.
  ASSERT_TRUE(testing::wait_for_file(err, [&](const std::string&) { return opened_lines().size() >= 1; }, veltora::testing::scaled(30s)));
  for (const char* step : {"download", "mail", "script"}) {
    page.set("GET", "/next", test::StubResponse::text(step));
    ASSERT_TRUE(polled(3)) << step;
  }
  ASSERT_TRUE(testing::wait_for_file(err, [&](const std::string&) { return opened_lines().size() >= 2; }, veltora::testing::scaled(30s)));
  ASSERT_TRUE(polled(3)) << "the page is still there after every step";

  EXPECT_EQ(opened_lines(), (std::vector<std::string>{out + "/lien", out + "/script"}))
      << "the refused mail link is not opened, the menu opened nothing";
  EXPECT_EQ(outside.count(), 0u) << "no outside page was loaded in the window";
  // The request for the file did go out, so the count of 0 saved files shows that the download
  // itself was refused and not that the step was skipped.
  EXPECT_EQ(page.count("GET", "/fichier"), 1u);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path() / "user")) files += entry.is_regular_file();
  EXPECT_EQ(files, 0u) << "nothing downloaded";
  EXPECT_TRUE(own_page(capture(window)));
  close_window(window);
  auto status = testing::wait_exit(shell, 20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(ShellWindow, EmptyServerUrlStopsAtOnce) {
  pid_t shell = start({{"VELTORA_SERVER_URL", ""}});
  auto status = testing::wait_exit(shell, 20s);
  ASSERT_TRUE(status);
  // The variable is set but empty, which must count as a wrong address and not as "not set": the
  // shell ends with code 1 instead of falling back to its own engine, as the absent record shows.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_NE(testing::read_file(err).find("VELTORA_SERVER_URL n'est pas une adresse absolue"), std::string::npos)
      << testing::read_file(err);
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(ShellWindow, WithoutADisplayTheAppCannotBeBuilt) {
  // Both display variables are taken from the shell alone; the test keeps its own connection. The
  // distinct code 101 separates a failure to build the app from the code 1 given for a wrong
  // address.
  pid_t shell = start({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"GDK_BACKEND", "x11"}});
  auto status = testing::wait_exit(shell, 20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101);
  EXPECT_NE(testing::read_file(err).find("impossible de démarrer l'app : "), std::string::npos)
      << testing::read_file(err);
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace veltora::shell
