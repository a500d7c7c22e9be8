/*
 * Reads and changes the two task-local values through pointers that are null outside their scope,
 * so each function checks the pointer first.
 */
#include "observability/command_stage.h"

namespace observability {

std::string_view current_command_stage() {
    const Stage *stage = COMMAND_STAGE.get();
    // A null stage inside a scope also reads as the default.
    return stage && *stage ? std::string_view(*stage) : std::string_view(DEFAULT_STAGE);
}

void set_command_stage(Stage stage) {
    if (Stage *current = COMMAND_STAGE.get()) *current = stage;
}

void mark_http_outcome_captured_in_command() {
    if (bool *flag = HTTP_OUTCOME_CAPTURED_IN_COMMAND.get()) *flag = true;
}

bool take_http_outcome_captured_in_command() {
    bool *flag = HTTP_OUTCOME_CAPTURED_IN_COMMAND.get();
    return flag ? std::exchange(*flag, false) : false;
}

}  // namespace observability
