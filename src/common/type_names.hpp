// Names of C++ types as people read them, for trace texts and failure descriptions.
#pragma once
#include <exception>
#include <string>
#include <typeinfo>

namespace norvane {

// The demangled name ("std::invalid_argument"); the raw name when it cannot be demangled.
std::string demangled_name(const std::type_info& type);

// The dynamic type's name of an exception.
inline std::string exception_type_name(const std::exception& e) { return demangled_name(typeid(e)); }

// The text of a caught exception: its what(), or "unknown error" for anything thrown that is no
// std::exception (and for an empty pointer).
std::string describe_exception(const std::exception_ptr& error);

}  // namespace norvane
