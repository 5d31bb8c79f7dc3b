#pragma once

// The local demo: the loopback service dressed as a small restaurant group's back office, for
// trying the agent by hand (scripts/run, through the tavrel-demo-service command) and for the
// end-to-end test of the real program.
//
// It knows one user, Dara Sok, who belongs to two organizations. A device sign-in waits for a
// click on the verification page ("/device", the address the agent opens in the browser), or is
// approved as soon as it is asked for with `approve_at_once`. Print events are sent from the
// control page at "/" (its "Send receipt" and "Send ticket" buttons) or by
// "POST /demo/print/receipt" and "POST /demo/print/ticket", which answer JSON. An event goes to
// the organization whose printer channel an agent listens on and names one printer of this
// device: the device whose identifier the `device_id_file` holds, else the last device that
// reported to the service (a printer list or a status report). While no device is known, the
// demo first sends the event without target printers: every agent of the organization reports
// such an event as received, with its device identifier, and prints nothing; the real event
// follows at once. Everything the demo sees happen (sign-in codes, approvals, sign-ins, event
// streams, printer lists, status reports with the job's error) is told line by line.
//
// The demo is built on the stand-in's public interface alone and lives in its namespace, beside
// the records it hands out.

#include <tavrel/result/result.h>
#include <tavrel/test_service/test_service.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::test_service {

enum class PrintKind {
    Receipt, // "print.receipt"
    Ticket,  // "print.ticket", for the kitchen
};

struct DemoOptions {
    std::uint16_t port { 0 }; // 0: a free loopback port
    bool approve_at_once { false };
    // The "interval" of the device-code answer: how often the agent asks whether it was approved.
    std::chrono::seconds poll_interval { 2 };
    // Where the user's access token is kept from run to run, so that the session an agent stored
    // stays valid when the demo starts again; none: a new token every run.
    std::optional<std::filesystem::path> user_token_file;
    // The agent's "device-id" file, read afresh for every event; none or absent: the device that
    // reported last.
    std::optional<std::filesystem::path> device_id_file;
    // The printer that events name; empty: the default printer of the device's last printer
    // list, else its first printer, else "Receipt". The agent prints a name it does not have on
    // its default printer.
    std::string printer_name;
    // The ": keep-alive" comments on open event streams, as a live service sends them: well inside
    // the agent's 75 seconds without data, after which it would leave the stream and reconnect.
    std::optional<std::chrono::milliseconds> keep_alive_interval { std::chrono::seconds(15) };
    // How long the first event waits for the agent to report the event without target printers.
    std::chrono::milliseconds introduction_wait { 5000 };
    // Told each activity line, on a thread of the demo; may be empty.
    std::function<void(std::string const&)> on_activity;
};

// One print event the demo published.
struct SentPrint {
    std::string event;           // "print.receipt"
    std::string event_id;        // "ev-3"
    std::string organization_id;
    std::string order_id;        // "order-1001"
    nlohmann::json payload;      // the event's data, with its targetPrinters
};

class Demo {
public:
    // Fails with a text when the port cannot be had.
    static Result<std::unique_ptr<Demo>> start(DemoOptions options);
    ~Demo();

    Demo(Demo const&) = delete;
    Demo& operator=(Demo const&) = delete;

    // The service underneath, for what a test checks: requests, reports, streams.
    TestService& service();
    std::string base_url() const;
    std::vector<OrganizationRecord> const& organizations() const;
    // The organization's printer channel, "organization:{id}:printer".
    static std::string printer_channel(OrganizationRecord const& organization);

    // Publishes a receipt or ticket as described above; fails with a text for the user when no
    // agent listens to an organization's channel.
    Result<SentPrint> send_print(PrintKind kind);

    // The activity lines so far, oldest first (the last 50).
    std::vector<std::string> activity() const;

private:
    explicit Demo(DemoOptions options);
    struct State;
    std::unique_ptr<State> m_state;
};

// The demo's payloads, in the shapes the page's print tests use, with Khmer and Latin text.
// `created_at` is an ISO 8601 UTC time with milliseconds.
nlohmann::json demo_receipt_payload(OrganizationRecord const& organization, std::string const& order_id,
    std::string const& order_number, nlohmann::json target_printers, std::string const& created_at);
nlohmann::json demo_ticket_payload(OrganizationRecord const& organization, std::string const& order_id,
    std::string const& order_number, nlohmann::json target_printers, std::string const& created_at);
// The demo receipt with `item_count` items: the demo receipt's items in turn, each name followed
// by the item's number, and the totals of them all. For the long receipts of the render
// benchmarks and tests.
nlohmann::json demo_receipt_payload_with_items(OrganizationRecord const& organization, std::string const& order_id,
    std::string const& order_number, nlohmann::json target_printers, std::string const& created_at, int item_count);

} // namespace tavrel::test_service
