#include "framework/core/main_thread.hpp"

#include <glib.h>

#include <cstdio>
#include <exception>

namespace framework {

void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        try {
          (*f)();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "main-loop task failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "main-loop task failed\n");
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace framework
