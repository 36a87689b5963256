// The opener for real: GIO's default handler for http and https is a stand-in program, registered
// through a temporary XDG data folder, that records the arguments it is started with.
#include "platform/gio_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace quillnest::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates the parent folders first, so any path under the temporary root can be written in one
// call. Binary mode keeps the text byte for byte, with no line-ending translation.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file through rdbuf, including the zero bytes that end each recorded argument.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The suite setup builds one temporary XDG home for all tests. Each test calls clear_calls before
// it opens anything, then recorded(n) waits for the recorder's files, so the static root_ and
// calls_ are shared by every test.
class GioOpenerTest : public ::testing::Test {
  protected:
    // GLib reads the XDG variables once per process, so the whole binary shares one setting.
    static void SetUpTestSuite() {
        // The folder is made on the heap so it lives across all tests, until TearDownTestSuite
        // deletes it.
        root_ = new quillnest::testing::TempFolder();
        const fs::path& root = root_->path();
        calls_ = root / "calls";
        fs::create_directories(calls_);
        // One file per start: the number of arguments, a line feed, then each argument ending in
        // a zero byte.
        const fs::path recorder = root / "bin" / "record-url";
        write(recorder,
              "#!/bin/sh\n"
              "out=\"" +
                  calls_.string() +
                  "/call.$$\"\n"
                  "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; }"
                  " > \"$out.part\"\n"
                  "mv \"$out.part\" \"$out\"\n");
        ::chmod(recorder.c_str(), 0755);
        // The %u in Exec hands the address to the script as a single argument.
        write(root / "share" / "applications" / "quillnest-test-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                  " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        const std::string defaults =
            "[Default Applications]\n"
            "x-scheme-handler/http=quillnest-test-browser.desktop\n"
            "x-scheme-handler/https=quillnest-test-browser.desktop\n";
        // The same defaults are written to both the config folder and the data folder's
        // applications list, so the recorder is the default whichever list the lookup reads.
        write(root / "config" / "mimeapps.list", defaults);
        write(root / "share" / "applications" / "mimeapps.list", defaults);
        fs::create_directories(root / "empty");
        ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        // The installed browsers are out of reach.
        ::setenv("XDG_DATA_DIRS", (root / "empty").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root / "empty").c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    static void TearDownTestSuite() { delete root_; }

    // The arguments of every start so far, waiting until `count` starts were recorded.
    static std::vector<std::vector<std::string>> recorded(std::size_t count) {
        // The 60 s deadline only bounds the wait. If time runs out, whatever was found is
        // returned, and the caller's size assertion reports the shortfall instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::vector<fs::path> files;
        while (std::chrono::steady_clock::now() < deadline) {
            files.clear();
            for (const auto& entry : fs::directory_iterator(calls_)) {
                // Skips files the script is still writing.
                if (entry.path().extension() != ".part")
                    files.push_back(entry.path());
            }
            // The check uses >= so that extra starts are also returned, and the caller's size
            // check then fails on them.
            if (files.size() >= count)
                break;
            std::this_thread::sleep_for(20ms);
        }
        std::vector<std::vector<std::string>> calls;
        for (const fs::path& file : files) {
            const std::string text = read(file);
            std::vector<std::string> args;
            // Skips the count line, so start points at the first argument.
            std::size_t start = text.find('\n') + 1;
            // Each zero byte ends one argument. Trailing bytes without a zero after them are not
            // taken.
            for (std::size_t end; (end = text.find('\0', start)) != std::string::npos;
                 start = end + 1)
                args.push_back(text.substr(start, end - start));
            // The count the script wrote must match the arguments parsed, so no argument was lost
            // or split. For example, "1\nabc\0" parses to {"abc"} with header "1".
            EXPECT_EQ(text.substr(0, text.find('\n')), std::to_string(args.size()));
            calls.push_back(std::move(args));
        }
        return calls;
    }

    // Removes earlier starts' files, so the next recorded(n) counts only starts made after this
    // call.
    static void clear_calls() {
        for (const auto& entry : fs::directory_iterator(calls_))
            fs::remove(entry.path());
    }

    static inline quillnest::testing::TempFolder* root_ = nullptr;
    static inline fs::path calls_;
};

TEST_F(GioOpenerTest, TheDefaultHandlerGetsOurSerialisationAsOneArgument) {
    struct Row {
        std::string text;
        std::string received;
    };
    // Each row gives an input and the single argument it must arrive as. The backslash becomes
    // '/', the scheme and host are lower-cased, the default port 80 is dropped, spaces and both
    // kinds of quotes are percent-encoded, and the non-ASCII host arrives in ASCII form.
    const Row rows[] = {
        {"https://example.com\\@evil.test/", "https://example.com/@evil.test/"},
        {"HTTP://Example.COM:80/a b?q=\"x\" '$(id)'#f",
         "http://example.com/a%20b?q=%22x%22%20%27$(id)%27#f"},
        {"https://b\xc3\xbc"
         "cher.example/;rm -rf ~",
         "https://xn--bcher-kva.example/;rm%20-rf%20~"},
    };
    GioOpener opener;
    for (const Row& row : rows) {
        // Cleared for every row, so recorded(1) sees only this row's start.
        clear_calls();
        ASSERT_TRUE(opener.open_web_address(row.text).has_value()) << row.text;
        const auto calls = recorded(1);
        ASSERT_EQ(calls.size(), 1u) << row.text;
        // Comparing whole vectors checks that there was exactly one argument and that it equals
        // the serialisation.
        EXPECT_EQ(calls[0], std::vector<std::string>{row.received}) << row.text;
    }
}

TEST_F(GioOpenerTest, OtherSchemesNeverReachAHandler) {
    clear_calls();
    GioOpener opener;
    for (const char* text :
         {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,<script>alert(1)</script>",
          "ftp://example.com/", "mailto:a@example.com", "example.com", ""}) {
        auto opened = opener.open_web_address(text);
        ASSERT_FALSE(opened) << text;
        // Every refused text gives the same kNotWebAddressText error.
        EXPECT_EQ(opened.error(), kNotWebAddressText);
    }
    // A last, accepted address: once it is recorded, anything started before it would be too.
    ASSERT_TRUE(opener.open_web_address("https://example.com/last").has_value());
    const auto calls = recorded(1);
    // After 200 ms the files are read again. A start caused by any refused text would show up as
    // an extra file and make the two readings differ.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorded(1), calls);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::vector<std::string>{"https://example.com/last"});
}

}  // namespace
}  // namespace quillnest::platform
