/*
 * Starts the desktop shell around an engine child process and ties that child to the window.
 * setup_shell either opens the address given in VELTORA_SERVER_URL, or settles the data folder,
 * spawns the engine on it and hands the event channel to watch_engine on the runtime. From then on
 * the watcher drives the window: a ready line navigates it, and a termination before that shows a
 * failure text. The child handle sits in the shared EngineChild state, which on_run_event empties
 * at exit to stop the engine.
 */
#include "shell.hpp"

#include <glib.h>

#include <cerrno>
#include <system_error>

#include "app_config.hpp"
#include "text.hpp"
#include "update.hpp"

namespace veltora::shell {
namespace fs = std::filesystem;

// A value that is not valid UTF-8 counts as unset, so callers treat it exactly like a missing
// variable.
std::optional<std::string> env_text(const App& app, std::string_view name) {
  auto value = app.env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

fs::path data_folder(const App& app) {
  auto home = env_text(app, "VELTORA_HOME");
  if (home && !home->empty()) {
    // The engine expands the same way, so both use one folder.
    if (*home == "~" || home->starts_with("~/")) {
      auto user_home = home_dir([&](std::string_view name) { return app.env(name); });
      // substr(1) keeps the slash: with a home of /home/u, "~/data" gives /home/u/data and "~"
      // gives /home/u. Without a known home the text is used literally, tilde included.
      if (user_home) return fs::path(user_home->native() + home->substr(1));
    }
    return fs::path(*home);
  }
  auto per_user = app.app_data_dir();
  if (!per_user) throw ShellError("dossier de données introuvable : ni XDG_DATA_HOME ni HOME");
  return *per_user;
}

std::optional<fs::path> instance_folder(const App& app) {
  if (env_text(app, "VELTORA_SERVER_URL")) return std::nullopt;
  try {
    fs::path home = data_folder(app);
    std::error_code ec;
    // Private from its first making, here as in the setup: the umask would leave it open.
    g_mkdir_with_parents(home.c_str(), 0700);
    // canonical needs an existing path, so a failed creation above also ends here, as nullopt.
    fs::path resolved = fs::canonical(home, ec);
    if (ec || !fs::is_directory(resolved, ec)) return std::nullopt;
    return resolved;
  } catch (const ShellError&) {
    return std::nullopt;
  }
}

std::string instance_id(const fs::path& folder, const std::optional<fs::path>& per_user) {
  std::error_code ec;
  // equivalent compares the file system entries and not their spelling, so per_user may still
  // contain links while folder is already resolved.
  if (per_user && fs::equivalent(folder, *per_user, ec) && !ec) return std::string(IDENTIFIER);
  const std::string& bytes = folder.native();
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                              bytes.size());
  std::string id = std::string(IDENTIFIER) + ".d" + std::string(digest, 16);
  g_free(digest);
  return id;
}

Command engine_command(App& app, const fs::path& home) {
  Command command = app.process().sidecar(ENGINE_PROGRAM);
  command.args = {"serve", "--port", "0", "--watch-stdin"};
  auto api = env_text(app, "VELTORA_API_URL");
  command.env = {
      // The path's own bytes: the engine must open the very folder made here.
      {"VELTORA_HOME", home.native()},
      {"VELTORA_DESKTOP", "1"},
      {"VELTORA_API_URL", api && !api->empty() ? *api : std::string(DEFAULT_API_URL)},
  };
  return command;
}

void setup_shell(App& app) {
  // First, and in both roads.
  app.runtime().spawn([&app] { update_loop(app); });

  auto window = app.window(MAIN_WINDOW.label);
  if (!window) throw FatalError("fenêtre principale absente de " + std::string(CONFIG_FILE));

  if (auto server = env_text(app, "VELTORA_SERVER_URL")) {
    UrlParse parsed = parse_absolute_url(*server);
    if (!parsed.url)
      throw ShellError("VELTORA_SERVER_URL n'est pas une adresse absolue : " + parsed.error);
    try {
      window->navigate(*parsed.url);
    } catch (const std::exception& e) {
      throw ShellError("impossible d'ouvrir VELTORA_SERVER_URL : " + std::string(e.what()));
    }
    return;
  }

  fs::path home = data_folder(app);
  std::error_code ec;
  // Made private, missing parents included: it holds the user's store and logins. A
  // folder already there keeps its mode.
  if (g_mkdir_with_parents(home.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  // is_directory can fill ec itself; the last test keeps that error instead of replacing it with
  // "not a directory".
  if (!ec && !fs::is_directory(home, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    throw ShellError("impossible de créer le dossier de données " + decode_lossy(home.native()) + " : " +
                     errno_text(ec.value()));

  Command command = engine_command(app, home);
  Spawned spawned;
  try {
    spawned = app.process().spawn(command);
  } catch (const std::exception& e) {
    throw ShellError("impossible de lancer le moteur " + decode_lossy(command.program.native()) + " : " +
                     e.what());
  }

  app.state().manage(std::make_shared<EngineChild>(std::move(spawned.child)));

  // Captured by value, because the watcher keeps running after setup_shell has returned and its
  // locals are gone.
  app.runtime().spawn([events = spawned.events, window, err = app.stderr_sink()] {
    watch_engine(*events, *window, err);
  });
}

void on_run_event(App& app, RunEvent event) {
  if (event != RunEvent::Exit) return;
  auto engine = app.state().try_state<EngineChild>();
  if (!engine) return;
  std::unique_ptr<ChildHandle> child;
  {
    std::lock_guard lock(engine->lock);
    // The handle is taken under the lock but stopped outside it, since the stop is given up to
    // ENGINE_STOP_GRACE. A second Exit finds an empty handle and returns.
    child = std::move(engine->handle);
  }
  if (!child) return;
  try {
    child->stop(ENGINE_STOP_GRACE);
  } catch (...) {
    // An engine that already ended is no error.
  }
}

std::string failure_script(std::string_view message) {
  return "document.body.classList.add('failed'); document.getElementById('error').textContent = " +
         script_literal(message) + ";";
}

void watch_engine(EventChannel& events, Window& window, const StderrSink& err) {
  bool ready = false;
  std::string last_error;
  while (auto event = events.recv()) {
    switch (event->kind) {
      case ChildEvent::Kind::Stdout: {
        std::string text = decode_lossy(event->data);
        std::string_view line = trim_white_space(text);
        if (!line.starts_with(READY_PREFIX)) break;
        auto url = engine_address(line.substr(READY_PREFIX.size()));
        // A refused address leaves ready false, so a later termination still shows the failure
        // text.
        if (!url) break;
        ready = true;
        try {
          window.navigate(*url);
        } catch (...) {
        }
        break;
      }
      case ChildEvent::Kind::Stderr: {
        std::string text = decode_lossy(event->data);
        std::string_view line = trim_white_space(text);
        err(std::string(ECHO_PREFIX) + std::string(line) + "\n");
        // line only views text, which dies with this case, so the assignment copies it. The last
        // non-empty line is the one reported.
        if (!line.empty()) last_error = line;
        break;
      }
      case ChildEvent::Kind::Error:
        break;
      case ChildEvent::Kind::Terminated:
        if (!ready) {
          std::string message =
              last_error.empty() ? std::string(FAILED_WITHOUT_LINE)
                                 : std::string(FAILED_WITH_LINE) + cap_code_points(last_error, MAX_ERROR_TEXT);
          try {
            window.eval(failure_script(message));
          } catch (...) {
          }
        }
        return;
    }
  }
}

}  // namespace veltora::shell
