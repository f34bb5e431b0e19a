#pragma once
// The route table: exact paths, every method. A path that changes under
// cleaning is redirected (301) to its clean form; an unknown path gets the
// plain-text 404. Built once at start-up, then only read.

#include <string>
#include <utility>
#include <vector>

#include "front/handler.h"

namespace tarvelin::front {

class Router {
 public:
  void Handle(std::string path, Handler handler);

  // The table as a handler, for the wrappers to wrap.
  Handler AsHandler() const;

 private:
  boost::asio::awaitable<void> Serve(Request& req, Response& res) const;

  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace tarvelin::front
