#pragma once
// The pace controller's object for the exports, without the engine's header (which declares
// `create` and `destory` with the engine's types).
#include <string>

#include "speed_up.h"

namespace pacectl {

// A new controller loading its partners from `library_folder`; null when none could be made.
ISpeedUp* make_controller(const std::string& library_folder);
void delete_controller(ISpeedUp* controller);

}  // namespace pacectl
