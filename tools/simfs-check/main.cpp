// simfs-check [-y] [IMAGE]: checks a simfs image (to be filled in).
#include "check/checker.h"

int main() { return 0; }
