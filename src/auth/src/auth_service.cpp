#include <tavrel/auth/auth_service.h>

#include <tavrel/service_base/files.h>
#include <tavrel/service_base/json.h>
#include <tavrel/service_base/url.h>
#include <tavrel/identity/identity.h>
#include <tavrel/result/result.h>
#include <tavrel/text/unicode.h>

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace tavrel::auth {
namespace {

// The data folder holds the sealed files and, while the secret store cannot be used, the key in
// clear, so it is the owner's alone, whoever made it first (the log plugin makes its folder
// inside it before the account service exists, with the default mode). A write cut short between
// its temporary file and the rename leaves the temporary file behind; ours are removed here, at
// start, before this process writes any. Failures change nothing: every writer creates the folder
// again and reports its own failure.
void prepare_data_folder(std::filesystem::path const& folder)
{
    if (!service_base::create_data_folder(folder))
        return;
    service_base::remove_file_quietly(folder / storage_check_file_name);
    std::error_code error;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, error);

    std::vector<std::string> prefixes;
    for (auto name : { session_file_name, selected_organization_file_name, key_file_name, device_id_file_name, storage_check_file_name })
        prefixes.push_back(service_base::temporary_file_prefix(name));
    std::filesystem::directory_iterator entries(folder, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        auto name = entries->path().filename().string();
        for (auto const& prefix : prefixes) {
            if (name.starts_with(prefix)) {
                service_base::remove_file_quietly(entries->path());
                break;
            }
        }
    }
}

} // namespace

std::string configured_service_address(std::string_view built_in)
{
    char const* value = std::getenv("API_URL");
    if (value && text::is_valid_utf8(value))
        return value;
    return std::string(built_in);
}

std::string error_text_from_json(nlohmann::json const& value, std::string_view fallback)
{
    if (auto message = service_base::string_member(value, "message"))
        return *message;
    if (auto description = service_base::string_member(value, "error_description"))
        return *description;
    return std::string(fallback);
}

Result<std::shared_ptr<AuthService>> AuthService::create(AuthSettings settings)
{
    std::optional<service_base::Url> api_base;
    std::optional<std::string> auth_base;
    if (!settings.configured_address.empty()) {
        auto url = service_base::Url::parse(settings.configured_address);
        if (!url)
            return std::unexpected(fmt::format("Invalid API_URL: {}", url.error()));
        std::string_view text = url->text();
        while (text.ends_with('/'))
            text.remove_suffix(1);
        // An address that names only a host gains the account prefix; one with a path of its own
        // is itself the account base.
        if (url->path() == "/" || url->path().empty())
            auth_base = fmt::format("{}/api/auth", text);
        else
            auth_base = std::string(text);
        api_base = std::move(*url);
    }

    http::ClientOptions options { .user_agent = std::string(identity::user_agent) };
    options.total_timeout = settings.request_timeout;
    auto client = http::Client::create(settings.runtime, std::move(options));
    if (!client)
        return forward_error(client);

    prepare_data_folder(settings.data_dir);

    return std::shared_ptr<AuthService>(new AuthService(std::move(settings), std::move(api_base), std::move(auth_base), std::move(*client)));
}

AuthService::AuthService(AuthSettings&& settings, std::optional<service_base::Url> api_base, std::optional<std::string> auth_base,
    std::shared_ptr<http::Client> client)
    : m_data_dir(std::move(settings.data_dir))
    , m_api_base_url(api_base ? std::optional<std::string>(std::move(settings.configured_address)) : std::nullopt)
    , m_api_base(std::move(api_base))
    , m_auth_base_url(std::move(auth_base))
    , m_client(std::move(client))
    , m_key_store(std::move(settings.key_store))
    , m_runtime(std::move(settings.runtime))
{
}

runtime::Task<Result<ApiAnswer>> AuthService::api_request(http::Method method, std::string path,
    std::optional<std::string> token, std::optional<nlohmann::json> body)
{
    if (!m_auth_base_url)
        co_return std::unexpected(std::string(missing_address_text));

    http::Request request;
    request.method = method;
    request.url = *m_auth_base_url + path;
    if (token)
        request.headers.push_back({ "Authorization", fmt::format("Bearer {}", *token) });
    if (body) {
        request.headers.push_back({ "Content-Type", "application/json" });
        request.body = body->dump();
    }

    auto response = co_await m_client->send(std::move(request));
    if (!response)
        co_return forward_error(response);
    co_return ApiAnswer { response->status, service_base::parse_json_or_null(text::to_valid_utf8(response->body)) };
}

} // namespace tavrel::auth
