#include "main/run.h"

int main() { return app_main::run(); }
