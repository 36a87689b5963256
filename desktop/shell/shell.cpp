#include "shell/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "common/secret.h"
#include "platform/main_loop.h"
#include "shell/app_config.h"
#include "shell/event_target.h"
#include "shell/heap.h"
#include "shell/page_channel.h"
#include "shell/single_instance.h"

namespace quillnest::shell {

namespace page {
extern const std::string_view kBridgeJs;
}  // namespace page

namespace {

// A crashed web process is reloaded, but a page that keeps crashing it is not reloaded forever.
constexpr int kMaxReloadsPerMinute = 5;

// The application once it has registered, for the restart functions on other threads.
std::atomic<GApplication*> registered_app{nullptr};

// The session bus's own calls about the application id: ReleaseName or RequestName.
void call_bus_about_id(const char* method, GVariant* parameters) {
    GApplication* app = registered_app.load();
    GDBusConnection* bus = app != nullptr ? g_application_get_dbus_connection(app) : nullptr;
    if (bus == nullptr) {
        g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
        g_variant_unref(reply);
    }
}

// The script the events call; its arguments come as a dictionary, never as script text.
// Returns the dispatch's promise, so the call ends once the page's listeners have.
constexpr const char* kDispatchScript = "return window.__QUILLNEST__.dispatch(name, payload);";

struct Shell {
    ShellHooks hooks;
    bool automation = false;
    GtkApplication* app = nullptr;
    GtkWindow* window = nullptr;  // the window "main"
    WebKitWebView* view = nullptr;
    std::shared_ptr<EventTarget> events = std::make_shared<EventTarget>();
    std::deque<std::chrono::steady_clock::time_point> reloads;
};

// ---- The page's files ------------------------------------------------------------------------

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    std::optional<std::string_view> path = page_path_of(webkit_uri_scheme_request_get_uri(request));
    std::optional<PageAsset> asset = path ? find_page_asset(*path) : std::nullopt;
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The assets are compiled in and live as long as the program: no copy, no free.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset->content.data(), static_cast<gssize>(asset->content.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->content.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // The bare type: with nosniff, WebKit takes "text/javascript; charset=utf-8" given here for
    // a type that is no script. The charset travels in the header.
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type",
                                (std::string(asset->mime_type) + "; charset=utf-8").c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy().c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// ---- Commands ----------------------------------------------------------------------------------

// The page's pending promise, with the channel its call came over. The references are given back
// on the main thread, whichever thread drops the last copy.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context,
                 std::shared_ptr<PageChannel> channel, std::string name, std::uint64_t number)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))),
          channel_(std::move(channel)),
          name_(std::move(name)),
          number_(number) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        platform::post_to_main_loop([reply = reply_, context = context_] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    // Main thread only. The answer is sealed straight from its wiping memory; WebKit gets only
    // the ciphertext. A channel closed meanwhile (a lock, a new page) seals nothing: its page
    // is gone.
    void send(const CommandAnswer& answer) {
        std::optional<std::string> sealed =
            channel_->seal_answer(name_, number_, answer.ok, answer.body.view());
        if (!sealed) {
            webkit_script_message_reply_return_error_message(reply_, kInternalErrorText.data());
        } else {
            JSCValue* value = jsc_value_new_string(context_, sealed->c_str());
            webkit_script_message_reply_return_value(reply_, value);
            g_object_unref(value);
        }
        // What sealing left on this thread's stack.
        wipe_stack();
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::shared_ptr<PageChannel> channel_;
    std::string name_;
    std::uint64_t number_;
};

// A string property of the page's message. Only public texts come this way: a command's name,
// a public key, ciphertext.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> text;
    if (value != nullptr && jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        if (raw != nullptr) {
            text.emplace(raw);
            g_free(raw);
        }
    }
    if (value != nullptr) {
        g_object_unref(value);
    }
    return text;
}

// The call's number: a whole number from 1 up that a script number holds exactly.
std::optional<std::uint64_t> call_number(JSCValue* message) {
    JSCValue* value = jsc_value_object_get_property(message, "n");
    std::optional<std::uint64_t> number;
    if (value != nullptr && jsc_value_is_number(value)) {
        const double n = jsc_value_to_double(value);
        if (n >= 1 && n <= static_cast<double>(kMaxCallNumber) && n == std::floor(n)) {
            number = static_cast<std::uint64_t>(n);
        }
    }
    if (value != nullptr) {
        g_object_unref(value);
    }
    return number;
}

void return_text(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// {hello: the page's public key}: a new page agrees on its key. Whatever channel was open before
// is closed (its page is gone), and the answer is our public key.
void on_hello(Shell& shell, JSCValue* message, WebKitScriptMessageReply* reply,
              const std::string& page_key) {
    if (shell.events->channel) {
        shell.events->channel->close();
        shell.events->channel.reset();
    }
    std::optional<PageChannel::Agreed> agreed = PageChannel::agree(page_key);
    if (!agreed) {
        webkit_script_message_reply_return_error_message(reply, kNotOpenedText.data());
        return;
    }
    shell.events->channel = std::move(agreed->channel);
    return_text(reply, message, agreed->public_key_base64);
    wipe_stack();
}

// {cmd, n, sealed}: a command's call, its arguments sealed. One that is not sealed, or does not
// open, is refused with its text and runs nothing.
gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!jsc_value_is_object(message)) {
        webkit_script_message_reply_return_error_message(reply, kInternalErrorText.data());
        return TRUE;
    }
    if (std::optional<std::string> hello = string_property(message, "hello")) {
        on_hello(*shell, message, reply, *hello);
        return TRUE;
    }
    std::optional<std::string> name = string_property(message, "cmd");
    if (!name) {
        webkit_script_message_reply_return_error_message(reply, kInternalErrorText.data());
        return TRUE;
    }
    std::shared_ptr<PageChannel> channel = shell->events->channel;
    std::optional<std::uint64_t> number = call_number(message);
    std::optional<std::string> sealed = string_property(message, "sealed");
    std::expected<SecretString, ChannelRefusal> args =
        std::unexpected(ChannelRefusal::not_sealed);
    if (channel && number && sealed) {
        args = channel->open_call(*name, *number, *sealed);
    }
    if (!args) {
        webkit_script_message_reply_return_error_message(
            reply, std::string(refusal_text(args.error())).c_str());
        return TRUE;
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message),
                                                  std::move(channel), *name, *number);
    run_command(shell->hooks.commands, *name, args->view(),
                [pending](CommandAnswer answer) {
                    platform::post_to_main_loop(
                        [pending, answer = std::move(answer)] { pending->send(answer); });
                });
    args->wipe();
    // What opening and a sync command's body left on this thread's stack.
    wipe_stack();
    return TRUE;
}

// ---- What the view refuses ---------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && page_path_of(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Nothing the view cannot show is downloaded.
        if (webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
}

// Only the editing entries stay in the context menu: no reload, no navigation, no inspector.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*,
                         gpointer) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* node = items; node != nullptr; node = node->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(node->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
            break;
        default:
            webkit_context_menu_remove(menu, item);
        }
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        return;  // ended at a lock, which loads the page again itself
    }
    auto* shell = static_cast<Shell*>(data);
    if (shell->events->channel) {
        shell->events->channel->close();
        shell->events->channel.reset();
    }
    auto now = std::chrono::steady_clock::now();
    while (!shell->reloads.empty() && now - shell->reloads.front() > std::chrono::minutes(1)) {
        shell->reloads.pop_front();
    }
    if (shell->reloads.size() >= kMaxReloadsPerMinute) {
        return;
    }
    shell->reloads.push_back(now);
    webkit_web_view_load_uri(view, kPageStart.data());
}

// ---- Automation (test program only) ------------------------------------------------------------

#ifdef QUILLNEST_AUTOMATION
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProductName).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

// ---- The window --------------------------------------------------------------------------------

void show_main_window(Shell& shell) {
    if (shell.window == nullptr) {
        return;
    }
    gtk_widget_show(GTK_WIDGET(shell.window));
    gtk_window_deiconify(shell.window);
    gtk_window_present(shell.window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->events->view = nullptr;
    shell->view = nullptr;
    shell->window = nullptr;
}

WebKitWebView* build_view(Shell& shell) {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serve_page,
                                           nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), std::string(kPageScheme).c_str());
#ifdef QUILLNEST_AUTOMATION
    if (shell.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
    }
#endif

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string bridge(page::kBridgeJs);
    WebKitUserScript* script = webkit_user_script_new(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kBridgeHandlerName).c_str(), nullptr);
    g_signal_connect(content, "script-message-with-reply-received::quillnest",
                     G_CALLBACK(on_command), &shell);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-write-console-messages-to-stdout", FALSE, "enable-page-cache", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr);
    // Drawn without accelerated compositing: with it, the web process and this one each load
    // the GL stack (Mesa's llvmpipe and LLVM where there is no GPU) and keep layer buffers,
    // which at the lock screen cost the web process more than 100 MiB of peak and about 90 MiB
    // of proportional memory. The page is a form and a list: the CPU paints it in time.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Features the page does not use stay off, so nothing of theirs is set up.
    g_object_set(settings, "enable-webgl", FALSE, "enable-webaudio", FALSE, "enable-media", FALSE,
                 "enable-mediasource", FALSE, "enable-encrypted-media", FALSE,
                 "enable-media-stream", FALSE, "enable-webrtc", FALSE, "enable-html5-database",
                 FALSE, "enable-html5-local-storage", FALSE, "enable-site-specific-quirks", FALSE,
                 "enable-spatial-navigation", FALSE, nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                          //
                                              "web-context", context,                        //
                                              "user-content-manager", content,               //
                                              "settings", settings,                          //
                                              "is-controlled-by-automation", shell.automation,  //
                                              nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     &shell);
    // Files dropped on the window would be opened as pages; the view takes no drops at all.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    return view;
}

void build_window(Shell& shell) {
    GtkWidget* window = gtk_application_window_new(shell.app);
    gtk_window_set_title(GTK_WINDOW(window), std::string(kWindowTitle).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
    GdkGeometry hints{};
    hints.min_width = kWindowMinWidth;
    hints.min_height = kWindowMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_widget_set_name(window, std::string(kWindowLabel).c_str());

    WebKitWebView* view = build_view(shell);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &shell);

    shell.window = GTK_WINDOW(window);
    shell.view = view;
    shell.events->view = view;
    webkit_web_view_load_uri(view, kPageStart.data());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

// The first activation builds the window; every later one (a second start) brings it back.
void on_activate(GApplication*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->view != nullptr || shell->window != nullptr) {
        show_main_window(*shell);
        return;
    }
    static bool built = false;  // the window is made once; after it closes the program ends
    if (built) {
        return;
    }
    built = true;
    build_window(*shell);
    if (shell->hooks.setup) {
        shell->hooks.setup(PageEvents(shell->events));
    }
}

void start_error(std::string_view reason) {
    std::string line = std::string(kStartErrorPrefix) + std::string(reason) + "\n";
    std::fputs(line.c_str(), stderr);
}

// The page's dispatch has finished (or failed): the event's `done`, on the main thread.
void event_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) {
        g_object_unref(value);
    }
    if (error != nullptr) {
        g_error_free(error);
    }
    if (*done) {
        (*done)();
    }
}

}  // namespace

void deliver_event(const EventTarget& target, const std::string& name,
                   const std::string& payload_json, std::function<void()> done) {
    if (target.view == nullptr) {
        if (done) {
            done();
        }
        return;
    }
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "name", g_variant_new_string(name.c_str()));
    g_variant_dict_insert_value(&arguments, "payload", g_variant_new_string(payload_json.c_str()));
    // WebKit answers every call, also when the page is gone or its process ended: `done` is
    // never lost, so a coalesced event never stays stuck.
    auto owned = std::make_unique<std::function<void()>>(std::move(done));
    webkit_web_view_call_async_javascript_function(target.view, kDispatchScript, -1,
                                                   g_variant_dict_end(&arguments), nullptr,
                                                   nullptr, nullptr, event_delivered,
                                                   owned.release());
}

// A lock: the page's process ends, and with it everything its script heap held (what was typed,
// what was shown); the channel's key is wiped; the start page loads afresh in a new process,
// which shows the lock screen. Ended on purpose, the process does not count as a crash.
void restart_page(EventTarget& target) {
    if (target.channel) {
        target.channel->close();
        target.channel.reset();
    }
    if (target.view == nullptr) {
        return;
    }
    webkit_web_view_terminate_web_process(target.view);
    webkit_web_view_load_uri(target.view, kPageStart.data());
}

int run_desktop(int argc, char** argv, ShellHooks hooks) {
    set_up_program_heap();
    Shell shell;
    shell.hooks = std::move(hooks);
    bool unique_under_automation = false;
#ifdef QUILLNEST_AUTOMATION
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) {
            shell.automation = true;
        }
        if (std::strcmp(argv[i], "--unique") == 0) {
            unique_under_automation = true;
        }
    }
#else
    (void)argc;
#endif
    // WebKitWebDriver reaches a program it started through WEBKIT_INSPECTOR_SERVER, so only the
    // test program under automation keeps that one.
    if (!shell.automation) {
        ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    }
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");

    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        start_error(display != nullptr && *display != '\0'
                        ? "cannot open display " + std::string(display)
                        : std::string("cannot open display"));
        return 1;
    }

    // Under automation every session starts its own program, so it is not unique, unless the
    // test asks for the product's behaviour.
    GApplicationFlags flags = shell.automation && !unique_under_automation
                                  ? G_APPLICATION_NON_UNIQUE
                                  : G_APPLICATION_DEFAULT_FLAGS;
    shell.app = gtk_application_new(std::string(kApplicationId).c_str(), flags);
    g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);

    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(shell.app), nullptr, &error)) {
        start_error(error != nullptr ? error->message : "the application could not register");
        g_clear_error(&error);
        return 1;
    }
    // The program name only: a second start hands no files or arguments to the first one.
    char* program[] = {argv[0], nullptr};
    if (g_application_get_is_remote(G_APPLICATION(shell.app))) {
        // Another instance owns the id: run() asks it to activate (bring its window back).
        return g_application_run(G_APPLICATION(shell.app), 1, program);
    }
    if (take_instance_lock(instance_lock_path()) == InstanceLock::HeldByOther) {
        return 0;
    }
    registered_app.store(G_APPLICATION(shell.app));

    if (shell.hooks.prepare) {
        shell.hooks.prepare();
    }
    int status = g_application_run(G_APPLICATION(shell.app), 1, program);
    if (shell.hooks.at_exit) {
        shell.hooks.at_exit();
    }
    return status;
}

void release_instance_for_restart() {
    call_bus_about_id("ReleaseName", g_variant_new("(s)", std::string(kApplicationId).c_str()));
    release_instance_lock();
}

void reclaim_instance_after_failed_restart() {
    constexpr guint32 kDoNotQueue = 4;  // DBUS_NAME_FLAG_DO_NOT_QUEUE
    call_bus_about_id("RequestName",
                      g_variant_new("(su)", std::string(kApplicationId).c_str(), kDoNotQueue));
    (void)retake_instance_lock();
}

void leave(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace quillnest::shell
