/*
 * Shared helpers for route handlers: parsing JSON request bodies, matching request paths against
 * "{name}" patterns, writing JSON answers, extracting bearer tokens and drawing random text.
 * StopSignal also keeps one flag under a mutex; stop() sets it and wakes every wait_for caller, so
 * delays and streams end early.
 */
#include "model.h"

#include <algorithm>
#include <random>
#include <utility>

namespace tavrel::test_service {

std::optional<nlohmann::json> parse_json_object(std::string const& body)
{
    // With exceptions off, malformed text yields a discarded value, which is not an object, so it
    // and any non-object body such as an array give nullopt.
    auto parsed = nlohmann::json::parse(body, nullptr, /* allow_exceptions */ false);
    if (!parsed.is_object())
        return std::nullopt;
    return parsed;
}

std::optional<std::string> string_member(nlohmann::json const& object, std::string_view name)
{
    auto const found = object.find(name);
    // A missing member and one of another type, such as a number, both give nullopt.
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

} // namespace tavrel::test_service

namespace tavrel::test_service::detail {

namespace {

// Splits "/a/b/c" into "a", "b", "c"; the leading slash starts the first segment.
std::vector<std::string_view> split_segments(std::string_view path)
{
    std::vector<std::string_view> segments;
    if (path.starts_with('/'))
        path.remove_prefix(1);
    while (true) {
        // With no slash left, substr(0, npos) takes the rest, so "" and "/" give one empty segment
        // and "/a/" gives "a" and "", which keeps "/a" and "/a/" apart.
        auto const slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

} // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    auto const lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    // Sizes are compared first, so std::equal never reads past the end of b; only A-Z are folded.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
        return lower(x) == lower(y);
    });
}

std::optional<PathParameters> match_path(std::string_view pattern, std::string_view path)
{
    auto const wanted = split_segments(pattern);
    auto const given = split_segments(path);
    if (wanted.size() != given.size())
        return std::nullopt;

    PathParameters parameters;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto const segment = wanted[i];
        // A parameter segment needs more than two characters, so "{}" is literal;
        // "/api/printers/{organizationId}" against "/api/printers/42" gives organizationId = "42".
        if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
            // A parameter stands for one non-empty segment.
            if (given[i].empty())
                return std::nullopt;
            // With a repeated name, emplace keeps the first value.
            parameters.emplace(segment.substr(1, segment.size() - 2), given[i]);
        } else if (segment != given[i]) {
            return std::nullopt;
        }
    }
    return parameters;
}

void send_json(httplib::Response& response, int status, nlohmann::ordered_json const& body)
{
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void send_unauthorized(httplib::Response& response)
{
    send_json(response, 401, nlohmann::ordered_json { { "message", "Unauthorized" } });
}


std::optional<std::string> bearer_token(RecordedRequest const& request)
{
    auto const value = request.header("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    // The header must be longer than the 7 characters of "Bearer ", so a bare scheme gives
    // nullopt; "bearer abc" gives "abc".
    if (!value || value->size() <= scheme.size()
        || !equal_ignoring_case(std::string_view(*value).substr(0, scheme.size()), scheme))
        return std::nullopt;
    return value->substr(scheme.size());
}

std::string random_text(std::string_view alphabet, std::size_t length)
{
    static std::mutex mutex;
    static std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);

    // The one random_device is shared by every caller, so draws are serialised.
    std::lock_guard lock(mutex);
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; i < length; ++i)
        text += alphabet[pick(device)];
    return text;
}

bool StopSignal::wait_for(std::chrono::milliseconds duration) const
{
    std::unique_lock lock(m_mutex);
    // The predicate returns at once if stop() came first and ignores spurious wake-ups; wait_for
    // is true when it held, hence the negation.
    return !m_changed.wait_for(lock, duration, [this] { return m_stopping; });
}

bool StopSignal::stopping() const
{
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

void StopSignal::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
}

} // namespace tavrel::test_service::detail
