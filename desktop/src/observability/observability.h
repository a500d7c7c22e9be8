// The module `observability`: the only way the program's subsystems talk to
// crash reporting.
#pragma once

#include "observability/app_headers.h"
#include "observability/command_failure.h"
#include "observability/command_span.h"
#include "observability/command_stage.h"
#include "observability/diagnostics.h"
#include "observability/http.h"
#include "observability/reports.h"
