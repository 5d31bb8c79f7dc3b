/*
 * Makes minisign keys and signatures for the updater tests by running the minisign command in a
 * temporary folder shared by the suite. SignedUpdateTest::SetUpTestSuite creates the folder and
 * generates a release key and a stranger key once. Each SigningKey keeps its folder and name to
 * find its .sec file when sign runs, and keeps its public key file text. TearDownTestSuite frees
 * the keys before the folder.
 */
#include "signing.h"

#include <tavrel/service_base/base64.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace tavrel::updater::test {

namespace {

void run(std::string const& command)
{
    // Output is discarded. A non-zero status throws, which fails the suite setup or the test that
    // called it.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

std::string shell_quoted(std::filesystem::path const& path)
{
    // Single quotes keep a path with spaces as one argument to the shell.
    return "'" + path.string() + "'";
}

} // namespace

SigningKey SigningKey::generate(std::filesystem::path const& folder, std::string const& name)
{
    SigningKey key;
    key.m_folder = folder;
    key.m_name = name;
    auto public_file = folder / (name + ".pub");
    // -W generates a key without a password, so signing later needs no prompt.
    run("minisign -G -W -p " + shell_quoted(public_file) + " -s " + shell_quoted(folder / (name + ".sec")));
    key.m_public_key_file = tavrel::test::read_file(public_file);
    if (key.m_public_key_file.empty())
        throw std::runtime_error("minisign wrote no public key to " + public_file.string());
    return key;
}

std::string SigningKey::pubkey_setting() const
{
    return service_base::encode_base64(m_public_key_file);
}

std::string SigningKey::key_id() const
{
    // minisign's comment leaves out leading zeros; its messages, and ours, show all 16 digits.
    auto first_line = m_public_key_file.substr(0, m_public_key_file.find('\n'));
    // The id is the last space-separated word of the comment line. It is left-padded with zeros to
    // 16 characters, so a comment ending in abc gives 0000000000000abc.
    auto id = first_line.substr(first_line.rfind(' ') + 1);
    return std::string(16 - std::min<std::size_t>(id.size(), 16), '0') + id;
}

std::string SigningKey::sign(std::string const& content, SignatureForm form, std::string const& trusted_comment) const
{
    // The shared counter gives each signed file a new name, so repeated calls never overwrite one
    // another's files.
    static std::atomic<int> counter { 0 };
    auto file = m_folder / (m_name + "-signed-" + std::to_string(counter++));
    std::ofstream(file, std::ios::binary) << content;
    auto signature = file.string() + ".minisig";
    // -l picks the legacy form, -x names the signature file and -t sets its trusted comment.
    run("minisign -S " + std::string(form == SignatureForm::Legacy ? "-l " : "") + "-s " + shell_quoted(m_folder / (m_name + ".sec"))
        + " -m " + shell_quoted(file) + " -x " + shell_quoted(signature) + " -t " + shell_quoted(trusted_comment));
    return tavrel::test::read_file(signature);
}

void SignedUpdateTest::SetUpTestSuite()
{
    // Created once per suite, so the keys are generated once for every test of the fixture.
    s_folder = new tavrel::test::TemporaryFolder;
    s_release_key = new SigningKey(SigningKey::generate(s_folder->path(), "release"));
    s_stranger_key = new SigningKey(SigningKey::generate(s_folder->path(), "stranger"));
}

void SignedUpdateTest::TearDownTestSuite()
{
    // The keys are freed before the folder holding their files, and exchange leaves each pointer
    // null.
    delete std::exchange(s_stranger_key, nullptr);
    delete std::exchange(s_release_key, nullptr);
    delete std::exchange(s_folder, nullptr);
}

} // namespace tavrel::updater::test
