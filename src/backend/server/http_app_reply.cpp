#include "backend/server/http_app_reply.hpp"

#include "base/json_writer.hpp"

#include <new>

namespace http_app {

const std::string_view kBusyReply = "HTTP/1.1 503 Service Unavailable\r\n"
                                    "content-type: application/json; charset=utf-8\r\n"
                                    "cache-control: no-store\r\n"
                                    "connection: close\r\n"
                                    "content-length: 29\r\n"
                                    "\r\n"
                                    "{\"error\":\"server overloaded\"}";

Response jsonResponse(int status, std::string body) {
    return Response{std::string(kJsonContentType), std::move(body), status};
}

std::string_view reasonPhrase(int status) noexcept {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 417:
        return "Expectation Failed";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

std::string formatReply(Version version, int status, bool keep_alive, std::string_view body,
                        const HeaderList& headers, bool head_only) {
    std::string out;
    out.reserve(160 + (head_only ? 0 : body.size()));
    out += versionText(version);
    out += ' ';
    out += std::to_string(status);
    out += ' ';
    out += reasonPhrase(status);
    out += "\r\n";
    if (version == Version::Http11 && !keep_alive) {
        out += "connection: close\r\n";
    } else if (version == Version::Http10 && keep_alive) {
        out += "connection: keep-alive\r\n";
    }
    out += "content-length: ";
    out += std::to_string(body.size());
    out += "\r\n";
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    if (!head_only) {
        out += body;
    }
    return out;
}

int statusForError(Error code) noexcept {
    switch (code) {
    case Error::BadRequest:
    case Error::RequestTooLarge:
    case Error::InvalidWorkspaceId:
    case Error::UnsupportedQuery:
        return 400;
    case Error::Forbidden:
    case Error::WorkspaceMismatch:
        return 403;
    case Error::NotFound:
        return 404;
    case Error::MethodNotAllowed:
        return 405;
    default:
        return 500;
    }
}

std::string errorBody(int status, std::string_view message, std::string_view path,
                      std::string_view query) {
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    if (status == 400) {
        w.key("ok");
        w.boolean(false);
        w.key("error");
        w.beginObject();
        w.key("code");
        w.string("bad_request");
        w.key("message");
        w.string(message);
        w.endObject();
        w.key("path");
        w.string(path);
        w.key("query");
        w.string(query);
    } else {
        w.key("error");
        w.string(message);
    }
    w.endObject();
    return body;
}

Error currentErrorCode() noexcept {
    try {
        throw;
    } catch (const Failure& failure) {
        return failure.code();
    } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
    } catch (...) {
        return Error::Unexpected;
    }
}

} // namespace http_app
