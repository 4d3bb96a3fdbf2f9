// Running work on the GTK main loop from any thread.
#pragma once

#include <functional>

namespace framework {

// Queues fn to run on the default main context (the GTK main loop). Exceptions thrown
// by fn are caught and written to standard error.
void post_to_main(std::function<void()> fn);

}  // namespace framework
