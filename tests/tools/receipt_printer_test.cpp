/*
 * Tests the receipt printer emulator from the sender's side; the emulator takes ESC/POS jobs over
 * TCP on the loopback address. Sender opens a connection, sends, shuts its writing half and then
 * waits for the emulator to close, and print_job runs those steps for one whole job. The fixture
 * tests start an Emulator in process. They check its stored jobs, capture files, PNGs, on_job
 * reports, waiting and shutdown. The last test runs the command as a child process and stops it
 * with SIGTERM or SIGINT.
 */
#include <tavrel/receipt_printer/emulator.h>

#include "process.h"
#include "receipt_stream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavrel::receipt_printer::Emulator;
using tavrel::receipt_printer::EmulatorOptions;
using tavrel::receipt_printer::FinishedJob;
using tavrel::test::Bytes;

// One AppSocket connection as a sender sees it, with the CUPS socket backend's way of ending a
// job: shut down the sending side, then wait for the printer to close.
class Sender {
public:
    // A failed connect records a test failure without stopping the test.
    explicit Sender(std::uint16_t port)
        : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_socket, reinterpret_cast<sockaddr const*>(&address), sizeof address) < 0)
            ADD_FAILURE() << "cannot connect to port " << port << ": " << std::strerror(errno);
    }
    // Not copyable, because two copies would close the same descriptor.
    Sender(Sender const&) = delete;
    ~Sender() { ::close(m_socket); }

    // Loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE that would end the test process. An empty vector sends
    // nothing.
    void send(Bytes const& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            auto const written = ::send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (written <= 0) {
                ADD_FAILURE() << "send failed after " << sent << " bytes: " << std::strerror(errno);
                return;
            }
            sent += static_cast<std::size_t>(written);
        }
    }

    // Half-closes the connection, so the emulator reads end of stream, which ends the job. This
    // side can still read the emulator's close afterwards.
    void finish_sending() { ::shutdown(m_socket, SHUT_WR); }

    // True when the printer closed (or reset) the connection within `limit` without sending anything.
    bool closed_by_printer(std::chrono::milliseconds limit)
    {
        pollfd watched { .fd = m_socket, .events = POLLIN };
        // A timeout or a poll error counts as not closed.
        if (::poll(&watched, 1, static_cast<int>(limit.count())) <= 0)
            return false;
        char byte;
        // recv gives 0 on an orderly close and -1 on a reset. A byte received means the printer
        // sent data, which also counts as not closed.
        return ::recv(m_socket, &byte, 1, 0) <= 0;
    }

private:
    int m_socket;
};

// Sends one whole job; true when the printer closed the connection after it.
bool print_job(std::uint16_t port, Bytes const& bytes)
{
    // The sender's destructor closes the socket after the check, whatever its outcome.
    Sender sender(port);
    sender.send(bytes);
    sender.finish_sending();
    return sender.closed_by_printer(5s);
}

Bytes read_bytes(std::filesystem::path const& path)
{
    // Reads the capture file as text and copies its chars into bytes for comparison.
    auto const text = tavrel::test::read_file(path);
    return Bytes(text.begin(), text.end());
}

class ReceiptPrinterTest : public testing::Test {
protected:
    tavrel::test::TemporaryFolder folder;
    // Only a path; the tests that write files pass it to the emulator as its capture directory.
    std::filesystem::path const captures = folder.path() / "captures";
    // The same 72-byte-wide, 300-row receipt as the decoder's first round-trip case, 21633 bytes
    // long.
    Bytes const receipt = tavrel::test::receipt_stream(tavrel::test::scrambled_raster(72, 300), 72);
};

TEST_F(ReceiptPrinterTest, KeepsAJobByteForByteAndClosesAfterTheSenderDoes)
{
    auto const emulator = Emulator::start();
    // The device URI names the loopback address and the port the emulator listens on.
    EXPECT_EQ(emulator->device_uri(), "socket://127.0.0.1:" + std::to_string(emulator->port()));

    EXPECT_TRUE(print_job(emulator->port(), receipt)) << "the printer did not close after the end of the job";
    // The job is stored before the connection closes.
    auto const jobs = emulator->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(tavrel::test::first_difference(jobs[0], receipt), "");
}

TEST_F(ReceiptPrinterTest, KeepsJobsInTheOrderTheyArrive)
{
    auto const emulator = Emulator::start();
    Bytes const first { 0x1B, 0x40, 0x0A };
    Bytes const second { 0x1B, 0x40, 0x1B, 0x64, 0x02 };

    ASSERT_TRUE(print_job(emulator->port(), first));
    ASSERT_TRUE(print_job(emulator->port(), second));
    // Jobs sent one after the other come back in the order sent, each one exactly as sent.
    EXPECT_EQ(emulator->jobs(), (std::vector<Bytes> { first, second }));
}

TEST_F(ReceiptPrinterTest, NumbersOverlappingJobsInTheOrderTheyEnd)
{
    auto const emulator = Emulator::start();
    Bytes const early_part { 0x1B, 0x40 };
    Bytes const late_part { 0x0A, 0x0A };
    Bytes const short_job { 0x1D, 0x56, 0x00 };

    // The slow connection opens first but ends last. So the short job is job 1, and the slow one,
    // with its two sends joined, is job 2.
    Sender slow(emulator->port());
    slow.send(early_part);
    ASSERT_TRUE(print_job(emulator->port(), short_job));
    // While slow is still open, it has no job yet.
    EXPECT_EQ(emulator->jobs(), std::vector<Bytes> { short_job });

    slow.send(late_part);
    slow.finish_sending();
    ASSERT_TRUE(slow.closed_by_printer(5s));
    EXPECT_EQ(emulator->jobs(), (std::vector<Bytes> { short_job, { 0x1B, 0x40, 0x0A, 0x0A } }));
}

TEST_F(ReceiptPrinterTest, WritesEachJobAndTheImageOfThoseThatDecode)
{
    std::mutex mutex;
    std::vector<FinishedJob> finished;
    // finished is filled and later read under the same mutex, so the callback may run on another
    // thread than the test.
    auto const emulator = Emulator::start({ .capture_directory = captures, .write_png = true,
        .on_job = [&](FinishedJob const& job) {
            std::lock_guard lock(mutex);
            finished.push_back(job);
        } });
    Bytes const not_escpos { 0x07, 0x07 };

    ASSERT_TRUE(print_job(emulator->port(), receipt));
    ASSERT_TRUE(print_job(emulator->port(), not_escpos));
    // An empty job: connect, send nothing, shut down.
    ASSERT_TRUE(print_job(emulator->port(), {}));

    // Capture files are numbered from 1 with four digits, in job order.
    EXPECT_EQ(tavrel::test::first_difference(read_bytes(captures / "job-0001.bin"), receipt), "");
    auto const picture = tavrel::test::read_png(captures / "job-0001.png");
    ASSERT_TRUE(picture.has_value()) << "no readable job-0001.png";
    EXPECT_EQ(picture->width, 576);
    EXPECT_EQ(picture->height, 300);
    // A stream that does not decode, and an empty one, are jobs all the same, without an image.
    EXPECT_EQ(read_bytes(captures / "job-0002.bin"), not_escpos);
    EXPECT_FALSE(std::filesystem::exists(captures / "job-0002.png"));
    EXPECT_TRUE(std::filesystem::exists(captures / "job-0003.bin"));
    EXPECT_EQ(std::filesystem::file_size(captures / "job-0003.bin"), 0u);
    EXPECT_FALSE(std::filesystem::exists(captures / "job-0003.png"));
    EXPECT_EQ(emulator->jobs(), (std::vector<Bytes> { receipt, not_escpos, {} }));

    std::lock_guard lock(mutex);
    ASSERT_EQ(finished.size(), 3u);
    for (std::size_t index = 0; index < finished.size(); ++index) {
        EXPECT_EQ(finished[index].number, index + 1);
        // number counts from 1, and each capture_file follows the same job-NNNN.bin pattern.
        EXPECT_EQ(finished[index].capture_file, captures / fmt::format("job-{:04}.bin", index + 1));
    }
    EXPECT_EQ(finished[0].size, receipt.size());
    EXPECT_EQ(finished[0].problem, std::nullopt);
    // The problem names the capture file and the decoder's message. The empty job has no problem,
    // though it has no image either.
    EXPECT_EQ(finished[1].problem,
        (captures / "job-0002.bin").string() + " does not decode: unknown command 0x07 at offset 0");
    EXPECT_EQ(finished[2].size, 0u);
    EXPECT_EQ(finished[2].problem, std::nullopt);
}

TEST_F(ReceiptPrinterTest, WaitingForJobsEndsAtTheLimit)
{
    auto const emulator = Emulator::start();
    // With no job yet, the wait returns false once 30 ms have passed.
    EXPECT_FALSE(emulator->wait_for_jobs(1, 30ms));
    ASSERT_TRUE(print_job(emulator->port(), { 0x0A }));
    // print_job returned only after the close, when the job is already stored, so a zero wait is
    // enough.
    EXPECT_TRUE(emulator->wait_for_jobs(1, 0ms));
}

TEST_F(ReceiptPrinterTest, StopsAtOnceWithAnIdleOrAnUnfinishedConnectionOpen)
{
    struct Row {
        char const* name;
        Bytes sent;
    };
    // Two kinds of open connection: one that sent nothing, and one midway through a job.
    for (auto const& row : { Row { "idle", {} }, Row { "unfinished", { 0x1B, 0x40 } } }) {
        auto emulator = Emulator::start();
        Sender sender(emulator->port());
        sender.send(row.sent);
        // The emulator holds the connection, and no job has ended on it.
        ASSERT_TRUE(tavrel::test::eventually([&] { return emulator->open_connections() == 1; })) << row.name;
        ASSERT_TRUE(emulator->jobs().empty()) << row.name;

        auto const before = std::chrono::steady_clock::now();
        // reset destroys the emulator while the connection is still open.
        emulator.reset();
        auto const took = std::chrono::steady_clock::now() - before;
        // Without the wake-up the destructor would wait for ever.
        EXPECT_LT(took, 10s) << row.name << ": the destructor took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        // Stopping also closes the connection the emulator held.
        EXPECT_TRUE(sender.closed_by_printer(10s)) << row.name << ": the connection is still open";
    }
}

TEST_F(ReceiptPrinterTest, FailsToStartOnATakenPort)
{
    auto const first = Emulator::start();
    // create reports failure as an error value; this second emulator asks for the port the first
    // one already holds.
    auto const second = Emulator::create({ .port = first->port() });
    ASSERT_FALSE(second.has_value()) << "two emulators listen on port " << first->port();
    EXPECT_TRUE(second.error().starts_with("cannot listen on 127.0.0.1:" + std::to_string(first->port()) + ": "))
        << second.error();
}

// The command as the test scripts run it, stopped by either signal.
class ReceiptPrinterCommand : public testing::TestWithParam<int> { };

TEST_P(ReceiptPrinterCommand, ReportsItsPortAndEachJobAndStopsOnTheSignal)
{
    tavrel::test::TemporaryFolder folder;
    auto const captures = folder.path() / "captures";
    auto child = tavrel::test::ChildProcess::start(TAVREL_RECEIPT_PRINTER_PATH,
        { "--port", "0", "--capture-dir", captures.string(), "--png" }, tavrel::test::desktop_environment(),
        folder.path());

    // The command's first line is "port N", where N is the port it listens on. Binding port 0
    // makes the system pick one.
    ASSERT_TRUE(tavrel::test::eventually([&] { return child.standard_output().contains('\n'); }, 10s))
        << "no first line; stderr: " << child.standard_error();
    auto const first_line = child.standard_output().substr(0, child.standard_output().find('\n'));
    ASSERT_TRUE(first_line.starts_with("port ")) << first_line;
    // The number follows the five characters "port ".
    int const port = std::stoi(first_line.substr(5));
    ASSERT_GT(port, 0) << first_line;

    auto const receipt = tavrel::test::receipt_stream(tavrel::test::scrambled_raster(72, 300), 72);
    ASSERT_TRUE(print_job(static_cast<std::uint16_t>(port), receipt));
    // Each finished job gets one line with its number, its size (21633 bytes here) and its capture
    // file.
    auto const job_line = "job 1: 21633 bytes -> " + (captures / "job-0001.bin").string() + "\n";
    EXPECT_TRUE(tavrel::test::eventually([&] { return child.standard_output() == first_line + "\n" + job_line; }, 10s))
        << "stdout: " << child.standard_output();
    EXPECT_EQ(tavrel::test::first_difference(read_bytes(captures / "job-0001.bin"), receipt), "");
    EXPECT_TRUE(std::filesystem::exists(captures / "job-0001.png"));

    // Either signal must end the command with exit code 0.
    child.signal(GetParam());
    auto const status = child.wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "still running after signal " << GetParam();
    EXPECT_TRUE(status->exited && status->code == 0)
        << "exited " << status->exited << " with " << status->code << "; stderr: " << child.standard_error();
}

INSTANTIATE_TEST_SUITE_P(Signals, ReceiptPrinterCommand, testing::Values(SIGTERM, SIGINT),
    [](testing::TestParamInfo<int> const& info) { return std::string(info.param == SIGTERM ? "Term" : "Interrupt"); });

} // namespace
