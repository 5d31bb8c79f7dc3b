/*
 * Brings the signed-in agent up in order on a scheduler that must already be set in cupsd: the
 * emulator, a default queue printing to it, a private home, the demo service given that home's
 * device-id file and the queue, then the agent, signed in with its first organization chosen.
 * stop() releases the agent first, then the service, emulator and scheduler, and the home last.
 */
#include "signed_in_agent.h"

namespace tavrel::bench {

Result<void> SignedInAgent::start(std::filesystem::path const& program, std::string const& queue, test_service::DemoOptions options)
{
    printer = receipt_printer::Emulator::start();
    cupsd->add_queue(queue, { .device_uri = printer->device_uri() });
    cupsd->set_default(queue);
    home.emplace();
    options.device_id_file = home->device_id_file();
    options.printer_name = queue;
    auto started = test_service::Demo::start(std::move(options));
    if (!started)
        return forward_error(started);
    demo = std::move(*started);

    agent.emplace(start_again(program));
    if (auto signed_in = test::sign_in_by_keys(*agent, *demo); !signed_in)
        return forward_error(signed_in);
    return test::choose_first_organization_by_keys(*agent, *demo);
}

test::ChildProcess SignedInAgent::start_again(std::filesystem::path const& program) const
{
    return test::start_agent(program, *home, demo->base_url(), cupsd->socket_path().string());
}

void SignedInAgent::stop()
{
    agent.reset();
    demo.reset();
    printer.reset();
    cupsd.reset();
    home.reset();
}

} // namespace tavrel::bench
