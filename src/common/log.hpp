// Logging channels. The application logger serves the shell, launcher, relay client and broker desk;
// named channels (the signal factory's, phrase masking's root) are a second tree the shell never sets up,
// writing warnings and errors to stderr. Runtime text is always the message, never a format string.
#pragma once
#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>

namespace norvane::log {

// The application logger ("norvane"). Initial output: stderr at info. Handed out by reference: a
// count taken for every line, on every logging thread, is a cache line they all fight over.
const std::shared_ptr<spdlog::logger>& app();

// A logger of the second channel tree, created once per name. "root" names the root channel.
std::shared_ptr<spdlog::logger> channel(const std::string& name);

// Level names of the application logger: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL";
// nullopt for anything else (case-sensitive).
std::optional<spdlog::level::level_enum> level_from_name(const std::string& name);
const char* level_name(spdlog::level::level_enum lvl);

// The layout every Norvane sink uses: "2026-12-16 09:30:00,123 - norvane - INFO - text".
std::unique_ptr<spdlog::formatter> make_formatter();

}  // namespace norvane::log
