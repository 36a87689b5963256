/*
 * Implements the browser commands on top of the browser_integration functions, turning their
 * results into JSON answers or failure texts. Each command first checks that the context carries
 * the integration environment and answers the internal failure when it does not. Where a command
 * changes the browser-filling preference, it saves it through the core before the integration is
 * written or removed, so a failed save returns before any integration file is touched.
 */
#include "commands/browser_bodies.h"

#include <utility>

#include "state/state_view.h"

namespace quillnest::commands {

namespace {

using browser_integration::IntegrationEnvironment;

Answer internal_failure() {
    return failure(std::string(shell::kInternalErrorText));
}

// Builds a default Preferences with only browser_integration set and returns the core's save
// result unchanged, so callers can pass its error text straight to failure.
std::expected<void, std::string> set_browser_filling(state::Core& core, bool on) {
    state::Preferences preferences;
    preferences.browser_integration = on;
    return core.set_preferences(preferences);
}

}  // namespace

Answer browser_status(const CommandContext& context, Args&) {
    if (!context.app.browser)
        return internal_failure();
    return json_answer(browser_integration::to_json(
        browser_integration::browser_integration_status(*context.app.browser)));
}

Answer browser_apps(const CommandContext& context, Args&) {
    if (!context.app.browser)
        return internal_failure();
    return json_answer(
        browser_integration::to_json(browser_integration::list_browser_apps(*context.app.browser)));
}

Answer browser_install(const CommandContext& context, Args&) {
    if (!context.app.browser)
        return internal_failure();
    if (auto saved = set_browser_filling(*context.core, true); !saved)
        return failure(std::move(saved).error());
    // The setting stays on when the installation fails: the next start tries again.
    auto installed = browser_integration::install_browser_integration(*context.app.browser);
    if (!installed)
        return failure(std::move(installed).error());
    return json_answer(browser_integration::to_json(*installed));
}

Answer browser_remove(const CommandContext& context, Args&) {
    if (!context.app.browser)
        return internal_failure();
    if (auto saved = set_browser_filling(*context.core, false); !saved)
        return failure(std::move(saved).error());
    // The answer is the status read after removal, not a result of the removal itself, so the page
    // sees what remains.
    browser_integration::remove_browser_integration(*context.app.browser);
    return json_answer(browser_integration::to_json(
        browser_integration::browser_integration_status(*context.app.browser)));
}

Answer browser_open_store(const CommandContext& context, Args& args) {
    if (!context.app.browser)
        return internal_failure();
    // The browser name is read before any state change, so a missing or mistyped argument refuses
    // the command with nothing saved or installed.
    auto browser = args.required("browser", text_arg);
    if (!browser)
        return failure(std::move(browser).error());
    const IntegrationEnvironment& env = *context.app.browser;
    // Filling is turned on and the integration installed only when the stored state says filling
    // is off; when it is already on, the store page opens without reinstalling.
    if (!context.core->state_view().browser_integration) {
        if (auto saved = set_browser_filling(*context.core, true); !saved)
            return failure(std::move(saved).error());
        if (auto installed = browser_integration::install_browser_integration(env); !installed)
            return failure(std::move(installed).error());
    }
    if (auto opened = browser_integration::open_extension_store(env, browser->view()); !opened)
        return failure(std::move(opened).error());
    // Opening the store carries no data back; the page gets the JSON literal null.
    return null_answer();
}

}  // namespace quillnest::commands
