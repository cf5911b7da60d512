// The commands of ov3-release with their options and help texts.
#pragma once

#include <vector>

#include "commandline.h"

namespace release {

const std::vector<CommandSpec>& commandTable();

} // namespace release
