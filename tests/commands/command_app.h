#pragma once

// Calls of the command surface in a running application, as the shell delivers them: each call is
// handed to invoke_handler on the main thread, and its answer is awaited. The application runs in
// a child process (see app_child.h) with its own folders: the account data, a home for start at
// login, the log, and desktop settings whose only web browser is a stand-in that writes every
// address it is given to a file, so that no real browser ever starts.

#include "app_child.h"

#include <tavrel/auth/auth_service.h>
#include <tavrel/jobs/print_service.h>
#include <tavrel/runtime/oneshot.h>
#include <tavrel/shell/app.h>
#include <tavrel/test_service/test_service.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::commands::test {

struct Call {
    std::string command;
    std::string arguments { "{}" };
};

struct Answer {
    enum class Kind {
        NotHandled, // invoke_handler returned false
        Resolved,
        Rejected,
    };
    Kind kind { Kind::Rejected };
    std::string payload;
    // Answered on the main thread before invoke_handler returned: what an inline command does.
    bool during_dispatch { false };

    // "resolved <JSON>", "rejected <text>" or "not handled".
    std::string describe() const;
};

inline constexpr std::string_view known_user_id = "u7";
inline constexpr std::string_view known_organization_id = "org-9";

// The child's world, for the hooks of a scenario.
struct Scene {
    shell::AppHandle app;
    std::shared_ptr<auth::AuthService> auth;
    std::shared_ptr<jobs::PrintService> print;
    test_service::TestService& service;
    std::string token; // of the user the service knows: u7 Sreyleak
    std::optional<runtime::OneShotReceiver<jobs::RenderResult>> waiting_render;
};

struct AppSetup {
    bool manage_auth { true };
    bool manage_print { true };
    bool manage_auto_start { true };
    bool signed_in { false };             // a stored session of the known user
    bool organization_selected { false }; // a selected-organization file of org-9
    bool browser { true };                // the stand-in browser is the default for http and https
    // Run in the child after the setup above and before the first call.
    runtime::Task<void> (*prepare)(Scene&) = nullptr;
    // Run after the last call; its text becomes the outcome's `inspection`.
    runtime::Task<std::string> (*inspect)(Scene&) = nullptr;
};

struct CommandsOutcome {
    tavrel::test::ChildOutcome child;
    std::vector<Answer> answers;
    std::vector<std::string> session_events; // payloads of sessionChanged, in order
    std::string inspection;
    std::vector<std::string> opened_urls;    // what the stand-in browser was given
    std::vector<std::string> log_lines;      // "[LEVEL][target] message"

    bool ok() const { return child.exited_with(0) && !answers.empty(); }
    std::string describe() const;
};

// In a child: ends it at once with `code`. AppHandle::exit would end the child with std::exit,
// which also runs the destructors of statics the child inherited from the test program, and one
// of them stops the program's CUPS scheduler.
[[noreturn]] void end_child(int code);
// In a child: ends it with code 3 when the scenario has not finished in time.
void arm_child_time_limit(shell::AppHandle const& app);

// Runs the calls one after the other in a fresh application and reports what came back.
CommandsOutcome call_commands(std::vector<Call> const& calls, AppSetup const& setup = {});

// The answers' describe() texts, for comparing all of them at once.
std::vector<std::string> described(std::vector<Answer> const& answers);

} // namespace tavrel::commands::test
