/*
 * Turns type_info objects and exception pointers into readable text.
 */
#include "common/type_names.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace norvane {

std::string demangled_name(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, so it must be released with free, not delete.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string describe_exception(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        // Rethrowing is the way to reach the object behind an exception_ptr.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace norvane
