#pragma once
// Opening web addresses through GIO: the default handler for the address's scheme
// (g_app_info_launch_default_for_uri), given our parser's serialisation as one argument. No
// shell is involved, and no browser program is named.
#include "platform/opener.h"

namespace quillnest::platform {

class GioOpener final : public Opener {
  public:
    std::expected<void, std::string> open_web_address(std::string_view text) override;
};

}  // namespace quillnest::platform
