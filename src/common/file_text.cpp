/*
 * Reads a whole file into memory as raw bytes; the UTF-8 variant builds on that and checks the
 * text before returning it.
 */
#include "common/file_text.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/utf8.hpp"

namespace norvane {

std::string read_file(const std::filesystem::path& path) {
    // A folder opens like a file but reads as nothing: it is no file to read.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw std::system_error(EISDIR, std::generic_category(), "cannot open '" + path.string() + "'");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // If errno is zero here, ENOENT stands in, so the thrown code never means success.
        int err = errno;
        throw std::system_error(err ? err : ENOENT, std::generic_category(),
                                "cannot open '" + path.string() + "'");
    }
    std::ostringstream ss;
    // An empty file inserts nothing, which sets failbit on ss but not on in, so the result is an
    // empty string.
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read '" + path.string() + "'");
    return ss.str();
}

std::string read_utf8_file(const std::filesystem::path& path) {
    std::string text = read_file(path);
    if (!utf8::is_valid(text)) throw std::runtime_error("'" + path.string() + "' is not valid UTF-8 text");
    return text;
}

}  // namespace norvane
