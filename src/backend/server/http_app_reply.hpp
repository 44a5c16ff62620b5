// The bytes of a reply: the response record every handler returns, the status line and headers
// the request loop writes, the error replies with the status each error name maps to, and the
// fixed busy reply the listener writes when every connection slot is taken.
//
// Pure functions and constants; thread-safe.
#pragma once

#include "backend/server/http_app_head.hpp"
#include "base/errors.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_app {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
// The logging scope of everything the HTTP application logs.
inline constexpr std::string_view kHttpScope = "loomcore_http";

// The result of every route handler.
struct Response {
    std::string content_type;
    std::string body;
    int status = 200;
};

Response jsonResponse(int status, std::string body);

using HeaderList = std::vector<std::pair<std::string_view, std::string_view>>;

// Reply bytes. `head_only` drops the body but keeps its content length.
std::string formatReply(Version version, int status, bool keep_alive, std::string_view body,
                        const HeaderList& headers, bool head_only);
std::string_view reasonPhrase(int status) noexcept;
// The fixed 503 written when every connection slot is taken.
extern const std::string_view kBusyReply;

// Error replies: status and JSON body for an error name.
int statusForError(Error code) noexcept;
std::string errorBody(int status, std::string_view message, std::string_view path,
                      std::string_view query);

// The error of the exception being handled (Failure's code, OutOfMemory, else Unexpected). Call
// only inside a catch block.
Error currentErrorCode() noexcept;

} // namespace http_app
