/*
 * Drives the update task from the first check to the notice in the page. update_loop repeats
 * install_update until a version is installed, then runs the notice script in the main window on
 * the schedule of notice_pauses. install_update turns what the service and the updater throw into
 * an InstallOutcome, so the loop decides on the kind alone: Installed leads to the notices,
 * NotApplicable ends the task, the others wait UPDATE_INTERVAL and try again. A pause that cannot
 * start ends the task in either phase.
 */
#include "update.hpp"

#include <exception>

#include "app_config.hpp"
#include "text.hpp"

namespace veltora::shell {

std::string notice_message(std::string_view version) {
  return "Mise à jour " + std::string(version) + " installée \xC2\xB7 active au prochain lancement";
}

std::string notice_script(std::string_view version) {
  // While the page has not defined toast, the script does nothing and leaves the flag unset, so a
  // later attempt can still show the notice.
  return "if (typeof toast === 'function' && !window.__veltoraUpdateShown) { window.__veltoraUpdateShown = true; toast(" +
         script_literal(notice_message(version)) + "); }";
}

std::vector<std::chrono::milliseconds> notice_pauses() {
  std::vector<std::chrono::milliseconds> pauses(NOTICE_QUICK_ATTEMPTS, NOTICE_QUICK_INTERVAL);
  // 60 pauses of 1 s, then 20 of 30 s: 80 attempts over about 11 minutes.
  pauses.insert(pauses.end(), NOTICE_ATTEMPTS, NOTICE_INTERVAL);
  return pauses;
}

bool pause(Runtime& runtime, std::chrono::milliseconds duration) {
  std::future<void> job;
  try {
    job = runtime.spawn_blocking([&runtime, duration] { runtime.sleep(duration); });
  } catch (...) {
    return false;
  }
  try {
    // Waiting here also keeps the job from outliving the runtime reference it captured.
    job.get();
  } catch (...) {
    // The sleep's own outcome does not matter.
  }
  return true;
}

InstallOutcome install_update(App& app) {
  try {
    auto service = app.state().try_state<UpdateService>();
    if (!service) throw UpdateError("service de mise à jour absent");
    std::unique_ptr<Updater> updater = service->updater(app);
    std::optional<Update> update = updater->check();
    if (!update) return InstallOutcome::none();
    updater->download_and_install(*update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    return InstallOutcome::installed(update->version);
  } catch (const UpdatesNotApplicable& e) {
    // Kept apart from the errors below: update_loop stops on this kind but retries after an error.
    return InstallOutcome::not_applicable(e.what());
  } catch (const std::exception& e) {
    return InstallOutcome::error(e.what());
  } catch (...) {
    return InstallOutcome::error("échec inattendu de la mise à jour");
  }
}

void update_loop(App& app) {
  StderrSink err = app.stderr_sink();
  std::string version;
  while (true) {
    InstallOutcome outcome = install_update(app);
    if (outcome.kind == InstallOutcome::Kind::Installed) {
      version = outcome.text;
      break;
    }
    if (outcome.kind == InstallOutcome::Kind::NotApplicable) {
      err(std::string(UPDATE_PREFIX) + outcome.text + "\n");
      return;
    }
    if (outcome.kind == InstallOutcome::Kind::Error) err(std::string(UPDATE_PREFIX) + outcome.text + "\n");
    if (!pause(app.runtime(), UPDATE_INTERVAL)) return;
  }

  err(std::string(UPDATE_PREFIX) + "version " + version + " installée\n");
  const std::string script = notice_script(version);
  // The page shows it at most once per load: the extra ones cost nothing.
  for (const auto wait : notice_pauses()) {
    // Looked up each time: the window may have gone meanwhile.
    if (auto window = app.window(MAIN_WINDOW.label)) {
      try {
        window->eval(script);
      } catch (...) {
      }
    }
    if (!pause(app.runtime(), wait)) return;
  }
}

}  // namespace veltora::shell
