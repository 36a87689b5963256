#pragma once

// The test program's update server (quillnest-desktop-test only; the product never reads it).
//
// The window test that installs an update runs a copy of the test program from a temporary
// install folder and writes update-test.json beside it: {"endpoint": https address of
// latest.json, "public_key": Base64 of the minisign public-key file, "ca_bundle": the test
// authority's file}. Everything else is the product's. Without that file the test program has
// no update server: its checks fail at once and nothing leaves the machine.

#include "update/updater.h"

namespace quillnest::update_service {

inline constexpr std::string_view kTestUpdateSettingsFile = "update-test.json";

update::UpdaterConfig test_program_updater_config();

}  // namespace quillnest::update_service
