#include "unicode.h"

// The process keeps its own argument vector until code-set conversion exists.
extern "C" void Unicode_Init(int, char***, char***) {}
