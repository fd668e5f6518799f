#include "platform_gtk.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/links.hpp"
#include "base/spawn.hpp"
#include "assets.hpp"
#include "process_posix.hpp"
#include "shell.hpp"
#include "text.hpp"

namespace veltora::shell {
namespace {

constexpr const char* SCHEME = "veltora";

std::thread::id main_thread;

void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

// The shell's own log lines carry the engine's time stamp form (local time, milliseconds),
// so that both read as one log; the engine's lines echoed here have theirs already.
void write_log(std::string_view text) {
  if (text.starts_with(ECHO_PREFIX)) {
    write_stderr(text);
    return;
  }
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  char millis[8];
  std::snprintf(millis, sizeof millis, ",%03d ", static_cast<int>(tv.tv_usec / 1000));
  write_stderr(std::string(stamp, n) + millis + std::string(text));
}

// Runs fn on the main thread: at once when already there, else from the
// main loop.
void on_main_thread(std::function<void()> fn) {
  if (std::this_thread::get_id() == main_thread) {
    fn();
    return;
  }
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Scripts run once the page's document is parsed, not when every resource
// has arrived: a font or an image that never comes must not hold them back.
std::string when_document_ready(const std::string& script) {
  return "(function () { var run = function () {\n" + script +
         "\n}; if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run, { once: true });"
         " else run(); })();";
}

// "scheme://host:port" of an http or https address, the port always written.
std::optional<std::string> origin_of(const std::string& url) {
  const UrlParse parsed = parse_absolute_url(url);
  if (!parsed.url || (parsed.scheme != "http" && parsed.scheme != "https") || parsed.host.empty()) return std::nullopt;
  const int port = parsed.port.value_or(parsed.scheme == "https" ? 443 : 80);
  return parsed.scheme + "://" + parsed.host + ":" + std::to_string(port);
}

// Hands a link to the system's browser (or mail program) as the engine's link opening does:
// the same rule decides, and the program VELTORA_BROWSER names, else xdg-open, gets the
// address as its only argument, from an argument vector, its streams on /dev/null.
void open_outside(const std::string& url) {
  if (!links::outside_link_allowed(url)) {
    write_log("veltora : lien refusé hors de la fenêtre\n");
    return;
  }
  std::string program = process_env("VELTORA_BROWSER").value_or("");
  if (program.empty()) program = "xdg-open";
  try {
    spawn::spawn_detached({program, url});
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT)
      write_log("veltora : navigateur introuvable (" + program + ")\n");
    else
      write_log("veltora : navigateur non lancé : " + errno_text(e.code().value()) + "\n");
  }
}

// The window's web view, reached from any thread. A script asked for before
// the next page is committed waits for that page, so an early one is not
// lost on the page being replaced.
class GtkWindowHandle : public Window, public std::enable_shared_from_this<GtkWindowHandle> {
 public:
  explicit GtkWindowHandle(WebKitWebView* view) : view_(view) {}

  void navigate(const std::string& url) override {
    if (closed_) throw ShellError("fenêtre fermée");
    on_main_thread([self = shared_from_this(), url] {
      if (self->view_ == nullptr) return;
      self->pending_.clear();
      self->committed_ = false;
      // Where the shell sends the window is the one origin its pages may go on to.
      self->origin_ = origin_of(url);
      webkit_web_view_load_uri(self->view_, url.c_str());
    });
  }

  // Main thread only. The window stays on its loading page and the origin the shell sent it
  // to; anything else is for the system's browser.
  bool may_show(const std::string& url) const {
    const UrlParse parsed = parse_absolute_url(url);
    if (!parsed.url) return false;
    if (parsed.scheme == SCHEME || url == "about:blank") return true;
    const auto origin = origin_of(url);
    return origin && origin_ && *origin == *origin_;
  }

  void eval(const std::string& script) override {
    if (closed_) throw ShellError("fenêtre fermée");
    on_main_thread([self = shared_from_this(), script] {
      if (self->view_ == nullptr) return;
      if (!self->committed_) {
        self->pending_.push_back(script);
        return;
      }
      self->run(script);
    });
  }

  // Main thread only.
  void load_changed(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) {
      committed_ = false;
      return;
    }
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
    committed_ = true;
    auto scripts = std::move(pending_);
    pending_.clear();
    for (const auto& s : scripts) run(s);
  }
  void destroyed() {
    closed_ = true;
    view_ = nullptr;
    pending_.clear();
  }

 private:
  void run(const std::string& script) {
    std::string wrapped = when_document_ready(script);
    webkit_web_view_evaluate_javascript(view_, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  WebKitWebView* view_;
  std::vector<std::string> pending_;
  bool committed_ = false;
  std::optional<std::string> origin_;
  std::atomic<bool> closed_{false};
};

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* fonts_url = static_cast<const std::optional<std::string>*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = path != nullptr ? find_asset(path) : nullptr;
  std::optional<std::string> body;
  try {
    if (asset != nullptr) body = serve_asset(path, *fonts_url);
  } catch (...) {
    body.reset();
  }
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "introuvable");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = body->size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(body->data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

class GtkApp : public App {
 public:
  std::shared_ptr<Window> window(std::string_view label) override {
    if (label != label_ || !handle_) return nullptr;
    return handle_;
  }
  std::optional<std::string> env(std::string_view name) const override { return process_env(name); }
  std::optional<std::filesystem::path> app_data_dir() const override {
    return xdg_app_data_dir(process_env, IDENTIFIER);
  }
  ProcessService& process() override { return process_; }
  Runtime& runtime() override { return *runtime_; }
  StderrSink stderr_sink() override { return write_log; }

  std::string label_;
  GtkWidget* window_ = nullptr;
  GtkApplication* application_ = nullptr;  // none in the outside-engine road
  int folder_lock_ = -1;                   // held for the program's life
  std::shared_ptr<GtkWindowHandle> handle_;
  std::optional<std::string> fonts_url_;
  PosixProcessService process_{executable_dir()};
  std::unique_ptr<Runtime> runtime_ = std::make_unique<ThreadRuntime>();
};

void GtkAppDeleter::operator()(GtkApp* app) const { delete app; }

App& app_of(GtkApp& app) { return app; }

void use_runtime(GtkApp& app, std::unique_ptr<Runtime> runtime) { app.runtime_ = std::move(runtime); }

namespace {

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Every navigation, from a link, a script or a menu: the window's own pages load in it, and
// the rest goes to the system's browser (a new window always does). What cannot be shown in
// the page is never downloaded.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<GtkWindowHandle*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && window->may_show(url)) return FALSE;
  webkit_policy_decision_ignore(decision);
  open_outside(url);
  return TRUE;
}

// The context menu keeps what applies to text: copy, and the editing items of a field.
gboolean trim_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(at->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // Separators left at an end or side by side go too.
  bool previous_separator = true;
  items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(at->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && (previous_separator || at->next == nullptr)) webkit_context_menu_remove(menu, item);
    else previous_separator = separator;
  }
  g_list_free(items);
  // Nothing left: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  static_cast<GtkWindowHandle*>(data)->load_changed(event);
}

void load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {}

// The icons compressed into the program, every size of them.
void set_window_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (std::size_t i = 0; i < EMBEDDED_ASSET_COUNT; ++i) {
    const Asset& asset = EMBEDDED_ASSETS[i];
    if (!asset.key.starts_with("/icons/")) continue;
    auto bytes = decompress_asset(asset);
    if (!bytes) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    GdkPixbuf* icon = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr))
      icon = gdk_pixbuf_loader_get_pixbuf(loader);
    else
      gdk_pixbuf_loader_close(loader, nullptr);
    if (icon != nullptr) icons = g_list_append(icons, g_object_ref(icon));
    g_object_unref(loader);
  }
  if (icons != nullptr) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

// Another launch on the same data folder asks this one to show itself.
void present_window(GApplication*, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  if (app->window_ != nullptr) gtk_window_present(GTK_WINDOW(app->window_));
}

// Takes this launch's place on its data folder, or finds the launch that holds it. True
// when another one runs there (and was told to come forward when it can be reached).
bool already_running(GtkApp& app, const std::filesystem::path& folder) {
  std::error_code ec;
  auto per_user = app.app_data_dir();
  if (per_user) {
    auto resolved = std::filesystem::canonical(*per_user, ec);
    if (!ec) per_user = resolved;
  }
  const std::string id = instance_id(folder, per_user);
  GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // Without a session bus the registration succeeds as a lone application: the lock
  // below is then what keeps a second one out.
  if (g_application_register(G_APPLICATION(application), nullptr, nullptr) &&
      g_application_get_is_remote(G_APPLICATION(application))) {
    // The run sends the activation, waits for it to leave and lets go of the bus: an
    // application dropped while registered makes GLib warn.
    g_application_run(G_APPLICATION(application), 0, nullptr);
    g_object_unref(application);
    return true;
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    g_object_unref(application);
    return true;
  }
  app.folder_lock_ = fd;
  if (g_application_get_is_registered(G_APPLICATION(application))) {
    app.application_ = application;
    g_signal_connect(application, "activate", G_CALLBACK(present_window), &app);
  } else {
    g_object_unref(application);
  }
  return false;
}

}  // namespace

BuildResult build_gtk_app(const WindowConfig& config) {
  main_thread = std::this_thread::get_id();
  g_set_prgname("veltora");
  g_set_application_name(std::string(PRODUCT_NAME).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return {nullptr, "aucun affichage disponible (DISPLAY)", std::nullopt};

  std::unique_ptr<GtkApp, GtkAppDeleter> app(new GtkApp);
  app->label_ = std::string(config.label);
  if (auto folder = instance_folder(*app); folder && already_running(*app, *folder)) {
    BuildResult result;
    result.running_on = *folder;
    return result;
  }
  auto fonts = process_env("VELTORA_FONTS_URL");
  if (fonts && is_valid_utf8(*fonts) && !fonts->empty()) app->fonts_url_ = fonts;

  // The window keeps no website data of its own (storage, caches, cookies): what the page
  // keeps between launches, the engine keeps in the data folder.
  WebKitWebsiteDataManager* website_data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(website_data);
  g_object_unref(website_data);
  webkit_web_context_register_uri_scheme(context, SCHEME, serve_scheme, &app->fonts_url_, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), SCHEME);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, std::string(config.title).c_str());
  gtk_window_set_default_size(win, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, config.resizable);
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_accept_focus(win, TRUE);
  gtk_window_set_focus_on_map(win, config.focus);
  if (config.maximized) gtk_window_maximize(win);
  if (config.fullscreen) gtk_window_fullscreen(win);
  set_window_icons(win);
  if (app->application_ != nullptr) gtk_application_add_window(app->application_, win);

  // No script-message handler is registered: pages get no bridge to the shell.
  GtkWidget* view = webkit_web_view_new_with_context(context);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);

  app->window_ = window;
  app->handle_ = std::make_shared<GtkWindowHandle>(WEBKIT_WEB_VIEW(view));
  g_signal_connect(view, "permission-request", G_CALLBACK(deny_permission), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), app->handle_.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(trim_context_menu), nullptr);
  g_signal_connect(context, "download-started", G_CALLBACK(refuse_download), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), app->handle_.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<GtkApp*>(data)->handle_->destroyed();
                     static_cast<GtkApp*>(data)->window_ = nullptr;
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   app.get());

  std::string start = std::string(SCHEME) + "://localhost/" + std::string(config.url);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
  if (config.visible) gtk_widget_show_all(window);
  return {std::move(app), {}, std::nullopt};
}

namespace {

// The exit path for an end that does not come back to the run loop.
std::function<void()> abrupt_exit;
std::atomic<bool> exiting{false};

// Closing the window, a stop signal and a lost display all end here.
void run_exit(GtkApp& app, const EventFn& on_event) {
  if (exiting.exchange(true)) return;
  on_event(app, RunEvent::Exit);
}

gboolean on_stop_signal(gpointer) {
  // A session logout, kill or a closed terminal: leave the run loop, so the
  // exit event follows as after the window is closed.
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

int on_display_lost(Display*) {
  // Xlib ends the process once this returns: stop the engine first.
  if (abrupt_exit) abrupt_exit();
  write_stderr("veltora : connexion à l'affichage perdue\n");
  _exit(1);
}

}  // namespace

int run_gtk_app(GtkApp& app, const SetupFn& setup, const EventFn& on_event) {
  // Before the setup starts the engine, so that no stop is missed.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_stop_signal, nullptr);
  abrupt_exit = [&app, on_event] { run_exit(app, on_event); };
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_display_lost);

  int code = run_setup(app, setup);
  if (code != 0) {
    if (app.window_ != nullptr) gtk_widget_destroy(app.window_);
    return code;
  }
  if (app.window_ != nullptr) {
    on_event(app, RunEvent::Ready);
    gtk_main();
  }
  run_exit(app, on_event);
  return 0;
}

}  // namespace veltora::shell
