#pragma once
// The unhandled-exception filter of the service: installed when the service initialises, put
// back when the library is unloaded.

namespace livepeer {

bool install_crash_filter();
void restore_crash_filter();

}  // namespace livepeer
