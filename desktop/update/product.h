#pragma once

// The product's updater settings: the build's endpoint, key, certificate authorities and web
// site with the running program's version and folder. Tests build their own UpdaterConfig.

#include "update/updater.h"

namespace quillnest::update {

// When the running program's folder cannot be found the layout is empty, and an install is
// refused (check_install_folder); checks still work.
UpdaterConfig product_updater_config();

}  // namespace quillnest::update
