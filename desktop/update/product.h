#pragma once

// The product's updater settings: the build's endpoint, key, certificate authorities and web
// site with the running program's version and folder. Tests build their own UpdaterConfig.

#include <optional>

#include "update/updater.h"

namespace quillnest::update {

// Nothing when the running program's folder cannot be found.
std::optional<UpdaterConfig> product_updater_config();

}  // namespace quillnest::update
