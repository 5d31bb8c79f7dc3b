#pragma once

// Key pairs and signatures made by the real `minisign` command, for the updater's tests.

#include <process.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tavrel::updater::test {

enum class SignatureForm {
    Prehashed, // minisign's default: Ed25519 over the BLAKE2b-512 digest of the file
    Legacy,    // `-l`: Ed25519 over the file itself
};

class SigningKey {
public:
    // Makes a key pair without a password in `folder`, its files named after `name`.
    static SigningKey generate(std::filesystem::path const& folder, std::string const& name);

    // The public-key file's text, and its Base64 form as the updater configuration carries it.
    std::string const& public_key_file() const { return m_public_key_file; }
    std::string pubkey_setting() const;
    // The key id in upper-case hexadecimal, 16 digits.
    std::string key_id() const;

    // The text of the .minisig file for `content`, signed with `trusted_comment`.
    std::string sign(std::string const& content, SignatureForm form = SignatureForm::Prehashed,
        std::string const& trusted_comment = "tavrel update") const;

private:
    std::filesystem::path m_folder;
    std::string m_name;
    std::string m_public_key_file;
};

// A test suite whose two key pairs are made once: the release key that the updater trusts, and a
// stranger's.
class SignedUpdateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static SigningKey const& release_key() { return *s_release_key; }
    static SigningKey const& stranger_key() { return *s_stranger_key; }

private:
    // Plain pointers, freed by TearDownTestSuite only: a child process of the suite ends through
    // exit(), and static destructors there would remove the parent's key folder.
    static inline tavrel::test::TemporaryFolder* s_folder = nullptr;
    static inline SigningKey* s_release_key = nullptr;
    static inline SigningKey* s_stranger_key = nullptr;
};

} // namespace tavrel::updater::test
