#pragma once
// A value bound to one "?" placeholder: integers travel as signed 64-bit,
// texts as strings. Values are never spliced into statement text.

#include <cstdint>
#include <string>
#include <variant>

namespace tarvelin::database {

using Arg = std::variant<int64_t, std::string>;

}  // namespace tarvelin::database
