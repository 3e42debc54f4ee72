# Writes the text file INPUT as the C++ header OUTPUT: its bytes as the NUL-terminated array NAME in
# brovik::plexotools::embedded (run by the build; the header is generated, never committed).
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _length)
set(_body "")
set(_at 0)
while(_at LESS _length)
  string(SUBSTRING "${_hex}" ${_at} 64 _chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _chunk "${_chunk}")
  string(APPEND _body "    \"${_chunk}\"\n")
  math(EXPR _at "${_at} + 64")
endwhile()
if(_body STREQUAL "")
  set(_body "    \"\"\n")
endif()
cmake_path(GET INPUT FILENAME _source)
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "// Generated from py/${_source} at build time: edit that file, not this one.
#pragma once

namespace brovik::plexotools::embedded {

inline constexpr char ${NAME}[] =
${_body};

}  // namespace brovik::plexotools::embedded
" @ONLY)
