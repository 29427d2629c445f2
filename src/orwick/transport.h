#pragma once
// What every exchange with the decision service passes through: the header builder
// (`headers`), the client's identity texts (`AGENT`, `RUNTIME`), the rendering of a
// header map for log events with credentials masked (`redact`), and the reading of
// a response body as JSON or text (`parse_body`). Also the one way the client reads
// JSON text (`read_json`) and the test of a header value that reads as text.
//
// `AGENT` and `RUNTIME` are built once, on first use, by whichever thread comes
// first; everything else only reads its arguments. Any thread may call these.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orwick/error.h"
#include "platform/http.h"

namespace orwick::transport {

using HeaderMap = platform::http::HeaderMap;

// "orwick-cpp/1.0.0": sent as the user agent and as the SDK identity.
const std::string& AGENT();
// The language and toolchain, then the system and architecture the client was built
// for: "c++/gcc-12.2.0 (linux; x86_64)".
const std::string& RUNTIME();

// The complete headers of a request: the configured ones, the request's own laid
// over them, "x-vantelby-retry-count" removed, then the credential (with a key) or
// the refusal of credential headers (without one), then accept, user-agent,
// x-vantelby-sdk, x-vantelby-runtime and, for a JSON body, content-type.
// Fails with `Error::Invalid`.
std::expected<HeaderMap, error::Error> headers(const HeaderMap& configured, const HeaderMap& request,
                                               const std::optional<std::string>& api_key, bool json_body);

// "name: value, name: value" with credentials masked: cookies, api-key and names
// holding "token" or "secret" as "***"; authorization, proxy-authorization and
// x-api-key keep their scheme and, for credentials of 9 characters or more, the last
// four; a value that is not text shows as "<not text>".
std::string redact(const HeaderMap& headers);

// Nothing for an empty body; its JSON value when it is one JSON value; else its text
// with invalid UTF-8 replaced by U+FFFD.
std::optional<error::ResponseBody> parse_body(std::string_view body);

// True when every byte is a tab or from 0x20 to 0x7E.
bool reads_as_text(std::string_view value);
// The first value of the header when it reads as text.
std::optional<std::string_view> header_text(const HeaderMap& headers, std::string_view name);

// JSON text as the client reads it: exactly one value with JSON white space around
// it, no byte-order mark, at most 127 levels of nesting, numbers within a double's
// range (the reader refuses larger ones). A key given twice keeps its last value in its first place, or, with
// `keep_duplicates`, both members stay so that record readers can refuse them.
std::expected<nlohmann::ordered_json, std::string> read_json(std::string_view text, bool keep_duplicates = false);

}  // namespace orwick::transport
