/*
 * Exercises sealing and key handling for the auth service. encrypt_payload and decrypt_payload
 * turn a text into base64 and back under a Key. get_encryption_key picks its key from the
 * fixture's fake secret store (text, get_error, set_error and the gets and sets counters), then
 * the "auth-key" file in the data folder, then a freshly made key. The KeyCase table drives that
 * order. Later tests cover caching, concurrent first calls, folder and file modes, cleanup of
 * leftover temporary files at start, and which unreadable sealed files read_encrypted_file deletes
 * or keeps.
 */
#include <tavrel/auth/sealed_files.h>

#include "auth_fixture.h"

#include <tavrel/service_base/base64.h>
#include <tavrel/service_base/files.h>
#include <tavrel/service_base/random.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace tavrel::auth::test {
namespace {

// Returns a Key with every byte set to fill, so different fills give keys that are known to
// differ, for the foreign-key checks.
Key key_of(std::uint8_t fill)
{
    Key key;
    key.fill(fill);
    return key;
}

// Creates the parent folders first, so files can be placed before the service makes the data
// folder; binary mode writes "\r\n" and other bytes exactly as given.
void write_text(std::filesystem::path const& path, std::string_view text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SealedPayload, RoundTripsWithFreshNonces)
{
    auto key = key_of(7);
    std::string plaintext = R"({"accessToken":"t","user":{"id":"1","name":"Sokha","email":"s@example.com"}})";
    auto first = encrypt_payload(key, plaintext);
    auto second = encrypt_payload(key, plaintext);
    ASSERT_TRUE(first && second);
    // Each seal must draw a new nonce, so sealing the same text twice under one key gives two
    // different outputs.
    EXPECT_NE(*first, *second) << "two seals of one text must use two nonces";
    // The decoded seal is 28 bytes longer than the plaintext (12 + 16); the 83-byte JSON here
    // becomes 111 bytes.
    EXPECT_EQ(service_base::decode_base64(*first)->size(), 12 + plaintext.size() + 16);
    EXPECT_EQ(decrypt_payload(key, *first).value_or("<failed>"), plaintext);
    EXPECT_EQ(decrypt_payload(key, *second).value_or("<failed>"), plaintext);
    EXPECT_EQ(error_of(decrypt_payload(key_of(8), *first)), "Decryption failed");
    // An empty plaintext still seals to a non-empty text and opens back to "".
    EXPECT_EQ(decrypt_payload(key, encrypt_payload(key, "").value()).value_or("<failed>"), "");
}

TEST(SealedPayload, RefusesShortDamagedAndForeignTexts)
{
    auto key = key_of(1);
    // Inputs of 12 decoded bytes or fewer are rejected by length before any decryption is tried.
    for (std::size_t size : { 0u, 1u, 12u })
        EXPECT_EQ(error_of(decrypt_payload(key, service_base::encode_base64(std::string(size, 'x')))), "Encrypted payload too short") << size;
    // From 13 bytes on, the length check passes and the random 'x' bytes fail authentication, even
    // at 28 bytes, the size of a sealed empty text.
    for (std::size_t size : { 13u, 20u, 27u, 28u })
        EXPECT_EQ(error_of(decrypt_payload(key, service_base::encode_base64(std::string(size, 'x')))), "Decryption failed") << size;

    auto sealed = encrypt_payload(key, "{\"id\":\"o1\"}").value();
    auto bytes = service_base::decode_base64(sealed).value();
    // Flips each of the 8·n bits of the seal in turn; every single-bit change must be caught as
    // "Decryption failed", not opened to other text.
    for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
        auto damaged = bytes;
        damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(error_of(decrypt_payload(key, service_base::encode_base64(damaged))), "Decryption failed") << "bit " << bit;
    }

    // Only a non-empty error is required here; its wording is not pinned.
    auto not_base64 = decrypt_payload(key, "not base64!");
    ASSERT_FALSE(not_base64);
    EXPECT_FALSE(not_base64.error().empty());
    // With no '=' in the seal, find gives npos and substr returns the whole text, so the padding
    // check runs only when padding was present.
    auto unpadded = sealed.substr(0, sealed.find('='));
    if (unpadded.size() != sealed.size()) {
        EXPECT_FALSE(decrypt_payload(key, unpadded)) << "padding is required";
    }
}

TEST(KeyText, HexFormAndItsLimits)
{
    Key key;
    // Byte i is i*9 cut to 8 bits: 0, 9, 18, 27 give "0009121b", and 31*9 = 279 wraps to 23.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 9);
    auto text = encode_key_hex(key);
    EXPECT_EQ(text.substr(0, 8), "0009121b");
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(decode_key_hex(text), key);

    std::string upper = text;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Decoding accepts upper-case hex digits; the encoder's lower-case form is what the prefix
    // check above expects.
    EXPECT_EQ(decode_key_hex(upper), key) << "upper-case digits decode";

    // Rejected: 63 digits, 65 digits, 64 characters ending in 'g', 64 spaces, empty, and 62 digits
    // plus two non-ASCII bytes, which are 64 bytes but not hex.
    for (std::string bad : { text.substr(1), text + "0", text.substr(1) + "g", std::string(64, ' '), std::string(), text.substr(2) + "\xc3\xa9" })
        EXPECT_FALSE(decode_key_hex(bad)) << "'" << bad << "'";
}

// Every state of the secret store and the fallback file, and where the key comes from.
struct KeyCase {
    char const* name;
    std::optional<std::string> store_text; // what the store holds
    // Makes every get on the fake store return an error instead of its text.
    bool store_get_fails;
    // Makes every set on the fake store fail; sets still counts the attempt.
    bool store_set_fails;
    std::optional<std::string> file_text; // the "auth-key" file
    // The key get_encryption_key must return. Fresh means it must differ from both prepared keys.
    enum Source { Store, File, Fresh } source;
    // True when the store must end up holding the key's hex after a successful set.
    bool store_written;
    bool file_after; // does "auth-key" exist afterwards
};

// Two valid 64-digit keys that differ, so a result shows which source it came from.
std::string const store_key_text(64, 'a');
std::string const file_key_text(64, 'b');

// Lets gtest print a case by its name in failure output.
void PrintTo(KeyCase const& c, std::ostream* out) { *out << c.name; }

class KeyResolution : public AuthTest, public ::testing::WithParamInterface<KeyCase> { };

TEST_P(KeyResolution, TakesTheKeyFromTheRightPlace)
{
    auto const& c = GetParam();
    store->text = c.store_text;
    if (c.store_get_fails)
        store->get_error = "The name org.freedesktop.secrets was not provided by any .service files";
    if (c.store_set_fails)
        store->set_error = "Cannot create an item in a locked collection";
    if (c.file_text)
        write_text(file("auth-key"), *c.file_text);

    auto auth = make_auth();
    auto key = auth->get_encryption_key();
    ASSERT_TRUE(key) << key.error();

    switch (c.source) {
    case KeyCase::Store:
        EXPECT_EQ(encode_key_hex(*key), store_key_text);
        break;
    case KeyCase::File:
        EXPECT_EQ(encode_key_hex(*key), file_key_text);
        break;
    case KeyCase::Fresh:
        EXPECT_NE(encode_key_hex(*key), store_key_text);
        EXPECT_NE(encode_key_hex(*key), file_key_text);
        break;
    }
    // sets also counts failed attempts, so a set under store_set_fails never counts as a write.
    EXPECT_EQ(store->sets > 0 && !c.store_set_fails, c.store_written);
    if (c.store_written)
        EXPECT_EQ(store->text, encode_key_hex(*key));
    else
        EXPECT_EQ(store->text, c.store_text) << "the store must not change";
    EXPECT_EQ(std::filesystem::exists(file("auth-key")), c.file_after);
    if (c.file_after) {
        // The file must begin with the key's hex; trailing text such as a line end is allowed.
        EXPECT_EQ(tavrel::test::read_file(file("auth-key")).find(encode_key_hex(*key)), 0u) << "the file holds the key in use";
    }
    // The mode is checked only on key files the service wrote itself, not on ones the test
    // prepared.
    if (c.file_after && !c.file_text) {
        struct stat info {};
        ASSERT_EQ(::stat(file("auth-key").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "the key file is owner-only";
    }
}

// Reading the table: a key that reaches the store leaves no "auth-key" file behind, as
// "FileMovesIntoTheStore" shows. When the store cannot be read or written, the key in use is kept
// in the file instead. Store text is trimmed of white space ("StoreValidWithSpaces"). A valid
// store key wins over a different file key, and that file is then removed.
INSTANTIATE_TEST_SUITE_P(StoreStates, KeyResolution,
    ::testing::Values(
        KeyCase { "NothingAnywhere", {}, false, false, {}, KeyCase::Fresh, true, false },
        KeyCase { "StoreValid", store_key_text, false, false, {}, KeyCase::Store, false, false },
        KeyCase { "StoreValidBesideAnotherFileKey", store_key_text, false, false, file_key_text, KeyCase::Store, false, false },
        KeyCase { "StoreValidWithSpaces", " " + store_key_text + "\n", false, false, {}, KeyCase::Store, false, false },
        KeyCase { "FileMovesIntoTheStore", {}, false, false, file_key_text + "\n", KeyCase::File, true, false },
        KeyCase { "StoreGarbageReplacedByFileKey", std::string("not a key"), false, false, file_key_text, KeyCase::File, true, false },
        KeyCase { "StoreGarbageNoFile", std::string("zz"), false, false, {}, KeyCase::Fresh, true, false },
        KeyCase { "StoreDownNoFile", {}, true, false, {}, KeyCase::Fresh, false, true },
        KeyCase { "StoreDownFileValid", {}, true, false, file_key_text, KeyCase::File, false, true },
        KeyCase { "StoreDownFileGarbage", {}, true, false, std::string("short"), KeyCase::Fresh, false, true },
        KeyCase { "StoreUnwritableNoFile", {}, false, true, {}, KeyCase::Fresh, false, true },
        KeyCase { "StoreUnwritableFileValid", {}, false, true, file_key_text, KeyCase::File, false, true }),
    [](auto const& info) { return std::string(info.param.name); });

// After the first call the store is emptied and made to fail. The same key still comes back and
// gets stays at 1, so the key is resolved once per service object.
TEST_F(AuthTest, KeyIsCachedForTheRun)
{
    auto auth = make_auth();
    auto first = auth->get_encryption_key();
    ASSERT_TRUE(first);
    store->text.reset();
    store->get_error = "gone";
    EXPECT_EQ(auth->get_encryption_key(), first);
    EXPECT_EQ(store->gets, 1);
}

// The store fails, and a plain file named "data" blocks the fallback key file. The error must then
// carry the file system's text, not the store's. The failure is not cached, so the next call, with
// the store working, succeeds.
TEST_F(AuthTest, UnresolvableKeyIsNotCachedAndFailsWithTheOsText)
{
    store->get_error = "no secret service";
    write_text(folder.path() / "data", "a file where the data folder's parent should be");
    auto auth = make_auth();
    auto key = auth->get_encryption_key();
    ASSERT_FALSE(key);
    EXPECT_FALSE(key.error().empty());
    EXPECT_EQ(key.error().find("no secret service"), std::string::npos) << key.error();

    store->get_error.reset();
    EXPECT_TRUE(auth->get_encryption_key()) << "a later use tries again";
}

// Eight threads race on the first resolution; all must get the same key, and only one set reaches
// the store.
TEST_F(AuthTest, ConcurrentFirstResolutionsAgreeOnOneKey)
{
    auto auth = make_auth();
    std::vector<std::optional<Key>> keys(8);
    std::vector<std::thread> threads;
    for (auto& slot : keys)
        threads.emplace_back([&] { slot = auth->get_encryption_key().value(); });
    for (auto& thread : threads)
        thread.join();
    for (auto const& key : keys)
        EXPECT_EQ(key, keys.front());
    // A single set shows the first resolution is made by one caller while the others wait for and
    // share its key.
    EXPECT_EQ(store->sets, 1) << "one key is made and stored";
}

TEST_F(AuthTest, StartMakesTheDataFolderOwnerOnlyAndDropsCutShortWrites)
{
    // Another part of the agent (the log folder inside it) may have made the folder first, with
    // the default mode; a kill between a temporary file and its rename leaves the temporary file.
    std::filesystem::create_directories(data_dir);
    ::chmod(data_dir.c_str(), 0755);
    // removed says whether the service deletes the file at start. Only a leading dot, one of four
    // known file names and ".tmp-" with a 16-digit suffix qualify; the other rows lack one of
    // these parts.
    struct Row {
        char const* name;
        bool removed;
    } rows[] = {
        { ".auth-session.tmp-0123456789abcdef", true },
        { ".selected-organization.tmp-fedcba9876543210", true },
        { ".auth-key.tmp-00112233445566aa", true },
        { ".device-id.tmp-99887766554433bb", true },
        { "auth-session", false },
        { ".auth-session", false },
        { "auth-session.tmp-0123456789abcdef", false },
        { ".auto-start-initialized", false },
        { ".someone-else.tmp-0123456789abcdef", false },
    };
    for (auto const& row : rows)
        write_text(file(row.name), "x");

    auto auth = make_auth();
    struct stat info {};
    ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the folder of the sealed files and the key file is the owner's alone";
    for (auto const& row : rows)
        EXPECT_EQ(std::filesystem::exists(file(row.name)), !row.removed) << row.name;

    // Removing the whole folder shows that a new service makes the folder itself with mode 0700.
    std::filesystem::remove_all(data_dir);
    auto fresh = make_auth();
    ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "a folder made at start is owner-only";
}

// Reading sealed files: what stays, what is deleted.
class SealedFiles : public AuthTest {
protected:
    // Each test in this group gets one service, made when the fixture is built.
    std::shared_ptr<AuthService> auth = make_auth();

    std::string seal(std::string const& json, Key const& key)
    {
        return encrypt_payload(key, json).value();
    }
    // Reads "auth-session" through read_stored_session and keeps only the parsed record, dropping
    // whatever else read_encrypted_file returns.
    std::optional<StoredSession> read() { return auth->read_encrypted_file<StoredSession>("auth-session", read_stored_session).record; }
};

TEST_F(SealedFiles, WrittenFilesAreOwnerOnlyAndReadBack)
{
    StoredSession session { "token-1", { "u1", "Dara", "dara@example.com" } };
    // persist_session writes one base64 line, mode 0600, with no plaintext token; opening it shows
    // the field order accessToken, then user with id, name, email.
    ASSERT_TRUE(auth->persist_session(session));
    struct stat info {};
    ASSERT_EQ(::stat(file("auth-session").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    auto content = tavrel::test::read_file(file("auth-session"));
    EXPECT_EQ(content.find('\n'), std::string::npos) << "one line without line end";
    EXPECT_EQ(content.find("token-1"), std::string::npos);

    auto key = auth->get_encryption_key().value();
    EXPECT_EQ(decrypt_payload(key, content).value(),
        R"({"accessToken":"token-1","user":{"id":"u1","name":"Dara","email":"dara@example.com"}})");
    EXPECT_EQ(read(), session);

    // Surrounding white space is tolerated.
    write_text(file("auth-session"), "\n  " + content + " \r\n");
    EXPECT_EQ(read(), session);
}

// Every row must give no record and delete the file. This holds both for seals that fail to open
// and for opened JSON that read_stored_session rejects: missing fields, a repeated top-level key,
// a number for a string, trailing text, non-JSON, and a one-element array.
TEST_F(SealedFiles, UnreadableContentIsDeletedAndGivesNothing)
{
    auto key = auth->get_encryption_key().value();
    struct Row {
        char const* name;
        std::string content;
    } rows[] = {
        { "another key", seal(R"({"accessToken":"t","user":{"id":"1","name":"n","email":"e"}})", key_of(3)) },
        { "not base64", "%%%%" },
        { "too short", service_base::encode_base64(std::string(5, 'x')) },
        { "lacks user", seal(R"({"accessToken":"t"})", key) },
        { "user lacks email", seal(R"({"accessToken":"t","user":{"id":"1","name":"n"}})", key) },
        { "repeated key", seal(R"({"accessToken":"t","accessToken":"u","user":{"id":"1","name":"n","email":"e"}})", key) },
        { "number for a text", seal(R"({"accessToken":5,"user":{"id":"1","name":"n","email":"e"}})", key) },
        { "text after the value", seal(R"({"accessToken":"t","user":{"id":"1","name":"n","email":"e"}} x)", key) },
        { "not JSON", seal("accessToken", key) },
        { "short array", seal(R"(["t"])", key) },
    };
    for (auto const& row : rows) {
        write_text(file("auth-session"), row.content);
        EXPECT_FALSE(read()) << row.name;
        EXPECT_FALSE(std::filesystem::exists(file("auth-session"))) << row.name << ": the file must be deleted";
    }
}

// Accepted forms: an object in any key order with unknown members, which may even repeat keys
// inside them, and an array of token then user, with the user as an array or an object.
TEST_F(SealedFiles, OtherRecordFormsAreRead)
{
    auto key = auth->get_encryption_key().value();
    StoredSession expected { "t", { "1", "n", "e" } };
    for (std::string json : {
             R"({"user":{"email":"e","name":"n","id":"1","extra":[1,{"a":1,"a":2}]},"accessToken":"t","more":null})",
             R"(["t",["1","n","e"]])",
             R"(["t",{"id":"1","name":"n","email":"e"}])",
         }) {
        write_text(file("auth-session"), seal(json, key));
        EXPECT_EQ(read(), expected) << json;
    }
}

// A missing file, a blank file and bytes that are not UTF-8 all give no record but are not
// deleted. gets stays 0, so no key is looked up before there is something to open.
TEST_F(SealedFiles, MissingOrBlankFilesStayAndNeedNoKey)
{
    EXPECT_FALSE(read());
    write_text(file("auth-session"), " \n\t ");
    EXPECT_FALSE(read());
    EXPECT_TRUE(std::filesystem::exists(file("auth-session"))) << "a blank file stays";
    write_text(file("auth-session"), "\xff\xfe");
    EXPECT_FALSE(read());
    EXPECT_TRUE(std::filesystem::exists(file("auth-session"))) << "a file that is not UTF-8 stays";
    EXPECT_EQ(store->gets, 0) << "nothing to open, so no key is resolved";
}

TEST_F(AuthTest, FileStaysWhenNoKeyCanBeResolved)
{
    // The session's key sits in the store; the store is down for a moment and no fallback key
    // can be written either. The sealed file must survive that passing fault.
    auto auth = make_auth();
    ASSERT_TRUE(auth->persist_session({ "t", { "1", "n", "e" } }));
    auto sealed = tavrel::test::read_file(file("auth-session"));

    // A folder where the fallback key file would go makes that write fail, for root too.
    store->get_error = "no secret service";
    std::filesystem::create_directory(file("auth-key"));
    auto later = make_auth();
    // With no key to be had, reading must give nothing and leave the sealed bytes untouched,
    // unlike the deletions for a wrong key above.
    EXPECT_FALSE(later->get_encryption_key());
    EXPECT_FALSE(later->read_encrypted_file<StoredSession>("auth-session", read_stored_session).record);
    EXPECT_EQ(tavrel::test::read_file(file("auth-session")), sealed);

    // The same service object reads the session once the store answers again, so the earlier key
    // failure was not kept.
    std::filesystem::remove(file("auth-key"));
    store->get_error.reset();
    EXPECT_EQ(later->read_encrypted_file<StoredSession>("auth-session", read_stored_session).record, (StoredSession { "t", { "1", "n", "e" } }))
        << "once the store answers again, the session comes back";
}

TEST_F(AuthTest, RealSecretStoreKeepsTheKeyAcrossRuns)
{
    // A UUID-suffixed service name gives each run its own entry in the real store.
    auto service_name = "biz.quillfen.tavrel.test-" + service_base::new_uuid_v4();
    auto make_real = [&] {
        AuthSettings settings;
        settings.data_dir = data_dir;
        settings.configured_address = service->base_url();
        settings.key_store = open_secret_store_entry(service_name, "auth-key").value();
        settings.runtime = runtime;
        return AuthService::create(std::move(settings)).value();
    };
    auto first = make_real();
    // When a fresh handle on the entry gives a false result from get, no working secret service
    // answered and the test is skipped.
    if (!open_secret_store_entry(service_name, "auth-key").value()->get())
        GTEST_SKIP() << "no secret service on this session bus";
    StoredSession session { "t", { "1", "n", "e" } };
    ASSERT_TRUE(first->persist_session(session));
    EXPECT_FALSE(std::filesystem::exists(file("auth-key"))) << "the key lives in the store, not in a file";

    // A second service with the same entry must find the key in the store and open the session
    // sealed by the first.
    auto second = make_real();
    EXPECT_EQ(second->read_encrypted_file<StoredSession>("auth-session", read_stored_session).record, session);
}

} // namespace
} // namespace tavrel::auth::test
