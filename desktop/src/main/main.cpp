#include "version.h"

#include <cstdio>

int main() {
    std::printf("quillory %s\n", QUILLORY_VERSION);
    return 0;
}
