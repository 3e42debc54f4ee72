// The configuration tree (AppConfig): built-in defaults, the shipped file (encrypted or plain) and
// the per-user file laid over them; and the saving of the user's own sections.
#pragma once
#include <filesystem>
#include <string>

#include "common/value.hpp"

namespace norvane::front_shell {

// Fresh defaults (relay endpoints, notification, ui), keys in their fixed order.
Value default_config();

// <home>/.Norvane/config.yaml; creates the folder (and parents) at every call. Throws
// std::filesystem::filesystem_error when it cannot.
std::string get_user_config_path();

// Mappings merged at every depth, anything else replaced; neither argument is changed.
Value deep_merge(const Value& base, const Value& update);

// Never fails on configuration files (logs and falls back to the defaults); throws only when the
// per-user folder cannot be created.
Value load_config(const std::filesystem::path& config_path = "config.yaml");

// Writes the sections "ui", "export", "notification", "update" and "trade" to the per-user file
// (temporary file and rename, mode 0600; never rewritten in place, so a failed save leaves the
// earlier file whole). False after a logged failure; throws only when the per-user folder cannot be
// created.
bool save_user_config(const Value& config);

}  // namespace norvane::front_shell
