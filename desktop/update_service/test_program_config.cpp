/*
 * Builds the test program's updater settings. It starts from the product's config with the
 * endpoint cleared. Endpoint, key and CA bundle come from the settings file in the install folder
 * only when the file reads and parses and all three fields are strings. Any failed step returns
 * the config with an empty endpoint, which fetch_release then refuses.
 */
#include "update_service/test_program_config.h"

#include <array>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "update/product.h"

namespace quillnest::update_service {

update::UpdaterConfig test_program_updater_config() {
    update::UpdaterConfig config = update::product_updater_config();
    config.endpoint.clear();
    if (config.layout.folder.empty())
        return config;
    std::ifstream file(config.layout.folder / kTestUpdateSettingsFile);
    if (!file)
        return config;
    std::stringstream text;
    text << file.rdbuf();
    auto parsed = json::parse(text.str());
    if (!parsed)
        return config;
    static constexpr std::array<json::Field, 3> kFields = {
        {{"endpoint", true}, {"public_key", true}, {"ca_bundle", true}}};
    auto fields = json::read_record(*parsed, kFields);
    if (!fields)
        return config;
    auto endpoint = json::read_string(*(*fields)[0]);
    auto key = json::read_string(*(*fields)[1]);
    auto ca = json::read_string(*(*fields)[2]);
    // All three are needed together: a partial file changes nothing.
    if (!endpoint || !key || !ca)
        return config;
    config.endpoint = *endpoint;
    config.public_key = *key;
    config.ca_bundle = std::string(*ca);
    return config;
}

}  // namespace quillnest::update_service
