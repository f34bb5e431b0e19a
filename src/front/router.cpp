/*
 * Answers a request by the first check that applies: the asterisk target, a path that cleaning
 * changes, then a linear search in the order routes were added. Routes must all be added before
 * serving, since a suspended request keeps a reference into the table.
 */
#include "front/router.h"

#include "front/path.h"

namespace tarvelin::front {

namespace {

void NotFound(Response& res) {
  res.status = 404;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

// Quotes are escaped too, as the text lands inside a quoted href: "?a=1&b=2" becomes
// "?a=1&amp;b=2".
void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

void Redirect(const Request& req, Response& res, const std::string& clean) {
  std::string location = EscapePath(clean);
  // The query was never decoded, so it goes back as it came.
  if (!req.raw_query.empty()) location.append("?").append(req.raw_query);
  res.status = 301;
  // HEAD gets the GET's headers, Content-Length included: the body is built
  // for both and the server leaves it off the HEAD answer.
  const bool with_body = req.method == "GET" || req.method == "HEAD";
  if (with_body) {
    res.Set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"";
    AppendHtmlEscaped(res.body, location);
    res.body += "\">Moved Permanently</a>.\n\n";
  }
  res.Set("Location", location);
}

}  // namespace

// Of two entries with the same path the first answers; a path CleanPath would change is never
// reached.
void Router::Handle(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

// The handler keeps a bare pointer to this router, which must outlive it and not move.
Handler Router::AsHandler() const {
  return [this](Request& req, Response& res) { return Serve(req, res); };
}

boost::asio::awaitable<void> Router::Serve(Request& req, Response& res) const {
  // The asterisk form belongs to OPTIONS, which the server answers itself.
  if (req.target == "*") {
    res.status = 400;
    res.Set("Connection", "close");
    co_return;
  }
  const std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    Redirect(req, res, clean);
    co_return;
  }
  for (const auto& [path, handler] : routes_) {
    if (path == req.path) {
      co_await handler(req, res);
      co_return;
    }
  }
  NotFound(res);
}

}  // namespace tarvelin::front
