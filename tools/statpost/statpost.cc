#include "StatPost.h"

#include <cstdio>

// Leaves a trace that tests can count.
int postStatST(void) {
  fputs("postStatST\n", stderr);
  fflush(stderr);
  return 0;
}
