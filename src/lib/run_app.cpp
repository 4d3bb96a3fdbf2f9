/*
 * Assembles the application from plug-ins, a call handler, a command guard and a page resolver,
 * runs its event loop and ends the process. The resolver is registered before two of its inputs
 * exist: the policy directives come with the context and the asset port with the finished build,
 * so both are held through shared pointers and filled in later. A page's call goes to `extra`
 * first and then to the dispatcher, which gets its environment from the App.
 */
#include "src/lib/run_app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include <gtk/gtk.h>

#include "configuration/context.hpp"
#include "framework/acl/grants.hpp"
#include "framework/acl/scope.hpp"
#include "framework/asset/asset_server.hpp"
#include "framework/core/app.hpp"
#include "framework/core/single_instance.hpp"
#include "framework/pages_table/pages.hpp"
#include "src/lib/app_scopes.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/lib/plugins.hpp"
#include "src/permission/permission.hpp"

namespace morvane {

namespace {

// _Exit runs no destructors or exit handlers and need not flush stdio, hence the flush before it.
// Objects still alive in run_app, the App among them, are not destroyed.
[[noreturn]] void stop(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Passes the result from the thread to its starter. It is read only after the join, so it needs no
// lock.
struct ContextJob {
  std::optional<framework::Context> ctx;
};

// An exception that left a thread's start function would terminate the process without the error
// line, so both kinds are caught here.
void* make_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->ctx = generated_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated context failed during its creation: %s\n", e.what());
    stop(101);
  } catch (...) {
    std::fprintf(stderr, "the generated context failed during its creation\n");
    stop(101);
  }
  return nullptr;
}

// Runs generated_context on a thread of its own with an 8 MiB stack and waits for it.
framework::Context context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The size must be in the attributes before the thread is created: 8u << 20 is 8 * 1048576 =
  // 8388608 bytes. A failure here skips the creation, and the one check below covers both steps.
  // These functions return the error number instead of setting errno, so strerror takes rc.
  int rc = pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, make_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc), rc);
    stop(101);
  }
  pthread_setname_np(thread, "gen-context");
  // The thread writes into `job` on this stack, so it must have ended before `job` is read or goes
  // out of scope.
  pthread_join(thread, nullptr);
  if (!job.ctx) {
    std::fprintf(stderr, "the generated context failed during its creation\n");
    stop(101);
  }
  return std::move(*job.ctx);
}

}  // namespace

void focus_main_window(framework::App& app, const std::vector<std::string>&, const std::string&) {
  if (!app.focus_main()) std::fprintf(stderr, "no main window\n");
}

void run_app(int argc, char** argv) { run_app(argc, argv, ExtraCommands{}); }

void run_app(int argc, char** argv, ExtraCommands extra) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;

  // Before any thread starts: loopback never goes through a proxy from the environment.
  keep_loopback_off_proxy();
  // Unlike gtk_init, which ends the process itself when no display opens, this returns false and
  // leaves the message and status to this code.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running Morvane application: cannot open the display\n");
    stop(101);
  }

  std::unique_ptr<framework::Builder> builder;
  try {
    builder = std::make_unique<framework::Builder>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    stop(101);
  }
  for (auto& p : app_plugins(focus_main_window)) builder->plugin(std::move(p));

  auto dispatcher = std::make_shared<const CommandDispatcher>();
  builder->invoke_handler([dispatcher, extra = std::move(extra)](framework::Call call) {
    if (extra && extra(call)) return true;
    framework::App* app = call.app;
    auto env = [app]() {
      CommandEnv e;
      // Without an App the environment stays empty, and with null scopes no path is admitted.
      if (!app) return e;
      e.emit = [app](const std::string& ev, const std::string& payload) { app->emit(ev, payload); };
      e.scopes = std::make_shared<AppScopes>(app->shared<framework::acl::Scopes>(), user_home(), ::getuid(), user_name());
      e.exe_dir = app->exe_dir().string();
      return e;
    };
    return dispatcher->dispatch(call.name, call.args, call.reply, env,
                                [app](std::function<void()> fn) { app->spawn(std::move(fn)); });
  });
  builder->command_guard([](const std::string& key, const std::string& label, bool own_page) {
    return framework::acl::check(key, label, own_page);
  });

  // The asset server's port is known once the plug-ins are set up, before the first page loads.
  auto asset_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  // Empty until the context exists. The resolver shares this object, so the later assignment
  // reaches it.
  auto csp = std::make_shared<framework::pages::CspDirectives>();
  builder->page_resolver([asset_port, csp](const std::string& path) {
    framework::pages::PagePolicy policy;
    policy.directives = *csp;
    policy.asset_port = asset_port->load();
    // With no directives a null policy is passed, and the port set above then has no effect.
    auto result = framework::pages::resolve_page_request(path, policy.directives.empty() ? nullptr : &policy);
    framework::PageResponse r;
    if (!result) {
      r.status = 404;
      r.body = result.error;
      return r;
    }
    r.status = 200;
    r.content_type = result.response->content_type;
    r.body = std::move(result.response->body);
    if (result.response->csp) r.headers.emplace_back("Content-Security-Policy", *result.response->csp);
    return r;
  });
  builder->automation(automation);

  framework::Context ctx = context_on_own_thread();
  *csp = ctx.csp;

  std::unique_ptr<framework::App> app;
  try {
    // Takes the context by move, which is why its directives were copied into `csp` beforehand.
    app = builder->build(std::move(ctx));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Morvane application: %s\n", e.what());
    stop(101);
  }
  // Stored before the loop starts; with no asset server the port stays 0. It is atomic so that the
  // resolver may read it from another thread.
  if (auto server = app->state<framework::asset::AssetServer>()) asset_port->store(server->port());

  int code = app->run();
  stop(code);
}

}  // namespace morvane
