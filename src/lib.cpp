#include "lib.h"
int qm::run(int, char**) { return 0; }
