// The GTK clipboard for real: an X server (Xvfb) and xclip as the other program.
#include "platform/gtk_clipboard.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace quillnest::platform {
namespace {

using namespace std::chrono_literals;

class GtkClipboardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

    // Runs work on a thread of its own while this (the main) thread runs the main loop, so GTK
    // can answer the requests that xclip and the writer make meanwhile.
    static void while_looping(const std::function<void()>& work) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            done = true;
            g_main_context_wakeup(nullptr);
        });
        while (!done)
            g_main_context_iteration(nullptr, TRUE);
        worker.join();
    }

    // Runs the main loop for a while.
    static void loop_for(std::chrono::milliseconds duration) {
        while_looping([duration] { std::this_thread::sleep_for(duration); });
    }

    static std::string run(const std::string& command) {
        std::string out;
        while_looping([&] {
            FILE* pipe = ::popen(command.c_str(), "r");
            if (pipe == nullptr)
                return;
            char buffer[256];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                out.append(buffer, n);
            ::pclose(pipe);
        });
        return out;
    }

    static std::string clipboard_text() {
        return run("timeout 5 xclip -selection clipboard -o 2>/dev/null");
    }
    static std::string clipboard(const std::string& target) {
        return run("timeout 5 xclip -selection clipboard -t " + target + " -o 2>/dev/null");
    }

    // Copies from a worker thread, as the browser handler does.
    static bool copy(GtkClipboardWriter& writer, const char* text, std::uint32_t seconds) {
        bool copied = false;
        while_looping([&] { copied = writer.copy_with_clear(SecretString(text), seconds).has_value(); });
        return copied;
    }

    // Polls until the clipboard's text is the expected one, or the time is up.
    static bool eventually_holds(const std::string& expected, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (clipboard_text() == expected)
                return true;
            loop_for(100ms);
        }
        return clipboard_text() == expected;
    }
};

TEST_F(GtkClipboardTest, OffersTheTextMarkedAsSecret) {
    GtkClipboardWriter writer;
    ASSERT_TRUE(copy(writer, "s3cret-Äb", 60));
    EXPECT_EQ(clipboard_text(), "s3cret-Äb");
    const std::string targets = clipboard("TARGETS");
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
    EXPECT_NE(targets.find("text/plain;charset=utf-8"), std::string::npos) << targets;
    EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
    EXPECT_EQ(clipboard("x-kde-passwordManagerHint"), "secret");

    // A call on the main loop's own thread copies at once.
    bool copied = false;
    g_idle_add(
        [](gpointer data) -> gboolean {
            GtkClipboardWriter direct;
            *static_cast<bool*>(data) = direct.copy_with_clear(SecretString("direct"), 60).has_value();
            return G_SOURCE_REMOVE;
        },
        &copied);
    loop_for(50ms);
    EXPECT_TRUE(copied);
    EXPECT_EQ(clipboard_text(), "direct");
}

TEST_F(GtkClipboardTest, EachCopyClearsOnlyItsOwnText) {
    GtkClipboardWriter writer;
    // B's time is far enough from A's that a loaded machine still looks in between.
    ASSERT_TRUE(copy(writer, "first-A", 1));
    ASSERT_TRUE(copy(writer, "second-B", 10));
    loop_for(1500ms);
    EXPECT_EQ(clipboard_text(), "second-B");  // A's time is up; B stays
    EXPECT_TRUE(eventually_holds("", 30s));     // B's own time clears it
}

TEST_F(GtkClipboardTest, TheSameTextTwiceIsClearedAtTheFirstTime) {
    GtkClipboardWriter writer;
    ASSERT_TRUE(copy(writer, "twice", 1));
    ASSERT_TRUE(copy(writer, "twice", 60));
    EXPECT_TRUE(eventually_holds("", 30s));  // long before the second copy's 60 s
}

TEST_F(GtkClipboardTest, WhatAnotherProgramCopiedIsNeverCleared) {
    GtkClipboardWriter writer;
    ASSERT_TRUE(copy(writer, "ours", 1));
    const std::string pid_text =
        run("printf other | xclip -selection clipboard -i -quiet >/dev/null 2>&1 & echo $!");
    const pid_t other = static_cast<pid_t>(std::stol(pid_text));
    EXPECT_TRUE(eventually_holds("other", 30s));
    loop_for(1500ms);  // past our clearing time
    EXPECT_EQ(clipboard_text(), "other");
    ::kill(other, SIGTERM);
}

TEST_F(GtkClipboardTest, AFailedCallNeverPlacesTheTextLater) {
    GtkClipboardWriter writer(200ms);
    // The main loop is not running: the call waits its bounded time and fails.
    std::expected<void, state::ClipboardError> result;
    std::thread caller([&] { result = writer.copy_with_clear(SecretString("too-late"), 60); });
    caller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Couldn't use the clipboard.");
    // The loop runs again and finds the withdrawn request: nothing is placed.
    loop_for(200ms);
    EXPECT_NE(clipboard_text(), "too-late");
}

}  // namespace
}  // namespace quillnest::platform
