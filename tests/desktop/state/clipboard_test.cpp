/*
 * Checks that copy_secret, using an in-memory clipboard whose steps can each be made to fail,
 * reports success only when placing, marking and scheduling all work. It also checks that a
 * failure after the text is placed leaves the clipboard empty instead of holding the secret. Each
 * row sets the fail flags, copies the same secret with a 30-second clear, and checks the result,
 * the error text and what the clipboard holds.
 */
#include "state/clipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::state {
namespace {

// A clipboard in memory whose steps can be made to fail.
class FakeSteps final : public ClipboardSteps {
public:
    // When a flag is false, its step returns false before touching any state, so a row fails just
    // that step.
    bool place_ok = true;
    bool mark_ok = true;
    bool schedule_ok = true;

    std::string contents;
    // Each place_text resets this, so it is true only if marking followed the latest placing.
    bool marked = false;
    // Holds each requested delay in call order; a good copy expects exactly one entry.
    std::vector<std::uint32_t> scheduled;

    bool place_text(const SecretString& text) override {
        if (!place_ok)
            return false;
        contents = std::string(text.view());
        marked = false;
        return true;
    }
    bool mark_secret() override {
        if (!mark_ok)
            return false;
        marked = true;
        return true;
    }
    bool clear_later(const SecretString&, std::uint32_t seconds) override {
        if (!schedule_ok)
            return false;
        scheduled.push_back(seconds);
        return true;
    }
    // No flag governs clearing, so a failed copy can always empty the fake.
    void clear_now() override { contents.clear(); }
};

TEST(CopySecret, AFailureAfterPlacingLeavesNothingBehind) {
    struct Row {
        const char* name;
        bool place_ok, mark_ok, schedule_ok;
        bool copied;
        std::string left_on_clipboard;
    };
    const std::vector<Row> rows = {
        {"all steps work", true, true, true, true, "s3cret"},
        {"cannot place", false, true, true, false, "earlier"},
        {"marking fails", true, false, true, false, ""},
        {"clearing cannot be scheduled", true, true, false, false, ""},
    };
    for (const Row& row : rows) {
        FakeSteps steps;
        // Other text is put there first so a row can tell untouched text ("earlier") from cleared
        // text ("").
        steps.contents = "earlier";
        steps.place_ok = row.place_ok;
        steps.mark_ok = row.mark_ok;
        steps.schedule_ok = row.schedule_ok;
        auto result = copy_secret(steps, SecretString("s3cret"), 30);
        EXPECT_EQ(result.has_value(), row.copied) << row.name;
        if (!result) {
            // Each failing row gets this same message, whichever step failed.
            EXPECT_EQ(result.error().text(), "Couldn't use the clipboard.") << row.name;
        }
        EXPECT_EQ(steps.contents, row.left_on_clipboard) << row.name;
        if (row.copied) {
            EXPECT_TRUE(steps.marked);
            // The 30 passed to copy_secret reaches clear_later once, unchanged.
            EXPECT_EQ(steps.scheduled, std::vector<std::uint32_t>{30});
        }
    }
}

}  // namespace
}  // namespace quillnest::state
