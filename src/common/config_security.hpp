// Reader of the encrypted configuration container: base64 text of a 16-byte IV followed by
// AES-128-CBC ciphertext of PKCS7-padded UTF-8 YAML. No integrity tag: a wrong key shows up as
// bad padding, bad UTF-8 or bad YAML.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvane {

class ConfigSecurityError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ConfigSecurity {
  public:
    // The installation's key file: "config.key" in the bundle folder (the build's lib folder in a
    // development run). Its content is the key text; one trailing line break is not part of it.
    static std::filesystem::path default_key_file();

    // Key text, in this order: `key` when given and non-empty; else FRONT_SHELL_KEY when set (even
    // empty); else the content of `key_file` (default_key_file() when not given). Throws
    // ConfigSecurityError when none is available or the cipher cannot be fetched.
    explicit ConfigSecurity(std::optional<std::string> key = std::nullopt,
                            std::optional<std::filesystem::path> key_file = std::nullopt);
    ~ConfigSecurity();
    ConfigSecurity(const ConfigSecurity&) = delete;
    ConfigSecurity& operator=(const ConfigSecurity&) = delete;

    // Throws ConfigSecurityError (base64, length, padding, UTF-8).
    std::string decrypt(std::string_view encrypted_data) const;
    // Reads the whole file (must be UTF-8 text) and decrypts it; throws ConfigSecurityError.
    std::string decrypt_file(const std::filesystem::path& input_file) const;

    const std::array<uint8_t, 16>& key() const noexcept { return _key; }

    // The key's first 16 UTF-8 bytes, zero-padded to 16.
    static std::array<uint8_t, 16> derive_key(std::string_view key_text) noexcept;
    // Standard alphabet; characters outside it are skipped; the rest must form whole padded quads.
    static std::string base64_decode(std::string_view text);

  private:
    struct Backend;
    std::array<uint8_t, 16> _key{};
    std::unique_ptr<Backend> _backend;
};

}  // namespace norvane
