#include "application/services.h"

namespace commands::vocabulary_sync {
void install_auto_sync(platform::shell::Shell &) {}
}  // namespace commands::vocabulary_sync
