/*
 * Fills an UpdaterConfig from the build's product constants and the running version; the layout is
 * set only when running_program_layout yields one.
 */
#include "update/product.h"

#include "common/version.h"
#include "update/product_settings.h"

namespace quillnest::update {

UpdaterConfig product_updater_config() {
    UpdaterConfig config;
    config.endpoint = kProductEndpoint;
    config.public_key = kProductPublicKey;
    config.current_version = kAppVersion;
    config.ca_bundle = std::string(kProductCaBundle);
    config.product_host = kProductHost;
    if (auto layout = running_program_layout())
        config.layout = std::move(*layout);
    return config;
}

}  // namespace quillnest::update
