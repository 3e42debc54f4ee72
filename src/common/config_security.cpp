/*
 * Turns the encrypted configuration text into plain text. Construction settles the key text from
 * the argument, the environment or a file, keeps the 16 bytes derived from it and fetches the
 * cipher once. Each decrypt then decodes the base64, splits off the 16-byte IV, deciphers the
 * rest, and checks padding and UTF-8 before it returns anything. A step that refuses its input
 * throws ConfigSecurityError, so no partial text gets out. Decrypting changes no member, since
 * each call makes its own cipher context.
 */
#include "common/config_security.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "common/file_text.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace norvane {

// Keeps the OpenSSL type out of the header and owns the fetched cipher, whose reference has to be
// freed. EVP_CIPHER_free accepts null, so a failed fetch needs no special case.
struct ConfigSecurity::Backend {
    EVP_CIPHER* cipher = nullptr;
    ~Backend() { EVP_CIPHER_free(cipher); }
};

namespace {

// Adds OpenSSL's oldest queued error to `what`, when there is one, then empties the queue so that
// a leftover entry does not turn up in a later message.
std::string openssl_error(const char* what) {
    unsigned long code = ERR_get_error();
    std::string msg = what;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        msg += ": ";
        msg += buf;
    }
    ERR_clear_error();
    return msg;
}

std::string read_container_file(const std::filesystem::path& file) {
    try {
        return norvane::read_file(file);
    } catch (const std::exception& e) {
        throw ConfigSecurityError(e.what());
    }
}

// -1 marks characters outside the alphabet. "=" is among them, so the decoder has to test for it
// separately.
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::filesystem::path ConfigSecurity::default_key_file() { return paths::bundle_folder() / "config.key"; }

std::array<uint8_t, 16> ConfigSecurity::derive_key(std::string_view key_text) noexcept {
    std::array<uint8_t, 16> key{};
    std::memcpy(key.data(), key_text.data(), std::min<size_t>(key_text.size(), key.size()));
    return key;
}

ConfigSecurity::ConfigSecurity(std::optional<std::string> key,
                               std::optional<std::filesystem::path> key_file) {
    std::string text;
    if (key && !key->empty()) {
        text = *key;
    } else if (const char* env = std::getenv("FRONT_SHELL_KEY"); env != nullptr) {
        text = env;
    } else {
        std::filesystem::path file = key_file ? *key_file : default_key_file();
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec))
            throw ConfigSecurityError(
                "no key available: FRONT_SHELL_KEY is not set and the installation key file " +
                file.string() + " does not exist");
        text = read_container_file(file);
        // The order matters: "k\r\n" loses "\n" and then "\r"; the other way round the "\r" would
        // stay in the key. Just one break goes, so "k\n\n" keeps its first.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    _key = derive_key(text);
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    if (key && !key->empty()) OPENSSL_cleanse(key->data(), key->size());

    _backend = std::make_unique<Backend>();
    _backend->cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    if (_backend->cipher == nullptr) throw ConfigSecurityError(openssl_error("AES-128-CBC is not available"));
}

// Defined here because destroying `_backend` needs the full Backend type, which the header just
// declares.
ConfigSecurity::~ConfigSecurity() { OPENSSL_cleanse(_key.data(), _key.size()); }

std::string ConfigSecurity::base64_decode(std::string_view text) {
    std::string chars;
    chars.reserve(text.size());
    for (char c : text)
        if (b64_value(static_cast<unsigned char>(c)) >= 0 || c == '=') chars += c;
    // Counted after the filter, so line breaks do not matter. Empty input passes and gives an
    // empty result, which decrypt refuses as too short.
    if (chars.size() % 4 != 0)
        throw ConfigSecurityError("Invalid base64-encoded string: incorrect length or padding");
    std::string out;
    out.reserve(chars.size() / 4 * 3);
    for (size_t i = 0; i < chars.size(); i += 4) {
        bool last = i + 4 == chars.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = chars[i + static_cast<size_t>(j)];
            if (c == '=') {
                // Padding only at the end of the last quad, at most two characters.
                if (!last || j < 2)
                    throw ConfigSecurityError("Invalid base64-encoded string: misplaced padding");
                v[j] = 0;
                ++pad;
            } else {
                if (pad > 0) throw ConfigSecurityError("Invalid base64-encoded string: data after padding");
                v[j] = b64_value(static_cast<unsigned char>(c));
            }
        }
        // Four 6-bit values make 24 bits, or three bytes, and each "=" drops one. "YQ==" has 24
        // and 16, giving 0x610000: the first byte is "a" and the other two are not written.
        uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

std::string ConfigSecurity::decrypt(std::string_view encrypted_data) const {
    std::string raw = base64_decode(encrypted_data);
    // Has to come before the subtraction below, which would wrap around for fewer than 16 bytes.
    if (raw.size() < 16) throw ConfigSecurityError("container too short: no complete initialisation vector");
    size_t ct_len = raw.size() - 16;
    if (ct_len == 0 || ct_len % 16 != 0)
        throw ConfigSecurityError("ciphertext is empty or its length is not a multiple of 16 bytes");

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx) throw ConfigSecurityError(openssl_error("cannot create a cipher context"));
    const auto* iv = reinterpret_cast<const unsigned char*>(raw.data());
    const auto* ct = iv + 16;
    if (EVP_DecryptInit_ex2(ctx.get(), _backend->cipher, _key.data(), iv, nullptr) != 1)
        throw ConfigSecurityError(openssl_error("cannot start decryption"));
    // The padding is checked below, so the error names what went wrong.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::vector<unsigned char> buf(ct_len);
    int out_len = 0;
    int final_len = 0;
    if (EVP_DecryptUpdate(ctx.get(), buf.data(), &out_len, ct, static_cast<int>(ct_len)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), buf.data() + out_len, &final_len) != 1)
        throw ConfigSecurityError(openssl_error("decryption failed"));
    // With padding off the output is exactly the ciphertext's length.
    const size_t total = ct_len;

    // The last byte tells how many padding bytes there are, and all of them must hold that number:
    // 5 bytes of text are followed by eleven bytes of value 11. The limit of 16 also keeps the
    // loop inside the buffer, which has at least 16 bytes.
    const unsigned char pad = buf[total - 1];
    bool ok = pad >= 1 && pad <= 16;
    for (size_t i = 0; ok && i < pad; ++i) ok = buf[total - 1 - i] == pad;
    if (!ok) {
        OPENSSL_cleanse(buf.data(), buf.size());
        throw ConfigSecurityError("Invalid padding bytes.");
    }
    std::string plain(reinterpret_cast<const char*>(buf.data()), total - pad);
    OPENSSL_cleanse(buf.data(), buf.size());
    if (!utf8::is_valid(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw ConfigSecurityError("decrypted configuration is not valid UTF-8");
    }
    return plain;
}

std::string ConfigSecurity::decrypt_file(const std::filesystem::path& input_file) const {
    std::string content = read_container_file(input_file);
    // Checked before decoding, because base64_decode would silently skip the stray bytes.
    if (!utf8::is_valid(content)) throw ConfigSecurityError(input_file.string() + " is not UTF-8 text");
    return decrypt(content);
}

}  // namespace norvane
