// Start-up's state in the order the program's main builds it (start_program_state): a linked
// workbook is read once, before the window shows its state, and that first read is no refresh.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "commands/program_start.h"
#include "platform/unique_fd.h"
#include "runtime/runtime.h"
#include "state/state_view.h"
#include "support/temp_folder.h"

namespace quillnest::commands {
namespace {

namespace fs = std::filesystem;

const fs::path kAccounts = fs::path(QUILLNEST_TEST_DATA) / "logins" / "accounts.xlsx";

// How many times the file was opened since the watch began, as the kernel reports it.
class OpenCounter {
  public:
    explicit OpenCounter(const fs::path& file)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The closes too: the kernel merges an event into an identical one still unread, so
        // two opens in a row would read as one.
        watch_ = ::inotify_add_watch(fd_.get(), file.c_str(), IN_OPEN | IN_CLOSE);
    }
    bool watching() const { return fd_ && watch_ >= 0; }

    int opens() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n <= 0)
                return count_;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN)
                    ++count_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

  private:
    platform::UniqueFd fd_;
    int watch_ = -1;
    int count_ = 0;
};

TEST(ProgramStart, ALinkedWorkbookIsReadOnceWithNoRefreshNote) {
    testing::TempFolder folder;
    const ProgramFiles files{folder / "data", folder / "data" / "settings.json",
                             folder / "data" / "vault.quillnest", kMinKdf};
    const fs::path workbook = folder / "accounts.xlsx";
    fs::copy_file(kAccounts, workbook);
    runtime::Runtime runtime(1, 1);
    {
        // The first run links the workbook through the wizard's steps.
        auto first = start_program_state(files, runtime.workers().get_executor());
        ASSERT_TRUE(first->core->inspect_file(workbook, std::nullopt));
        auto preview = first->core->preview_mapping("Accounts", std::nullopt, std::nullopt);
        ASSERT_TRUE(preview);
        ASSERT_TRUE(first->core->excel_accept(preview->mapping));
    }

    // The next start.
    OpenCounter counter(workbook);
    ASSERT_TRUE(counter.watching());
    auto context = start_program_state(files, runtime.workers().get_executor());
    EXPECT_EQ(counter.opens(), 1);
    const state::StateView view = context->core->state_view();
    EXPECT_EQ(view.lock, state::LockState::unlocked);
    ASSERT_TRUE(view.excel);
    EXPECT_EQ(view.excel->count, 5u);
    EXPECT_EQ(view.excel->refresh_note, std::nullopt);
    // The ids of the first load of this run.
    EXPECT_TRUE(context->core->get_entry("s1r4"));
    EXPECT_EQ(context->core->inner()->load_generation, 1u);
    runtime.stop();
}

}  // namespace
}  // namespace quillnest::commands
