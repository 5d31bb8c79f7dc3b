/*
 * Linux versions of the start-up platform hooks: no window icon, page files and script hashes from
 * the assets library, a joined thread with a chosen stack size, and a SIGSEGV report on an
 * alternate stack. run_on_thread_with_stack blocks until the work returns, so the Body on its
 * frame outlives the thread that reads it.
 */
#include "platform.h"

#include <tavrel/lib/run.h>

#include <tavrel/assets/assets.h>
#include <tavrel/result/result.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tavrel::lib {

// ELF executables carry no icon resource.
std::optional<shell::Icon> load_default_window_icon()
{
    return std::nullopt;
}

shell::AssetLookup page_assets()
{
    return [](std::string_view path) { return assets::lookup(path); };
}

std::vector<std::string> page_script_hashes()
{
    auto const hashes = assets::script_hashes();
    return { hashes.begin(), hashes.end() };
}

Result<void> run_on_thread_with_stack(std::size_t stack_size, char const* name, std::function<void()> work)
{
    struct Body {
        char const* name;
        std::function<void()> work;
    } body { name, std::move(work) };

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return std::unexpected(std::string("pthread_attr_init failed"));
    // When the size is rejected, for example because it is below the system minimum, rc stays
    // non-zero: no thread is created and strerror of rc is returned.
    int rc = pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread {};
    if (rc == 0) {
        rc = pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                auto* body = static_cast<Body*>(argument);
                pthread_setname_np(pthread_self(), body->name);
                body->work();
                return nullptr;
            },
            &body);
    }
    // The attributes are destroyed on every path after a successful init, whether or not the
    // thread started.
    pthread_attr_destroy(&attributes);
    if (rc != 0)
        return std::unexpected(std::string(std::strerror(rc)));
    pthread_join(thread, nullptr);
    return {};
}

namespace {

void report_fatal_fault(int signal_number)
{
    // The handler calls only write, signal and raise, which may be used inside a signal handler.
    // Restoring the default action and raising again ends the process with the signal's usual
    // termination.
    static constexpr char message[] = "fatal: stack overflow or invalid memory access\n";
    // Subtracting one leaves out the terminating NUL.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

} // namespace

void prepare_main_thread()
{
    pthread_setname_np(pthread_self(), "main");

    // A stack overflow faults on the guard page, where the handler cannot run on the exhausted
    // stack itself; it gets a small stack of its own.
    static std::vector<char> alternate_stack(64 * 1024);
    stack_t stack {};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    // When the alternate stack cannot be set, no handler is installed, and a fault keeps the
    // default action.
    if (sigaltstack(&stack, nullptr) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = report_fatal_fault;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // sigaltstack applies only to the calling thread, so a stack overflow on another thread does
    // not reach the handler on this stack.
    sigaction(SIGSEGV, &action, nullptr);
}

} // namespace tavrel::lib
