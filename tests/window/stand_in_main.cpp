// quillnest-desktop-standin: the test program with a stand-in for the command layer, so the
// page's shell and lock screens can be driven before the real state answers.
//
// QUILLNEST_STAND_IN names a JSON file read at every call: an object from command name to
// {"ok": value} or {"error": "text"}, with an optional "delay_ms". Names it lacks are not
// commands. Answers come from a thread of their own, as task commands do. Every call is
// appended to QUILLNEST_STAND_IN_LOG as one JSON line {"name":…,"args":…,"seq":n}, and every
// answer, just before it is handed to the page, to the same path with ".answers" added as
// {"name":…,"seq":n,"after":m} with the call's number and the number of calls logged so far: a
// call numbered above m was asked after that answer had come. The command "test_emit" {name, payload} sends that event to the page.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "shell/shell.h"

namespace {

using namespace quillnest;

std::optional<shell::PageEvents> events;
std::mutex log_mutex;
long long calls_logged = 0;  // under log_mutex

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void append_line(const std::string& path, const json::Json& line) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    auto dumped = line.dump();
    out << std::string(dumped.begin(), dumped.end()) << '\n';
}

// Logs the call; gives its number (0 without a log).
long long log_call(std::string_view name, std::string_view args) {
    const char* log = std::getenv("QUILLNEST_STAND_IN_LOG");
    if (log == nullptr) {
        return 0;
    }
    json::Json line = json::Json::object();
    line["name"] = json::Json::string_t(name.begin(), name.end());
    auto parsed = json::parse(args);
    line["args"] = parsed ? *parsed : json::Json(json::Json::string_t(args.begin(), args.end()));
    std::lock_guard guard(log_mutex);
    line["seq"] = ++calls_logged;
    append_line(log, line);
    return calls_logged;
}

void log_answer(const std::string& name, long long seq) {
    const char* log = std::getenv("QUILLNEST_STAND_IN_LOG");
    if (log == nullptr) {
        return;
    }
    json::Json line = json::Json::object();
    line["name"] = json::Json::string_t(name.begin(), name.end());
    line["seq"] = seq;
    std::lock_guard guard(log_mutex);
    line["after"] = calls_logged;
    append_line(std::string(log) + ".answers", line);
}

bool stand_in(std::string_view name, std::string_view args, shell::CommandResponder respond) {
    const long long seq = log_call(name, args);
    if (name == "test_emit") {
        auto parsed = json::parse(args);
        if (!parsed || !parsed->contains("name") || !(*parsed)["name"].is_string()) {
            respond({false, SecretString("test_emit needs a name")});
            return true;
        }
        auto event = (*parsed)["name"].get<json::Json::string_t>();
        events->send(std::string(event.begin(), event.end()),
                     parsed->contains("payload") ? (*parsed)["payload"] : json::Json(nullptr));
        respond({true, "null"});
        return true;
    }
    const char* file = std::getenv("QUILLNEST_STAND_IN");
    if (file == nullptr) {
        return false;
    }
    auto table = json::parse(read_file(file));
    json::Json::string_t key(name.begin(), name.end());
    if (!table || !table->is_object() || !table->contains(key)) {
        return false;
    }
    const json::Json& entry = (*table)[key];
    shell::CommandAnswer answer{true, "null"};
    if (entry.contains("error")) {
        auto text = entry["error"].get<json::Json::string_t>();
        answer = {false, SecretString(std::string_view(text.data(), text.size()))};
    } else if (entry.contains("ok")) {
        auto text = entry["ok"].dump();
        answer = {true, SecretString(std::string_view(text.data(), text.size()))};
    }
    int delay = entry.contains("delay_ms") ? entry["delay_ms"].get<int>() : 0;
    std::thread([respond, answer, delay, seq, command = std::string(name)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        log_answer(command, seq);
        respond(answer);
    }).detach();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    shell::ShellHooks hooks;
    hooks.commands = stand_in;
    hooks.setup = [](const shell::PageEvents& sender) { events.emplace(sender); };
    shell::leave(shell::run_desktop(argc, argv, std::move(hooks)));
}
