#include <tavrel/shell/dialog.h>

#include "app_core.h"
#include "dialog_backend.h"

#include <tavrel/runtime/oneshot.h>
#include <tavrel/shell/plugins.h>

#include <chrono>
#include <future>

namespace tavrel::shell {

void show_message(AppHandle const& app, MessageDialog dialog, std::function<void(DialogAnswer)> on_answer)
{
    if (!app.plugin<DialogPlugin>())
        return;
    if (!on_answer)
        on_answer = [](DialogAnswer) { };
    app.run_on_main_thread([core = app.core(), dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
        show_native_message(*core, dialog, std::move(on_answer));
    });
}

runtime::Task<DialogAnswer> show_message_until_closed(AppHandle app, MessageDialog dialog)
{
    if (!app.plugin<DialogPlugin>() || !app.core()->loop_running())
        co_return DialogAnswer::Closed;
    auto channel = runtime::make_oneshot<DialogAnswer>();
    auto& receiver = channel.second;
    // The sender is shared because the answer handler must be copyable; the first answer wins.
    auto answer = [sender = std::make_shared<runtime::OneShotSender<DialogAnswer>>(std::move(channel.first))](DialogAnswer given) {
        sender->send(given);
    };
    show_message(app, std::move(dialog), std::move(answer));
    // A dialog whose answer can no longer come (its handler dropped unanswered) counts as closed.
    auto given = co_await receiver.receive();
    co_return given.value_or(DialogAnswer::Closed);
}

DialogAnswer show_message_blocking(AppHandle const& app, MessageDialog dialog)
{
    auto const& core = app.core();
    if (!app.plugin<DialogPlugin>() || app.on_main_thread() || !core->loop_running())
        return DialogAnswer::Closed;

    auto answer = std::make_shared<std::promise<DialogAnswer>>();
    auto future = answer->get_future();
    show_message(app, std::move(dialog), [answer](DialogAnswer given) { answer->set_value(given); });
    // A loop that ends while the dialog is open never answers it; the wait ends with the loop, so
    // that a blocking-pool thread never outlives the application waiting for a dead dialog.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (!core->loop_running())
            return DialogAnswer::Closed;
    }
    return future.get();
}

} // namespace tavrel::shell
