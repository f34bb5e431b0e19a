#pragma once
// The check mode's read of service_cases: whether the table can be read as
// the reports read it, before any request comes. Called by main's --check
// only, with a pool that has answered its first ping and a loop that is not
// serving.

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "shared/error.h"

namespace tarvelin::database {
class Pool;
}  // namespace tarvelin::database

namespace tarvelin::reports {

// Runs the list's page statement in its first-written form, with every
// filter set so that it names every column the reports read, under a
// condition no row meets: the server prepares and runs it and reads no row.
// Gives up after `limit` (a table locked by another session would make it
// wait for ever). Errors begin "read service_cases: ". Runs `ioc` until the
// statement has ended.
Status CheckCaseTable(boost::asio::io_context& ioc, database::Pool& pool,
                      std::chrono::milliseconds limit);

}  // namespace tarvelin::reports
