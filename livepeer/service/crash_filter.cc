#include "service/crash_filter.h"

namespace livepeer {

bool install_crash_filter() { return true; }
void restore_crash_filter() {}

}  // namespace livepeer
