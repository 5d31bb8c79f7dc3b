#include <tavrel/shell_updater/minisign.h>

#include "signing.h"

#include <process.h>

#include <tavrel/service_base/base64.h>

#include <gtest/gtest.h>

// Signatures and keys made by the real minisign command, checked by our verification.

namespace tavrel::shell {
namespace {

using updater::test::SignatureForm;

// Views the string's bytes without copying, so the span is valid only while text lives.
std::span<std::uint8_t const> bytes_of(std::string const& text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

// Replaces line `index` of a signature file's text.
std::string with_line(std::string const& file_text, std::size_t index, std::string const& replacement)
{
    // Copies each line together with its newline and substitutes the line at index. A replacement
    // always gains a newline, so "a\nb" with index 1 gives "a\nX\n". An index past the last line
    // leaves the text unchanged.
    std::string result;
    std::size_t start = 0;
    for (std::size_t line = 0; start < file_text.size(); ++line) {
        auto end = file_text.find('\n', start);
        auto length = (end == std::string::npos ? file_text.size() : end + 1) - start;
        result += line == index ? replacement + "\n" : file_text.substr(start, length);
        start += length;
    }
    return result;
}

// Skips index newlines and returns that line without its newline; index 1 of a signature file is
// its Base64 signature line.
std::string line_of(std::string const& file_text, std::size_t index)
{
    std::size_t start = 0;
    for (std::size_t line = 0; line < index; ++line)
        start = file_text.find('\n', start) + 1;
    return file_text.substr(start, file_text.find('\n', start) - start);
}

// The signature line with one bit of the Ed25519 signature flipped.
std::string corrupted_signature_line(std::string const& file_text)
{
    // value() throws if the line is not Base64. The last decoded byte lies in the Ed25519
    // signature, so flipping its low bit leaves the algorithm and key id intact and changes only
    // the signature.
    auto bytes = service_base::decode_base64(line_of(file_text, 1)).value();
    bytes.back() ^= 0x01;
    return service_base::encode_base64(bytes);
}

class MinisignVerification : public updater::test::SignedUpdateTest {
protected:
    // Parses the release key again on each call; value() throws if the fixture's public key file
    // cannot be parsed.
    static MinisignPublicKey trusted_key() { return parse_minisign_public_key(release_key().public_key_file()).value(); }

};

std::string const update_bytes = "#!/bin/sh\necho new version\n";

TEST_F(MinisignVerification, BothFormsVerify)
{
    for (auto form : { SignatureForm::Prehashed, SignatureForm::Legacy }) {
        auto signature = release_key().sign(update_bytes, form);
        auto verified = verify_minisign(bytes_of(update_bytes), signature, trusted_key());
        EXPECT_TRUE(verified) << (form == SignatureForm::Legacy ? "legacy" : "pre-hashed") << ": " << verified.error();
    }
}

// The trusted comment is given explicitly so that one row can rewrite it with another value in the
// same format.
TEST_F(MinisignVerification, EachTamperingFailsWithItsOwnText)
{
    for (auto form : { SignatureForm::Prehashed, SignatureForm::Legacy }) {
        auto const signature = release_key().sign(update_bytes, form, "timestamp:1700000000\tfile:update");
        struct Case {
            char const* name;
            std::string data;
            std::string signature;
            std::string expected;
        };
        // Replacing the first two Base64 characters changes the algorithm bytes. Editing only the
        // trusted comment is caught by the comment's own signature, not the file signature.
        // Cutting the file before the trusted comment, or renaming that line, makes the text no
        // signature file at all.
        Case const cases[] = {
            { "changed file", update_bytes + "rm -rf ~\n", signature, "The signature does not match the file" },
            { "another key", update_bytes, stranger_key().sign(update_bytes, form),
                "The signature was made with another key (key id " + stranger_key().key_id() + ", expected " + release_key().key_id() + ")" },
            { "changed trusted comment", update_bytes, with_line(signature, 2, "trusted comment: timestamp:1800000000\tfile:update"),
                "The signature's trusted comment does not match its signature" },
            { "corrupt signature", update_bytes, with_line(signature, 1, corrupted_signature_line(signature)),
                "The signature does not match the file" },
            { "signature line not Base64", update_bytes, with_line(signature, 1, "RW!!"), "The signature is not valid Base64: " },
            { "missing trusted comment", update_bytes, with_line(signature, 2, "comment: x"), "The signature is not a minisign signature file" },
            { "truncated file", update_bytes, signature.substr(0, signature.find("trusted comment")), "The signature is not a minisign signature file" },
            { "unknown algorithm", update_bytes, with_line(signature, 1, "Rm" + line_of(signature, 1).substr(2)),
                "The signature uses an unknown algorithm" },
        };
        for (auto const& row : cases) {
            auto verified = verify_minisign(bytes_of(row.data), row.signature, trusted_key());
            ASSERT_FALSE(verified) << row.name << " was accepted";
            EXPECT_TRUE(verified.error().starts_with(row.expected))
                << row.name << ": got \"" << verified.error() << "\", expected it to begin with \"" << row.expected << "\"";
        }
    }
}

// A key is accepted either as the whole public key file or as its second line alone, and both must
// give the same key and key id. A signature line decodes as Base64 but is refused as a key.
TEST_F(MinisignVerification, PublicKeyFileOrBareKeyLineIsRead)
{
    auto const& file = release_key().public_key_file();
    auto from_file = parse_minisign_public_key(file);
    auto from_line = parse_minisign_public_key(line_of(file, 1));
    ASSERT_TRUE(from_file) << from_file.error();
    ASSERT_TRUE(from_line) << from_line.error();
    EXPECT_EQ(from_file->key, from_line->key);
    EXPECT_EQ(from_file->key_id, from_line->key_id);

    struct Case {
        char const* name;
        std::string text;
        std::string expected;
    };
    Case const cases[] = {
        { "empty", "", "The public key has no key line" },
        { "comment only", "untrusted comment: minisign public key 1\n", "The public key has no key line" },
        { "not Base64", "untrusted comment: x\nRWQ*\n", "The public key is not valid Base64: " },
        { "a signature line", line_of(release_key().sign(update_bytes), 1), "The public key is not a minisign Ed25519 key" },
    };
    for (auto const& row : cases) {
        auto parsed = parse_minisign_public_key(row.text);
        ASSERT_FALSE(parsed) << row.name << " was accepted";
        EXPECT_TRUE(parsed.error().starts_with(row.expected)) << row.name << ": got \"" << parsed.error() << "\"";
    }
}

} // namespace
} // namespace tavrel::shell
