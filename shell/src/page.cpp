#include "page.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

namespace tavrel::shell::page {

namespace {

// Lower-cases ASCII letters only; every other byte, UTF-8 included, passes through, so "TaVrel"
// becomes "tavrel".
std::string lower(std::string_view text)
{
    std::string result(text);
    std::ranges::transform(result, result.begin(), [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return result;
}

// Produces a double-quoted JSON string literal, which is also a valid JavaScript literal, so
// quotes or backslashes in the text cannot end the surrounding script; invalid UTF-8 is replaced
// rather than thrown on.
std::string js_string(std::string_view text)
{
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The bridge. It captures everything it relies on before any page script runs, so that a page
// script replacing JSON or the message handler cannot see the key or reroute calls. Errors reach
// the page as plain strings.
constexpr std::string_view bridge_template = R"JS((function () {
  'use strict';
  if (location.protocol !== '@SCHEME@:' || location.host !== '@HOST@' || window.__TAVREL__ !== undefined)
    return;
  const handler = window.webkit.messageHandlers['@HANDLER@'];
  const post = handler.postMessage.bind(handler);
  const key = @KEY@;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();
  let nextHandler = 1;

  const errorText = (error) => typeof error === 'string' ? error
    : (error && typeof error.message === 'string' ? error.message : String(error));

  function invoke(command, args) {
    let text;
    try {
      text = stringify(args === undefined || args === null ? {} : args);
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    return post([String(command), key, text]).then(
      (reply) => parse(reply),
      (error) => { throw errorText(error); });
  }

  function listen(event, callback) {
    const id = nextHandler++;
    listeners.set(id, callback);
    return invoke('core:event|listen', { event: String(event), handler: id }).then(
      () => () => {
        listeners.delete(id);
        return invoke('core:event|unlisten', { event: String(event), eventId: id }).then(() => undefined);
      },
      (error) => { listeners.delete(id); throw error; });
  }

  Object.defineProperty(window, '__TAVREL_DISPATCH__', {
    value: function (event, ids, payloadText) {
      const payload = parse(payloadText);
      for (const id of ids) {
        const callback = listeners.get(id);
        if (callback === undefined)
          continue;
        try {
          callback(payload);
        } catch (error) {
          console.error('listener of ' + event + ' failed:', error);
        }
      }
    },
  });
  Object.defineProperty(window, '__TAVREL__', {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

std::string window_address(std::string_view configured)
{
    auto scheme_end = configured.find("://");
    if (scheme_end != std::string_view::npos) {
        auto configured_scheme = lower(configured.substr(0, scheme_end));
        if (configured_scheme == "http" || configured_scheme == "https")
            return std::string(configured);
    }
    while (configured.starts_with('/'))
        configured.remove_prefix(1);
    return std::string(scheme) + "://" + std::string(host) + "/" + std::string(configured);
}

bool is_local_address(std::string_view address)
{
    auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos || lower(address.substr(0, scheme_end)) != scheme)
        return false;
    auto rest = address.substr(scheme_end + 3);
    auto host_end = rest.find_first_of("/?#");
    return lower(rest.substr(0, host_end)) == host;
}

namespace {

// "scheme://host[:port]" in lower case, or none for an address without an authority (about:,
// data:, blob:, a relative text). User information before an '@' is not part of the origin.
std::optional<std::string> origin_of(std::string_view address)
{
    auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return std::nullopt;
    auto scheme_text = address.substr(0, scheme_end);
    if (!std::ranges::all_of(scheme_text, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
        return std::nullopt;
    auto authority = address.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    return lower(scheme_text) + "://" + lower(authority);
}

bool is_web_address(std::string_view address)
{
    auto origin = origin_of(address);
    return origin && (origin->starts_with("http://") || origin->starts_with("https://")) && origin->find("://") + 3 < origin->size();
}

} // namespace

NavigationVerdict decide_navigation(std::string_view page_address, std::string_view target, NavigationKind kind)
{
    if (kind == NavigationKind::NewWindow)
        return is_web_address(target) ? NavigationVerdict::OpenOutside : NavigationVerdict::Refuse;
    auto page_origin = origin_of(page_address);
    auto target_origin = origin_of(target);
    return page_origin && target_origin && *page_origin == *target_origin ? NavigationVerdict::Allow : NavigationVerdict::Refuse;
}

std::string bridge_script(std::string_view invoke_key)
{
    std::string script(bridge_template);
    // These three are the header's constants, inserted unquoted where the template already
    // supplies the quotes.
    replace_all(script, "@SCHEME@", scheme);
    replace_all(script, "@HOST@", host);
    replace_all(script, "@HANDLER@", message_handler);
    // The key goes in last and only as a quoted literal, so its text is never searched for the
    // other placeholders and cannot end the statement that holds it.
    replace_all(script, "@KEY@", js_string(invoke_key));
    return script;
}

std::string event_script(std::string_view event, std::vector<std::uint64_t> const& handler_ids, std::string_view payload_json)
{
    // The ids form a JavaScript array literal: {3, 7} gives "[3,7]" and no ids give "[]"; the size
    // check skips the comma before the first id.
    std::string ids = "[";
    for (auto id : handler_ids) {
        if (ids.size() > 1)
            ids += ',';
        ids += std::to_string(id);
    }
    ids += ']';
    // The leading test makes the script do nothing in a document without the dispatcher, such as a
    // page of another origin; the payload goes in as a string that the page parses with the
    // JSON.parse the bridge captured.
    return "window.__TAVREL_DISPATCH__ !== undefined && window.__TAVREL_DISPATCH__(" + js_string(event) + ", " + ids + ", "
        + js_string(payload_json) + ");";
}

std::string_view mime_type(std::string_view path)
{
    static constexpr auto types = std::to_array<std::pair<std::string_view, std::string_view>>({
        { ".html", "text/html" },
        { ".htm", "text/html" },
        { ".js", "text/javascript" },
        { ".mjs", "text/javascript" },
        { ".css", "text/css" },
        { ".json", "application/json" },
        { ".map", "application/json" },
        { ".png", "image/png" },
        { ".jpg", "image/jpeg" },
        { ".jpeg", "image/jpeg" },
        { ".gif", "image/gif" },
        { ".webp", "image/webp" },
        { ".svg", "image/svg+xml" },
        { ".ico", "image/x-icon" },
        { ".ttf", "font/ttf" },
        { ".otf", "font/otf" },
        { ".woff", "font/woff" },
        { ".woff2", "font/woff2" },
        { ".wasm", "application/wasm" },
        { ".txt", "text/plain" },
    });
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot counts only after the last '/', so "v1.2/readme" has no extension; only the last dot
    // counts, so "a.tar.gz" is looked up as ".gz", and "LOGO.PNG" is lower-cased to ".png" first.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    auto extension = lower(path.substr(dot));
    for (auto const& [suffix, type] : types) {
        if (extension == suffix)
            return type;
    }
    return "application/octet-stream";
}

} // namespace tavrel::shell::page
