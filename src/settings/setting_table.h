#pragma once
// The one table of every setting the service reads from the environment (or
// the settings file): its name, its default and one line of what it means.
// config.cpp and limits.cpp read the values; this table is what --help
// shows, and a unit test holds it to the names those loaders read. Plain
// constant data, safe from any thread.

#include <span>
#include <string>
#include <string_view>

namespace tarvelin::settings {

struct SettingInfo {
  std::string_view name;
  // The value the loader takes when the variable is unset or blank, written
  // as an operator would set it; empty when there is none to write (the
  // setting is required, empty, unset, or worked out from the machine).
  std::string_view default_value;
  // Shown in place of an empty default_value: "required", "unset", ...
  std::string_view default_note;
  std::string_view meaning;

  std::string_view ShownDefault() const {
    return default_value.empty() ? default_note : default_value;
  }
};

// Every setting, the service and database settings first, then the
// operating limits, then bearer tokens, in the README's order.
std::span<const SettingInfo> AllSettings();

// The table's short form: one line per setting, name, default and meaning in
// aligned columns, each line ending in a line feed.
std::string SettingsSummary();

}  // namespace tarvelin::settings
